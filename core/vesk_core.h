// VeskCore: the exports of the storage kernel, all extern "C" with their
// fixed names. Most take the volume slot (0 to 25) and the container (0
// master, 1 diff) first. Every export checks its slot, container, the open
// state, and each index and chain link it is given against the container's
// tables; on any failure (C++ exceptions included) it answers the failure
// value given beside it and changes nothing it has not reported.
//
// Records handed out (SuperBlock, InodeRecord, FileAdEntry) point into the
// mapped container files and stay valid until the slot is closed.
#ifndef VESK_CORE_VESK_CORE_H_
#define VESK_CORE_VESK_CORE_H_

#include <cstdint>

#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

#if defined(VESK_CORE_BUILD)
#define VESK_CORE_API __attribute__((visibility("default")))
#else
#define VESK_CORE_API
#endif

namespace vesk::core {

// One element of the dirty scan's output: the scan fills `entry`; the rest
// belongs to the caller.
struct DirtyBlockItem {
  uint32_t entry;
  uint8_t caller_owned[20];
};
static_assert(sizeof(DirtyBlockItem) == 24);

}  // namespace vesk::core

extern "C" {

// ---- Volume: format, open, flush, close -------------------------------------

// Creates both containers of params->drive_slot in params->container_folder.
// They stay mapped until VeskFinishFormat. kVeskError on failure.
[[nodiscard]] VESK_CORE_API ResultCode VeskFormat(vesk::core::FsParams* params);
// Closes a formatted slot: destroys its files (wipe non-zero) or writes their
// verification records. Answers 2, or 0 when the slot was not formatted or
// open. `unused` is ignored.
VESK_CORE_API uint32_t VeskFinishFormat(uint32_t slot, uint32_t unused, uint32_t wipe);
// Opens both containers of params->drive_slot, keys `handle` with `group`,
// and writes the container figures back into `params`. kVeskError also when
// the slot or its folder is already in use.
[[nodiscard]] VESK_CORE_API ResultCode veskInitializeFileSystem(vesk::core::FsParams* params,
                                                                CipherHandle* handle,
                                                                const Guid* group);
// Closes (or destroys, wipe non-zero) both containers of an open slot and
// zeroes `handle`'s key. Answers 2, or 0 when the slot was not open.
VESK_CORE_API uint32_t veskUninitializeFileSystem(uint32_t slot, uint32_t unused, uint32_t wipe,
                                                  CipherHandle* handle);
// The open slot's files are not to be trusted (a handler faulted on them):
// the next open runs the consistency check on both containers.
VESK_CORE_API void veskDistrustSlot(uint32_t slot);
// Writes the container's data and metadata to disk; kVeskError on failure.
[[nodiscard]] VESK_CORE_API ResultCode veskFlushFileSystem(uint32_t slot, uint32_t container);
// Keys `handle` with the 32-digit text of `group`. No status.
VESK_CORE_API void veskInitCrypto(const Guid* group, CipherHandle* handle);
// The mapped superblock (no lock). kVeskError and none when not open.
[[nodiscard]] VESK_CORE_API ResultCode veskLoadSuper(uint32_t slot, uint32_t container,
                                                     vesk::core::SuperBlock** superblock);
// Copies 1056 bytes over the stored superblock; kVeskError for none.
[[nodiscard]] VESK_CORE_API ResultCode veskSaveSuper(uint32_t slot, uint32_t container,
                                                     const vesk::core::SuperBlock* superblock);
// Deletes half-created inodes and inodes with broken chains.
[[nodiscard]] VESK_CORE_API ResultCode veskCheckFilesystem(uint32_t slot, uint32_t container);

// ---- Inodes and chains ----------------------------------------------------

// The new inode's number, or 0xFFFFFFFF.
VESK_CORE_API uint32_t veskCreateInode(uint32_t slot, uint32_t container, uint32_t is_directory);
// Load count +1 and the record's address. kVeskInodeInvalid for a free inode.
[[nodiscard]] VESK_CORE_API ResultCode veskLoadInode(uint32_t slot, uint32_t container,
                                                     uint32_t inode,
                                                     vesk::core::InodeRecord** record);
// Copies 214 bytes over the stored record (its load count is kept).
[[nodiscard]] VESK_CORE_API ResultCode veskSaveInode(uint32_t slot, uint32_t container,
                                                     uint32_t inode,
                                                     const vesk::core::InodeRecord* record);
[[nodiscard]] VESK_CORE_API ResultCode veskUnloadInode(uint32_t slot, uint32_t container,
                                                       uint32_t inode);
// Frees the inode; callers release its chain first.
[[nodiscard]] VESK_CORE_API ResultCode veskDeleteInode(uint32_t slot, uint32_t container,
                                                       uint32_t inode);
// Appends `count` blocks to a file (with data blocks when allocate_data),
// all or nothing; kVeskNoMoreBlocks when they cannot all be had.
[[nodiscard]] VESK_CORE_API ResultCode veskExpandInode(uint32_t slot, uint32_t container,
                                                       uint32_t inode, int32_t count,
                                                       uint32_t allocate_data);
// Releases `count` entries from the tail of the chain.
[[nodiscard]] VESK_CORE_API ResultCode veskTruncateInode(uint32_t slot, uint32_t container,
                                                         uint32_t inode, int32_t count);
// The mapped address table (entry n at n * 31), or none. No lock.
VESK_CORE_API vesk::core::FileAdEntry* veskGetFileAdPointer(uint32_t slot, uint32_t container);
// The block number of an address entry, or 0xFFFFFFFF. No lock.
VESK_CORE_API uint32_t veskGetFileBlkNoByAdBlkNo(uint32_t slot, uint32_t container, uint32_t entry);
// The address entry of a file block of `record` (from the chain's block
// index, or searched from its cursor, which is not moved), or 0. No lock.
VESK_CORE_API uint32_t veskFileNoToAdBlkNo(uint32_t slot, uint32_t container,
                                           vesk::core::InodeRecord* record, uint32_t block_number);
// Frees a run of data blocks; nothing for first 0.
[[nodiscard]] VESK_CORE_API ResultCode VeskFreeFileDataBlocks(uint32_t slot, uint32_t container,
                                                              uint32_t first, uint32_t count);

// ---- Directories --------------------------------------------------------------
// A DirEntry is a DirEntryHeader followed by its UTF-16 name. Copies handed
// out are malloc blocks of 2 * name length + 10 bytes (header, name, a zero
// unit) that the caller frees with free(). Copy out is set to none first and
// stays none when nothing matches (the result is then still kVeskOk). A
// damaged directory record answers kVeskError and nothing is changed.

// Adds `entry` (name of 1 to 252 units; its record length is computed, the
// caller's ignored). kVeskNoMoreBlocks when the directory cannot grow.
[[nodiscard]] VESK_CORE_API ResultCode veskAddDiretoryEntry(
    uint32_t slot, uint32_t container, uint32_t directory, const vesk::core::DirEntryHeader* entry);
// Removes the entry naming *inode; kVeskError when the directory has none.
[[nodiscard]] VESK_CORE_API ResultCode veskDeleteDiretoryEntry(uint32_t slot, uint32_t container,
                                                               uint32_t directory,
                                                               const uint32_t* inode);
// The next entry from directory offset *cursor whose name equals `name`
// ignoring ASCII case (name_length 0: any entry); *cursor moves past it.
[[nodiscard]] VESK_CORE_API ResultCode veskFindDirEntryByName(uint32_t slot, uint32_t container,
                                                              uint32_t directory, uint32_t* cursor,
                                                              const char16_t* name,
                                                              uint32_t name_length,
                                                              vesk::core::DirEntryHeader** copy);
[[nodiscard]] VESK_CORE_API ResultCode
veskLookupDirEntryByInodeNo(uint32_t slot, uint32_t container, uint32_t directory, uint32_t inode,
                            vesk::core::DirEntryHeader** copy);
// The entry whose inode has the server file id (file_id_high << 32 | low).
[[nodiscard]] VESK_CORE_API ResultCode veskLookupDirEntryByGuid(uint32_t slot, uint32_t container,
                                                                uint32_t directory,
                                                                uint32_t file_id_low,
                                                                uint32_t file_id_high,
                                                                vesk::core::DirEntryHeader** copy);
// Points "." of `directory` at itself and ".." at `parent`. No status.
VESK_CORE_API void veskSetParentDir(uint32_t slot, uint32_t container, uint32_t directory,
                                    uint32_t parent);

// ---- File data ----------------------------------------------------------------
// Offsets are uint64 passed as low and high halves. Data moves in 512-byte
// sectors, each enciphered on its own; a write never changes the caller's
// buffer. Bytes of a file that were never written read as zeros.

// Up to `length` bytes at the offset, cut to the size (0 bytes at or past
// it). A master block whose data lives in the diff inode is read there.
[[nodiscard]] VESK_CORE_API ResultCode veskReadInode(uint32_t slot, uint32_t container,
                                                     uint32_t inode, uint32_t offset_low,
                                                     uint32_t offset_high, uint32_t length,
                                                     void* buffer, uint32_t* bytes_done,
                                                     uint32_t decipher, CipherHandle* handle);
// Writes `length` bytes, growing the chain and the size; a master first takes
// back its own copy of blocks that live in the diff inode. With mark_dirty,
// written blocks get kAdDirty and count in the superblock.
[[nodiscard]] VESK_CORE_API ResultCode veskWriteInode(uint32_t slot, uint32_t container,
                                                      uint32_t inode, uint32_t offset_low,
                                                      uint32_t offset_high, uint32_t length,
                                                      const void* buffer, uint32_t* bytes_done,
                                                      uint32_t encipher, CipherHandle* handle,
                                                      uint32_t mark_dirty);
// Positioned read of an open data file (not grown); kVeskError for a short
// read. With decipher, the whole sectors read are deciphered.
[[nodiscard]] VESK_CORE_API ResultCode veskLocalReadBlk(int data_file, uint32_t offset_low,
                                                        uint32_t offset_high, uint32_t length,
                                                        void* buffer, uint32_t decipher,
                                                        CipherHandle* handle);
// Reads from / writes (whole sectors) into the entry's own data block;
// kVeskError when the entry has none.
[[nodiscard]] VESK_CORE_API ResultCode veskReadBlockByAdBlockNo(uint32_t slot, uint32_t container,
                                                                uint32_t entry, uint32_t length,
                                                                void* buffer, CipherHandle* handle,
                                                                uint32_t decipher);
[[nodiscard]] VESK_CORE_API ResultCode veskWriteDataWithFileAd(uint32_t slot, uint32_t container,
                                                               uint32_t entry, const void* buffer,
                                                               uint32_t length, uint32_t encipher,
                                                               CipherHandle* handle);
// Gives the entry a data block (zero-filled on request); an entry that has
// one keeps it. kVeskNoMoreBlocks when none can be had.
[[nodiscard]] VESK_CORE_API ResultCode veskAllocateFileDataBlock(uint32_t slot, uint32_t container,
                                                                 uint32_t entry,
                                                                 uint32_t zero_fill);
[[nodiscard]] VESK_CORE_API ResultCode veskAllocateFileDataBlockAll(uint32_t slot,
                                                                    uint32_t container,
                                                                    uint32_t inode);
[[nodiscard]] VESK_CORE_API ResultCode veskFreeFileDataBlock(uint32_t slot, uint32_t container,
                                                             uint32_t entry);
// The dirty scan from `first` along the chain: each dirty entry whose block
// changed since the last scan (or kAdChanged) is reported in `items`; an
// unchanged one loses kAdDirty. Answers the last entry reported, or 0.
VESK_CORE_API uint32_t veskGetDirtyAdBlock(uint32_t slot, uint32_t container, uint32_t run,
                                           uint32_t first, int16_t maximum,
                                           vesk::core::DirtyBlockItem* items, int16_t* count,
                                           CipherHandle* handle);
VESK_CORE_API uint32_t veskGetDirtyBlkCount(uint32_t slot, uint32_t container,
                                            const vesk::core::InodeRecord* record);
// Address-entry flags; no lock (the caller orders access).
VESK_CORE_API void veskSetFileAdBlockDitryFlags(uint32_t slot, uint32_t container, uint32_t entry,
                                                uint32_t clear);
VESK_CORE_API void veskSetFileAdBlkRemote(uint32_t slot, uint32_t container, uint32_t entry);
// Sets then clears address-entry flag bits under the container's writer
// lock, so that a reader of the chain (a read of the master falling through
// to its diff inode) never sees a half-changed entry. kVeskError for an
// entry outside the table or a container that is not open.
[[nodiscard]] VESK_CORE_API ResultCode veskChangeFileAdBlkFlags(uint32_t slot, uint32_t container,
                                                                uint32_t entry, uint16_t set,
                                                                uint16_t clear);
VESK_CORE_API void veskFillRemoteInfo(uint32_t slot, uint32_t container,
                                      const vesk::core::InodeRecord* record);
[[nodiscard]] VESK_CORE_API ResultCode veskFillFakeRemoteID(uint32_t slot, uint32_t container,
                                                            const vesk::core::InodeRecord* record);
[[nodiscard]] VESK_CORE_API ResultCode veskClearRemoteID(uint32_t slot, uint32_t container,
                                                         const vesk::core::InodeRecord* record);
VESK_CORE_API int veskIsInodeDataBlkAllAllocated(uint32_t slot, uint32_t container,
                                                 const vesk::core::InodeRecord* record);
VESK_CORE_API int veskIsInodeDataBlkAllHaveRemoteID(uint32_t slot, uint32_t container,
                                                    const vesk::core::InodeRecord* record);
// length / 512 whole sectors in place; 0 when length < 512.
[[nodiscard]] VESK_CORE_API ResultCode veskEncryptBlk(uint32_t unused1, uint32_t unused2,
                                                      CipherHandle* handle, uint32_t length,
                                                      void* buffer);
[[nodiscard]] VESK_CORE_API ResultCode veskDecryptBlk(uint32_t unused1, uint32_t unused2,
                                                      CipherHandle* handle, uint32_t length,
                                                      void* buffer);
[[nodiscard]] VESK_CORE_API ResultCode veskInitInitCryptoWithInodeKey(uint32_t value_low,
                                                                      uint32_t value_high,
                                                                      CipherHandle* handle);

// ---- Master and diff inodes ---------------------------------------------------
// Data is copied as stored (never deciphered). Copy, move, build, update and
// bring back stop at the first failed read or write and answer it.

[[nodiscard]] VESK_CORE_API ResultCode veskLinkInode(uint32_t slot, uint32_t master_inode,
                                                     uint32_t diff_inode);
// The diff link of `record`, a record of the slot's container 0 (its
// diff_inode field), read and changed under the link's own mutex; see
// core/diff_link.h. Every change of a link goes through veskSetDiffLink (or
// veskLinkInode), and a read made outside the tree lock through
// veskGetDiffLink. Get answers kNoInode, and set kVeskInodeInvalid, for a
// record that is not an allocated record of that container.
VESK_CORE_API uint32_t veskGetDiffLink(uint32_t slot, const vesk::core::InodeRecord* record);
[[nodiscard]] VESK_CORE_API ResultCode veskSetDiffLink(uint32_t slot,
                                                       vesk::core::InodeRecord* record,
                                                       uint32_t link);
[[nodiscard]] VESK_CORE_API ResultCode veskCopyInode(uint32_t slot, uint32_t source_container,
                                                     uint32_t source_inode,
                                                     uint32_t target_container,
                                                     uint32_t target_inode, CipherHandle* handle);
[[nodiscard]] VESK_CORE_API ResultCode veskMoveInode(uint32_t slot, uint32_t source_container,
                                                     uint32_t source_inode,
                                                     uint32_t target_container,
                                                     uint32_t target_inode, CipherHandle* handle);
[[nodiscard]] VESK_CORE_API ResultCode veskBuildDiffInode(uint32_t slot,
                                                          const vesk::core::InodeRecord* master,
                                                          const vesk::core::InodeRecord* diff,
                                                          CipherHandle* handle);
[[nodiscard]] VESK_CORE_API ResultCode veskUpdateDiffInode(uint32_t slot,
                                                           const vesk::core::InodeRecord* master,
                                                           const vesk::core::InodeRecord* diff,
                                                           CipherHandle* handle);
[[nodiscard]] VESK_CORE_API ResultCode veskMoveDiffInodeToMasterInode(uint32_t slot,
                                                                      uint32_t master_inode);
VESK_CORE_API void veskClearShadowInode(uint32_t slot, uint32_t container, uint32_t inode);
// 1 equal, 0 different (or unreadable).
VESK_CORE_API int veskCompareAdBlock(uint32_t slot, uint32_t container_a, uint32_t entry_a,
                                     uint32_t container_b, uint32_t entry_b);
VESK_CORE_API int veskCompareInode(uint32_t slot, uint32_t container_a, uint32_t inode_a,
                                   uint32_t container_b, uint32_t inode_b, CipherHandle* handle);
VESK_CORE_API int veskCompareFileBlk(uint32_t slot, uint32_t container_a, uint32_t inode_a,
                                     uint32_t container_b, uint32_t inode_b, uint32_t block_number,
                                     CipherHandle* handle);
// 1 when `ancestor` is `inode` or one of its parents (the root never counts).
VESK_CORE_API int veskIsInodeUnderInode(uint32_t slot, uint32_t container, uint32_t ancestor,
                                        uint32_t inode);
[[nodiscard]] VESK_CORE_API ResultCode veskGetFreeDataBlkNumInDataContainer(uint32_t slot,
                                                                            uint32_t unused,
                                                                            uint32_t* free_master,
                                                                            uint32_t* free_diff);
// Moves data blocks down into free ones; with shrink and a data file longer
// than the limit, cuts it (never below the highest allocated block).
[[nodiscard]] VESK_CORE_API ResultCode veskDefragment(uint32_t slot, uint32_t container,
                                                      uint32_t shrink, uint32_t limit_low,
                                                      uint32_t limit_high);
// No effect.
VESK_CORE_API void veskUnlockInode(...);
VESK_CORE_API void veskMirrorInodeInShadow(...);
VESK_CORE_API void veskClearMainInode(...);
VESK_CORE_API void veskRestoreInodeFromShadow(...);
VESK_CORE_API void veskMirrorInodeInShadowPartly(...);

// ---- Locks ------------------------------------------------------------------

// The container's section for callers' own exclusion (recursive per thread).
VESK_CORE_API void veskLockFileSystem(uint32_t slot, uint32_t container);
VESK_CORE_API void veskUnlockFileSystem(uint32_t slot, uint32_t container);
// Non-zero when the section was entered.
VESK_CORE_API int veskTryLockFileSystem(uint32_t slot, uint32_t container);
// The container's reader-writer lock without time limit: 1, or 0 when the
// container is not open.
VESK_CORE_API int veskLockFileSystemShare(uint32_t slot, uint32_t container);
VESK_CORE_API void veskUnlockFileSystemShare(uint32_t slot, uint32_t container);
VESK_CORE_API int veskLockFileSystemExclusive(uint32_t slot, uint32_t container);
VESK_CORE_API void veskUnlockFileSystemExclusive(uint32_t slot, uint32_t container);
// Answers 0 and does nothing.
VESK_CORE_API int veskLockInode(uint32_t slot, uint32_t container, uint32_t inode);
// No effect.
VESK_CORE_API void PrintInodeBlkInfo(uint32_t slot, uint32_t container,
                                     const vesk::core::InodeRecord* record);

// Named spin lock on a caller-owned word: 1 when now held; 0 when held by
// another and `wait` is 0. Waits poll every 20 ms.
VESK_CORE_API int veskAcquireSpinLock(uint32_t* word, int wait, const char* owner, uint32_t line);
// Frees the word; answers its previous value.
VESK_CORE_API uint32_t veskReleaseSpinLock(uint32_t* word, const char* owner, uint32_t line);

}  // extern "C"

#endif  // VESK_CORE_VESK_CORE_H_
