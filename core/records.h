// The stored records of a container and the parameter block of format and
// open. Stored records are packed little-endian and are read and changed in
// place through the pointers VeskCore hands out, so their layouts are fixed:
// every size and offset is asserted below. No pointer is ever stored in them.
#ifndef VESK_CORE_RECORDS_H_
#define VESK_CORE_RECORDS_H_

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "stored records are little-endian and used in place");

namespace vesk::core {

// Figures of the format, fixed by the stored files.
inline constexpr uint32_t kFormatTag = 0x03020100;
inline constexpr uint16_t kSuperBlockSignature = 0x5257;
inline constexpr uint32_t kSuperBlockFlagFormatted = 0x8;
inline constexpr uint32_t kRootInode = 2;
inline constexpr uint32_t kFirstUserInode = 3;  // inodes 0 and 1 are never used
inline constexpr uint32_t kNoInode = 0xFFFFFFFF;

// InodeRecord::state
inline constexpr uint8_t kInodeFree = 0;
inline constexpr uint8_t kInodeCreated = 1;
inline constexpr uint8_t kInodeInUse = 2;

// InodeRecord::attributes
inline constexpr uint8_t kAttributeReadOnly = 0x01;
inline constexpr uint8_t kAttributeDirectory = 0x10;

// FileAdEntry::flags
inline constexpr uint16_t kAdAllocated = 0x01;  // a data block is allocated
inline constexpr uint16_t kAdDirty = 0x02;      // written locally, not yet scanned
inline constexpr uint16_t kAdChanged = 0x04;    // differs from the last reported hashes
inline constexpr uint16_t kAdBorrowed = 0x08;   // data block belongs to another entry
inline constexpr uint16_t kAdRemote = 0x10;     // the server has a copy
inline constexpr uint16_t kAdInDiff = 0x20;     // data lives in the linked diff inode

#pragma pack(push, 1)

// Offset 0 of ".sup". 1056 bytes are defined; the rest of the file is zero.
struct SuperBlock {
  uint32_t superblock_size;
  uint32_t inode_count;
  uint32_t free_inodes;
  uint32_t highest_inode;
  uint32_t file_block_count;
  uint32_t free_file_blocks;  // counts file address entries
  uint32_t dir_block_count;
  uint32_t free_dir_entries;  // counts directory address entries
  uint32_t file_block_size;
  uint32_t dir_block_size;
  uint8_t reserved40[8];
  uint16_t signature;
  uint8_t reserved50[6];
  uint32_t format_tag;
  uint16_t dirty_block_count;
  uint8_t reserved62[2];
  uint32_t change_counter;
  uint8_t reserved68[8];
  uint32_t flags;
  uint32_t serial;
  uint8_t reserved84[4];
  uint8_t volume_identity[16];  // the client's
  char16_t volume_label[32];    // the client's, zero-terminated
  uint8_t reserved168[888];
};

// Inode n at byte n * 214 of ".itb". Fields marked "client" are only stored.
struct InodeRecord {
  uint8_t guid[16];
  uint64_t file_id;       // the server's identifier, 0 until known
  uint8_t attributes;     // Windows attribute bits
  uint32_t flag_word;     // 0x8: modified since the last diff
  uint32_t server_flags;  // client
  uint32_t sync_flags;    // client
  uint64_t size;
  uint64_t master_size;     // client
  uint64_t creation_time;   // FILETIME, client
  uint64_t access_time;     // FILETIME
  uint64_t write_time;      // FILETIME
  uint64_t change_time;     // FILETIME, client
  uint64_t parent_file_id;  // client
  uint32_t parent_inode;    // client
  uint32_t inode_number;
  uint8_t state;       // kInodeFree, kInodeCreated, kInodeInUse
  int16_t load_count;  // run-time: changed atomically, cleared at open
  int16_t link_count;
  uint32_t entry_count;    // directories
  uint32_t address_count;  // entries in the chain
  uint32_t first_address;  // 0 when the chain is empty
  uint32_t last_address;
  uint32_t cursor;          // entry last found by block number
  uint32_t change_counter;  // directories: +1 per entry add or delete
  uint32_t acl_word;        // client
  uint64_t tree_node;       // always 0 here; the client keeps a side table
  uint8_t reserved142[8];
  uint32_t fill_position;  // client
  uint32_t master_inode;   // diff inode: its master in container 0, or kNoInode
  uint32_t diff_inode;     // master: its diff in container 1, or kNoInode
  uint8_t master_guid[16];
  uint32_t version;
  uint32_t base_version;  // client
  uint32_t diff_type;     // client
  uint64_t diff_file_id;  // client
  uint32_t key_word;
  uint32_t stamp;          // client
  uint32_t version_chain;  // master: first inode of its versions, or kNoInode
  uint32_t next_diff;      // diff inode: next of the chain, or kNoInode
};

// File address entry n at byte n * 31 of ".fad"; entry 0 is never used.
struct FileAdEntry {
  uint32_t previous;      // 0 for the first entry of a chain
  uint32_t next;          // 0 for the last
  uint32_t block_number;  // the file block the entry describes
  uint32_t data_block;    // block of ".fdt", 0 none
  uint16_t flags;         // kAd* bits
  uint8_t reserved18;
  uint32_t write_mark;
  uint32_t content_hash;   // MyFnv32 of the block as last scanned
  uint32_t weak_checksum;  // WeakHash of the block as last scanned
};

// Directory address entry n at byte n * 20 of ".dad"; entry 0 is never used.
struct DirAdEntry {
  uint32_t previous;
  uint32_t next;
  uint32_t block_number;
  uint32_t data_block;  // block of ".ddt"
  uint32_t flags;       // always 0
};

// Head of a directory record; the UTF-16 name (not terminated) follows.
struct DirEntryHeader {
  uint32_t inode;          // 0 marks an empty record
  uint16_t record_length;  // bytes to the next record
  uint8_t name_length;     // UTF-16 units
  uint8_t type;            // 2 directory, 1 file
};

#pragma pack(pop)

static_assert(sizeof(SuperBlock) == 1056);
static_assert(offsetof(SuperBlock, superblock_size) == 0);
static_assert(offsetof(SuperBlock, inode_count) == 4);
static_assert(offsetof(SuperBlock, free_inodes) == 8);
static_assert(offsetof(SuperBlock, highest_inode) == 12);
static_assert(offsetof(SuperBlock, file_block_count) == 16);
static_assert(offsetof(SuperBlock, free_file_blocks) == 20);
static_assert(offsetof(SuperBlock, dir_block_count) == 24);
static_assert(offsetof(SuperBlock, free_dir_entries) == 28);
static_assert(offsetof(SuperBlock, file_block_size) == 32);
static_assert(offsetof(SuperBlock, dir_block_size) == 36);
static_assert(offsetof(SuperBlock, reserved40) == 40);
static_assert(offsetof(SuperBlock, signature) == 48);
static_assert(offsetof(SuperBlock, reserved50) == 50);
static_assert(offsetof(SuperBlock, format_tag) == 56);
static_assert(offsetof(SuperBlock, dirty_block_count) == 60);
static_assert(offsetof(SuperBlock, reserved62) == 62);
static_assert(offsetof(SuperBlock, change_counter) == 64);
static_assert(offsetof(SuperBlock, reserved68) == 68);
static_assert(offsetof(SuperBlock, flags) == 76);
static_assert(offsetof(SuperBlock, serial) == 80);
static_assert(offsetof(SuperBlock, reserved84) == 84);
static_assert(offsetof(SuperBlock, volume_identity) == 88);
static_assert(offsetof(SuperBlock, volume_label) == 104);
static_assert(offsetof(SuperBlock, reserved168) == 168);

static_assert(sizeof(InodeRecord) == 214);

// The state byte is written by the client's request handlers under the
// item's spin lock while scans of other inodes read it under the container
// lock (lowering the highest inode): both go through these single-byte
// atomic accesses.
inline uint8_t LoadInodeState(InodeRecord* r) {
  return std::atomic_ref<uint8_t>(r->state).load(std::memory_order_relaxed);
}
inline void StoreInodeState(InodeRecord* r, uint8_t state) {
  std::atomic_ref<uint8_t>(r->state).store(state, std::memory_order_relaxed);
}
// The free file-block count changes under the container's counter lock
// while the client's handlers read it without that lock (the disk-full
// check of a write, the volume's free space): both sides go through these
// whole-word atomic accesses. The field sits at offset 20 of a
// page-aligned mapping, so it is 4-byte aligned though the struct is
// packed.
inline uint32_t* FreeFileBlocksField(SuperBlock* sb) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(sb) +
                                     offsetof(SuperBlock, free_file_blocks));
}
inline uint32_t LoadFreeFileBlocks(SuperBlock* sb) {
  return __atomic_load_n(FreeFileBlocksField(sb), __ATOMIC_RELAXED);
}
inline void StoreFreeFileBlocks(SuperBlock* sb, uint32_t count) {
  __atomic_store_n(FreeFileBlocksField(sb), count, __ATOMIC_RELAXED);
}
static_assert(offsetof(InodeRecord, guid) == 0);
static_assert(offsetof(InodeRecord, file_id) == 16);
static_assert(offsetof(InodeRecord, attributes) == 24);
static_assert(offsetof(InodeRecord, flag_word) == 25);
static_assert(offsetof(InodeRecord, server_flags) == 29);
static_assert(offsetof(InodeRecord, sync_flags) == 33);
static_assert(offsetof(InodeRecord, size) == 37);
static_assert(offsetof(InodeRecord, master_size) == 45);
static_assert(offsetof(InodeRecord, creation_time) == 53);
static_assert(offsetof(InodeRecord, access_time) == 61);
static_assert(offsetof(InodeRecord, write_time) == 69);
static_assert(offsetof(InodeRecord, change_time) == 77);
static_assert(offsetof(InodeRecord, parent_file_id) == 85);
static_assert(offsetof(InodeRecord, parent_inode) == 93);
static_assert(offsetof(InodeRecord, inode_number) == 97);
static_assert(offsetof(InodeRecord, state) == 101);
static_assert(offsetof(InodeRecord, load_count) == 102);
static_assert(offsetof(InodeRecord, link_count) == 104);
static_assert(offsetof(InodeRecord, entry_count) == 106);
static_assert(offsetof(InodeRecord, address_count) == 110);
static_assert(offsetof(InodeRecord, first_address) == 114);
static_assert(offsetof(InodeRecord, last_address) == 118);
static_assert(offsetof(InodeRecord, cursor) == 122);
static_assert(offsetof(InodeRecord, change_counter) == 126);
static_assert(offsetof(InodeRecord, acl_word) == 130);
static_assert(offsetof(InodeRecord, tree_node) == 134);
static_assert(offsetof(InodeRecord, reserved142) == 142);
static_assert(offsetof(InodeRecord, fill_position) == 150);
static_assert(offsetof(InodeRecord, master_inode) == 154);
static_assert(offsetof(InodeRecord, diff_inode) == 158);
static_assert(offsetof(InodeRecord, master_guid) == 162);
static_assert(offsetof(InodeRecord, version) == 178);
static_assert(offsetof(InodeRecord, base_version) == 182);
static_assert(offsetof(InodeRecord, diff_type) == 186);
static_assert(offsetof(InodeRecord, diff_file_id) == 190);
static_assert(offsetof(InodeRecord, key_word) == 198);
static_assert(offsetof(InodeRecord, stamp) == 202);
static_assert(offsetof(InodeRecord, version_chain) == 206);
static_assert(offsetof(InodeRecord, next_diff) == 210);

