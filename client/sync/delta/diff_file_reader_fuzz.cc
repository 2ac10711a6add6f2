// libFuzzer target for the diff-file reader: whatever the bytes, the reader
// either refuses without writing or builds a file within its limits.
//
// Input: two bytes (little-endian) giving the base's length, the base, then
// the diff file.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/sync/delta/block_source.h"
#include "client/sync/delta/diff_file_reader.h"
#include "platform/debug_log.h"

// Refusals are the normal case here; keep the run silent and free of the
// platform library.
namespace vesk::platform {
void DebugOutput(const char*, const char*, ...) {}
}  // namespace vesk::platform

namespace {

class CountingSink final : public vesk::delta::BlockSink {
 public:
  explicit CountingSink(uint64_t max_size) : inner_(max_size) {}
  [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override {
    touched = true;
    return inner_.Write(offset, data, length);
  }
  [[nodiscard]] ResultCode Finish(uint64_t size) override {
    touched = true;
    return inner_.Finish(size);
  }
  const vesk::delta::BufferSink& inner() const { return inner_; }
  bool touched = false;

 private:
  vesk::delta::BufferSink inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t base_length = data[0] | (size_t{data[1]} << 8);
  data += 2;
  size -= 2;
  if (base_length > size) base_length = size;
  vesk::delta::BufferSource base(std::span<const uint8_t>(data, base_length));
  vesk::delta::BufferSource diff(std::span<const uint8_t>(data + base_length, size - base_length));

  vesk::delta::ApplyLimits limits;
  limits.max_map_length = 1 << 20;
  limits.max_target_size = 4 << 20;
  CountingSink target(limits.max_target_size);
  uint64_t target_size = 0;
  const ResultCode rc = vesk::delta::ApplyDiffFile(base, diff, target, limits, &target_size);
  if (rc == kVeskOk) {
    if (!target.inner().finished() || target.inner().bytes().size() != target_size ||
        target_size > limits.max_target_size) {
      abort();
    }
  } else if (target.touched) {
    abort();  // every check comes before the first write; copies cannot fail here
  }
  return 0;
}
