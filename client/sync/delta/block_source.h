// The two small interfaces the delta engine works on: a file it reads
// (BlockSource) and a file it writes (BlockSink). The engine never touches
// containers itself; an adapter over the storage kernel's inode read and
// write makes a master or diff inode one of these, and tests and benchmarks
// use the plain buffers below.
#ifndef VESK_CLIENT_SYNC_DELTA_BLOCK_SOURCE_H_
#define VESK_CLIENT_SYNC_DELTA_BLOCK_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result_code.h"

namespace vesk::delta {

// The file block: the unit of the address chain and of the equal-block test.
inline constexpr uint64_t kDeltaBlockSize = 0x40000;
// Largest single read or write the engine asks for.
inline constexpr size_t kDeltaPieceSize = 0x40000;

class BlockSource {
 public:
  virtual ~BlockSource() = default;

  // Size of the file in bytes.
  virtual uint64_t Size() const = 0;

  // Reads up to `length` bytes at `offset` into `buffer`. *bytes_read is
  // less than `length` only when the file ends first (0 at or past the end).
  [[nodiscard]] virtual ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                        size_t* bytes_read) = 0;

  // Entries of the file's address chain. A container may hold more blocks
  // than its size needs; a plain file holds exactly ceil(Size / block).
  virtual uint64_t BlockCount() const;

  // Sets *same when the bytes of file block `block` of this file, up to this
  // file's end, are the bytes of `base` at the same offsets. Containers
  // answer from the address chain (a block whose data lives in the linked
  // diff inode, or a stored-block compare); the default reads both and
  // compares. The caller has already checked that the block lies inside
  // both files, so an override may rely on that.
  [[nodiscard]] virtual ResultCode SameBlockAs(BlockSource& base, uint64_t block, bool* same);
};

class BlockSink {
 public:
  virtual ~BlockSink() = default;

  // Writes `length` bytes at `offset`, growing the file as needed.
  [[nodiscard]] virtual ResultCode Write(uint64_t offset, const void* data, size_t length) = 0;

  // Called once, after every write succeeded: the file's size becomes `size`
  // and it counts as complete. A sink whose Finish was never called is
  // incomplete and is thrown away by its owner.
  [[nodiscard]] virtual ResultCode Finish(uint64_t size) = 0;
};

// A read-only view of bytes in memory; the caller keeps them alive.
class BufferSource final : public BlockSource {
 public:
  explicit BufferSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t Size() const override { return bytes_.size(); }
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override;
  [[nodiscard]] ResultCode SameBlockAs(BlockSource& base, uint64_t block, bool* same) override;

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
};

// A file in memory. Finish truncates or zero-extends it to the final size.
class BufferSink final : public BlockSink {
 public:
  // `max_size` bounds the growth, so a caller can cap what it accepts.
  explicit BufferSink(uint64_t max_size = UINT64_MAX) : max_size_(max_size) {}

  [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override;
  [[nodiscard]] ResultCode Finish(uint64_t size) override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool finished() const { return finished_; }

 private:
  uint64_t max_size_;
  std::vector<uint8_t> bytes_;
  bool finished_ = false;
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_BLOCK_SOURCE_H_