static_assert(sizeof(FileAdEntry) == 31);
static_assert(offsetof(FileAdEntry, previous) == 0);
static_assert(offsetof(FileAdEntry, next) == 4);
static_assert(offsetof(FileAdEntry, block_number) == 8);
static_assert(offsetof(FileAdEntry, data_block) == 12);
static_assert(offsetof(FileAdEntry, flags) == 16);
static_assert(offsetof(FileAdEntry, reserved18) == 18);
static_assert(offsetof(FileAdEntry, write_mark) == 19);
static_assert(offsetof(FileAdEntry, content_hash) == 23);
static_assert(offsetof(FileAdEntry, weak_checksum) == 27);

static_assert(sizeof(DirAdEntry) == 20);
static_assert(offsetof(DirAdEntry, previous) == 0);
static_assert(offsetof(DirAdEntry, next) == 4);
static_assert(offsetof(DirAdEntry, block_number) == 8);
static_assert(offsetof(DirAdEntry, data_block) == 12);
static_assert(offsetof(DirAdEntry, flags) == 16);

static_assert(sizeof(DirEntryHeader) == 8);
static_assert(offsetof(DirEntryHeader, inode) == 0);
static_assert(offsetof(DirEntryHeader, record_length) == 4);
static_assert(offsetof(DirEntryHeader, name_length) == 6);
static_assert(offsetof(DirEntryHeader, type) == 7);

