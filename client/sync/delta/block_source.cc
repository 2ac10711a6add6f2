/*
 * Gives BlockSource its default block count and byte-comparing equal-block test, and implements
 * the in-memory source and sink. The default SameBlockAs reads the same offsets from both files in
 * growing pieces and stops at the first short read or difference. BufferSource compares two spans
 * directly when the base is also a buffer, and otherwise falls back to the default. BufferSink
 * grows its vector on each write within max_size_; Finish fixes the size, and every later Write or
 * Finish fails.
 */
#include "client/sync/delta/block_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace vesk::delta {

uint64_t BlockSource::BlockCount() const {
  // Rounds up, so a partial last block counts: a size of 0x40001 gives 2 blocks, and an empty file
  // gives 0.
  return (Size() + kDeltaBlockSize - 1) / kDeltaBlockSize;
}

ResultCode BlockSource::SameBlockAs(BlockSource& base, uint64_t block, bool* same) {
  *same = false;
  const uint64_t start = block * kDeltaBlockSize;
  if (start >= Size()) return kVeskError;
  const uint64_t length = std::min<uint64_t>(kDeltaBlockSize, Size() - start);
  // Pieces from 4 KiB up to 64 KiB: a block that differs, as every block
  // of a rewritten file does, is mostly told apart by its first piece.
  constexpr size_t kFirstPiece = 0x1000;
  constexpr size_t kPiece = 0x10000;
  std::unique_ptr<uint8_t[]> mine(new (std::nothrow) uint8_t[kPiece]);
  std::unique_ptr<uint8_t[]> theirs(new (std::nothrow) uint8_t[kPiece]);
  if (!mine || !theirs) return kVeskNoMoreMemory;
  // Piece sizes run 4 KiB, 16 KiB, then 64 KiB until the block is covered.
  size_t step = kFirstPiece;
  for (uint64_t done = 0; done < length;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(step, length - done));
    step = std::min(step * 4, kPiece);
    size_t got_mine = 0;
    size_t got_theirs = 0;
    ResultCode rc = Read(start + done, mine.get(), piece, &got_mine);
    if (rc != kVeskOk) return rc;
    rc = base.Read(start + done, theirs.get(), piece, &got_theirs);
    if (rc != kVeskOk) return rc;
    // A short read on either side counts as a difference, not an error.
    if (got_mine != piece || got_theirs != piece) return kVeskOk;
    if (std::memcmp(mine.get(), theirs.get(), piece) != 0) return kVeskOk;
    done += piece;
  }
  *same = true;
  return kVeskOk;
}

ResultCode BufferSource::Read(uint64_t offset, void* buffer, size_t length, size_t* bytes_read) {
  *bytes_read = 0;
  if (offset >= bytes_.size()) return kVeskOk;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length, bytes_.size() - offset));
  std::memcpy(buffer, bytes_.data() + offset, n);
  *bytes_read = n;
  return kVeskOk;
}

ResultCode BufferSource::SameBlockAs(BlockSource& base, uint64_t block, bool* same) {
  auto* other = dynamic_cast<BufferSource*>(&base);
  if (other == nullptr) return BlockSource::SameBlockAs(base, block, same);
  *same = false;
  const uint64_t start = block * kDeltaBlockSize;
  if (start >= bytes_.size()) return kVeskError;
  const uint64_t length = std::min<uint64_t>(kDeltaBlockSize, bytes_.size() - start);
  // A base that ends before this block's end cannot hold the same bytes.
  if (start + length > other->bytes_.size()) return kVeskOk;
  *same = std::memcmp(bytes_.data() + start, other->bytes_.data() + start, length) == 0;
  return kVeskOk;
}

ResultCode BufferSink::Write(uint64_t offset, const void* data, size_t length) {
  if (finished_) return kVeskError;
  // Compared as `length > max_size_ - offset` so that offset + length cannot wrap.
  if (offset > max_size_ || length > max_size_ - offset) return kVeskDiskSpaceShortage;
  const uint64_t end = offset + length;
  // resize takes a size_t, which may be narrower than uint64_t.
  if (end > SIZE_MAX) return kVeskNoMoreMemory;
  try {
    if (bytes_.size() < end) bytes_.resize(static_cast<size_t>(end));
  } catch (const std::bad_alloc&) {
    return kVeskNoMoreMemory;
  }
  // A zero-length write never reaches memcpy, whatever `data` is.
  if (length != 0) std::memcpy(bytes_.data() + offset, data, length);
  return kVeskOk;
}

ResultCode BufferSink::Finish(uint64_t size) {
  if (finished_) return kVeskError;
  if (size > max_size_ || size > SIZE_MAX) return kVeskDiskSpaceShortage;
  try {
    bytes_.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return kVeskNoMoreMemory;
  }
  // Set only after the resize succeeds, so a failed Finish leaves the sink open for another call.
  finished_ = true;
  return kVeskOk;
}

}  // namespace vesk::delta
