// File contents and edits for the delta tests.
#ifndef VESK_CLIENT_SYNC_DELTA_TEST_FILES_H_
#define VESK_CLIENT_SYNC_DELTA_TEST_FILES_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/sync/delta/block_delta.h"
#include "client/sync/delta/block_source.h"

namespace vesk::delta::testing {

using Bytes = std::vector<uint8_t>;

// Kinds of content: random bytes compress nothing and match only where they
// should; text-like and zero-heavy content gives many equal weak checksums.
enum class Content { kRandom, kText, kMostlyZero };
Bytes MakeContent(Content kind, size_t size, std::mt19937_64& rng);

enum class Edit {
  kAppend,
  kPrependByte,
  kInsertMiddle,
  kScatteredWrites,
  kRewrite,
  kTruncate,
  kExtend,
  kDeleteMiddle,
  kMoveBlock,
  kNone
};
const char* EditName(Edit edit);
Bytes ApplyEdit(Edit edit, const Bytes& old_file, Content kind, std::mt19937_64& rng);

// Checks what a BlockDelta promises of `new_file` against `old_file`: runs
// sorted, not overlapping, not empty, covering the file exactly, and every
// old run's bytes equal. Returns "" or the first broken promise.
std::string CheckDelta(const BlockDelta& delta, const Bytes& old_file, const Bytes& new_file);

// A source that serves a computed pattern of any size without holding it:
// byte i is Pattern(i + shift), where Pattern has no short period.
class PatternSource final : public BlockSource {
 public:
  PatternSource(uint64_t size, uint64_t shift) : size_(size), shift_(shift) {}
  uint64_t Size() const override { return size_; }
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override;
  // Answered from the shifts, as a container answers from its address chain.
  [[nodiscard]] ResultCode SameBlockAs(BlockSource& base, uint64_t block, bool* same) override;
  static uint8_t Pattern(uint64_t i);

 private:
  uint64_t size_;
  uint64_t shift_;
};

}  // namespace vesk::delta::testing

#endif  // VESK_CLIENT_SYNC_DELTA_TEST_FILES_H_
