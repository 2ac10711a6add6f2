/*
 * Adapts file inodes of an open volume to the delta engine. Each object loads its inode once in
 * the constructor, keeps the mapped record until its destructor unloads it, and records the load
 * result in status_; every later call returns that status when it is not kVeskOk.
 * ContainerBlockSource reads through veskReadInode in pieces and, for two container sources of one
 * slot with engine-sized blocks, answers SameBlockAs from the address chains. ContainerBlockSink
 * writes through veskWriteInode and must end in Finish, which zero-extends and saves the size, or
 * in Discard, which saves size 0.
 */
#include "client/sync/delta/container_block_source.h"

#include <algorithm>
#include <cstring>

#include "client/common/inode_load.h"
#include "core/vesk_core.h"

namespace vesk::delta {
namespace {

// Largest piece handed to one export call (their lengths are 32-bit).
constexpr uint64_t kMaxCallLength = 1u << 30;

// Loads `file`'s inode and checks that it is a file.
[[nodiscard]] ResultCode LoadFileInode(const ContainerFile& file, core::InodeRecord** record) {
  *record = nullptr;
  core::InodeRecord* r = nullptr;
  // A successful load raises the inode's load count, so every early return after this point must
  // unload it.
  ResultCode rc = veskLoadInode(file.slot, file.container, file.inode, &r);
  if (rc != kVeskOk) return rc;
  // A null record or a directory is rejected after undoing the load; *record stays null, so the
  // destructor does not unload a second time.
  if (r == nullptr || (r->attributes & core::kAttributeDirectory) != 0) {
    client::UnloadInodeOrLog(file.slot, file.container, file.inode);
    return kVeskInodeInvalid;
  }
  *record = r;
  return kVeskOk;
}

// The volume's file block size, or 0 when the container is not open.
uint32_t FileBlockSize(const ContainerFile& file) {
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(file.slot, file.container, &super) != kVeskOk || super == nullptr) return 0;
  return super->file_block_size;
}

// The exports take offsets as two 32-bit halves: 0x100000010 gives Low 0x10 and High 1.
uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t High(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

}  // namespace

// ---- ContainerBlockSource -------------------------------------------------------

ContainerBlockSource::ContainerBlockSource(const ContainerFile& file, CipherHandle* handle)
    : file_(file), handle_(handle) {
  status_ = LoadFileInode(file_, &record_);
  // Chain answers need the volume's file block to equal the engine's block; a container that is
  // not open gives 0, so this is false.
  chain_blocks_ = status_ == kVeskOk && FileBlockSize(file_) == kDeltaBlockSize;
}

ContainerBlockSource::~ContainerBlockSource() {
  if (record_ != nullptr) client::UnloadInodeOrLog(file_.slot, file_.container, file_.inode);
}

uint64_t ContainerBlockSource::Size() const { return record_ == nullptr ? 0 : record_->size; }

ResultCode ContainerBlockSource::Read(uint64_t offset, void* buffer, size_t length,
                                      size_t* bytes_read) {
  *bytes_read = 0;
  if (status_ != kVeskOk) return status_;
  auto* out = static_cast<uint8_t*>(buffer);
  // The export cuts each read at the size; a read that gets nothing has
  // reached the end.
  while (*bytes_read < length) {
    const uint64_t at = offset + *bytes_read;
    // at < offset catches offset + *bytes_read wrapping past 2^64; reaching Size() ends the loop,
    // so a read past the end returns kVeskOk with a short count.
    if (at < offset || at >= Size()) break;
    const uint32_t piece =
        static_cast<uint32_t>(std::min<uint64_t>(length - *bytes_read, kMaxCallLength));
    uint32_t done = 0;
    ResultCode rc = veskReadInode(file_.slot, file_.container, file_.inode, Low(at), High(at),
                                  piece, out + *bytes_read, &done, 1, handle_);
    if (rc != kVeskOk) return rc;
    // A count of zero means the end; a count above the piece is not added, so *bytes_read never
    // goes past length.
    if (done == 0 || done > piece) break;
    *bytes_read += done;
  }
  return kVeskOk;
}

uint64_t ContainerBlockSource::BlockCount() const {
  if (!chain_blocks_) return BlockSource::BlockCount();
  return record_->address_count;
}

uint32_t ContainerBlockSource::EntryOf(uint64_t block) const {
  // Block numbers above 32 bits have no entry; 0 means "no entry" and SameBlockAs answers
  // "different" for it.
  if (block > UINT32_MAX) return 0;
  return veskFileNoToAdBlkNo(file_.slot, file_.container, record_, static_cast<uint32_t>(block));
}

ResultCode ContainerBlockSource::SameBlockAs(BlockSource& base, uint64_t block, bool* same) {
  auto* other = dynamic_cast<ContainerBlockSource*>(&base);
  // The chain path needs both sources loaded, on the same slot, with engine-sized blocks; anything
  // else uses the base class.
  if (other == nullptr || status_ != kVeskOk || other->status_ != kVeskOk ||
      other->file_.slot != file_.slot || !chain_blocks_ || !other->chain_blocks_) {
    return BlockSource::SameBlockAs(base, block, same);
  }
  *same = false;
  const uint32_t mine = EntryOf(block);
  const uint32_t theirs = other->EntryOf(block);
  if (mine == 0 || theirs == 0) return kVeskOk;
  const core::FileAdEntry* my_table = veskGetFileAdPointer(file_.slot, file_.container);
  const core::FileAdEntry* their_table =
      veskGetFileAdPointer(other->file_.slot, other->file_.container);
  if (my_table == nullptr || their_table == nullptr) return kVeskOk;
  const uint16_t my_flags = my_table[mine].flags;
  const uint16_t their_flags = their_table[theirs].flags;

  // A master block without data of its own is read from its linked diff
  // inode's block: equal by construction, but only to that diff inode.
  const bool base_is_linked_diff = file_.container == 0 && other->file_.container == 1 &&
                                   record_->diff_inode == other->file_.inode;
  // Only a master block flagged in-diff and not allocated takes this path; it equals the diff
  // inode's block exactly when that block is allocated.
  if (base_is_linked_diff && (my_flags & core::kAdInDiff) != 0 &&
      (my_flags & core::kAdAllocated) == 0) {
    *same = (their_flags & core::kAdAllocated) != 0;
    return kVeskOk;
  }
  // Equal stored (enciphered) blocks decipher to equal bytes with the
  // volume's key. The export answers 0 for a failed compare as well.
  *same =
      veskCompareAdBlock(file_.slot, file_.container, mine, other->file_.container, theirs) == 1;
  return kVeskOk;
}

// ---- ContainerBlockSink ---------------------------------------------------------

ContainerBlockSink::ContainerBlockSink(const ContainerFile& file, CipherHandle* handle,
                                       const Options& options)
    : file_(file), handle_(handle), options_(options) {
  status_ = LoadFileInode(file_, &record_);
  if (status_ != kVeskOk) return;
  file_block_size_ = FileBlockSize(file_);
  if (file_block_size_ == 0) status_ = kVeskError;
}

ContainerBlockSink::~ContainerBlockSink() {
  if (record_ != nullptr) client::UnloadInodeOrLog(file_.slot, file_.container, file_.inode);
}

ResultCode ContainerBlockSink::Write(uint64_t offset, const void* data, size_t length) {
  if (status_ != kVeskOk) return status_;
  if (finished_) return kVeskError;
  // Rejects offset + length past 2^64 before any piece is written.
  if (offset > UINT64_MAX - length) return kVeskError;
  const auto* in = static_cast<const uint8_t*>(data);
  for (uint64_t written = 0; written < length;) {
    const uint64_t at = offset + written;
    const uint32_t piece =
        static_cast<uint32_t>(std::min<uint64_t>(length - written, kMaxCallLength));
    uint32_t done = 0;
    ResultCode rc = veskWriteInode(file_.slot, file_.container, file_.inode, Low(at), High(at),
                                   piece, in == nullptr ? nullptr : in + written, &done, 1, handle_,
                                   options_.mark_dirty ? 1 : 0);
    if (rc != kVeskOk) return rc;
    // A short write is an error: a partly written piece would leave a gap in the diff file.
    if (done != piece) return kVeskError;
    written += piece;
  }
  return kVeskOk;
}

ResultCode ContainerBlockSink::Finish(uint64_t size) {
  if (status_ != kVeskOk) return status_;
  if (finished_) return kVeskError;
  // Zero-extend: the bytes up to the new size must be stored ones.
  static constexpr uint8_t kZeros[4096] = {};
  // Fills from the stored size up to `size` in 4096-byte pieces: stored 0 and size 10000 writes
  // 4096, 4096 and 1808 bytes.
  for (uint64_t at = record_->size; at < size;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof(kZeros), size - at));
    ResultCode rc = Write(at, kZeros, piece);
    if (rc != kVeskOk) return rc;
    at += piece;
  }
  ResultCode rc = SaveSize(size, options_.mark_has_data_to_send);
  if (rc != kVeskOk) return rc;
  // Set only after the size is saved, so a failed save leaves the sink writable for Discard.
  finished_ = true;
  return kVeskOk;
}