// The block the client fills and passes by pointer to format and open. It
// never leaves the process, so it keeps natural alignment (padding is
// explicit); the figures below are in-out as each field says.
struct FsParams {
  uint32_t superblock_size;   // format: size of ".sup"
  uint32_t file_block_size;   // format: FB; open: written back
  uint32_t dir_block_size;    // format: DB; open: written back
  uint32_t file_block_count;  // format and open: the volume's blocks; open: written back
  uint32_t dir_block_count;   // format: D; open: written back
  uint32_t inode_count;       // format: I; open: written back
  uint8_t unused_area[520];
  char16_t container_folder[260];  // zero-terminated
  uint32_t root_dir_blocks;        // format: blocks given to the root directory
  uint8_t root_guids[2][16];       // expected root identity, per container
  uint32_t padding1;
  uint64_t root_ids[2];  // server identifier of a fresh root, per container
  uint8_t drive_slot;    // 0 to 25
  uint8_t padding2[3];
  uint32_t run_time_words[4];     // the client's; never read here
  uint32_t change_counter_out;    // open: the last container's change counter
  uint32_t data_container_space;  // format: non-zero sizes container 1's ".fdt" at once
  uint32_t padding3;
};

static_assert(sizeof(FsParams) == 1152);
static_assert(offsetof(FsParams, superblock_size) == 0);
static_assert(offsetof(FsParams, file_block_size) == 4);
static_assert(offsetof(FsParams, dir_block_size) == 8);
static_assert(offsetof(FsParams, file_block_count) == 12);
static_assert(offsetof(FsParams, dir_block_count) == 16);
static_assert(offsetof(FsParams, inode_count) == 20);
static_assert(offsetof(FsParams, unused_area) == 24);
static_assert(offsetof(FsParams, container_folder) == 544);
static_assert(offsetof(FsParams, root_dir_blocks) == 1064);
static_assert(offsetof(FsParams, root_guids) == 1068);
static_assert(offsetof(FsParams, root_ids) == 1104);
static_assert(offsetof(FsParams, drive_slot) == 1120);
static_assert(offsetof(FsParams, run_time_words) == 1124);
static_assert(offsetof(FsParams, change_counter_out) == 1140);
static_assert(offsetof(FsParams, data_container_space) == 1144);

}  // namespace vesk::core

#endif  // VESK_CORE_RECORDS_H_