ResultCode ContainerBlockSink::Discard() {
  if (status_ != kVeskOk) return status_;
  // Clears finished_ so the sink takes writes again.
  finished_ = false;
  return SaveSize(0, false);
}

// Drops the chain's blocks past `size`, then stores the size (and the mark).
ResultCode ContainerBlockSink::SaveSize(uint64_t size, bool mark) {
  // Blocks needed, rounded up: size 10000 with 4096-byte blocks needs 3, size 0 needs 0.
  // file_block_size_ is nonzero here because both callers return early unless status_ is kVeskOk.
  const uint64_t needed = size / file_block_size_ + (size % file_block_size_ != 0 ? 1 : 0);
  for (uint64_t count = record_->address_count; count > needed;) {
    // One call drops at most INT32_MAX blocks, so the loop re-reads the count after each call.
    const int32_t drop = static_cast<int32_t>(std::min<uint64_t>(count - needed, INT32_MAX));
    ResultCode rc = veskTruncateInode(file_.slot, file_.container, file_.inode, drop);
    if (rc != kVeskOk) return rc;
    const uint64_t left = record_->address_count;
    if (left >= count) return kVeskError;  // no progress: the chain is damaged
    count = left;
  }
  // The size and mark are set on a copy, which veskSaveInode stores.
  core::InodeRecord copy;
  std::memcpy(&copy, record_, sizeof(copy));
  copy.size = size;
  if (mark) copy.flag_word = copy.flag_word | kFlagDataToSend;
  return veskSaveInode(file_.slot, file_.container, file_.inode, &copy);
}

}  // namespace vesk::delta
