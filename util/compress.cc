// zlib one-call compression (plain zlib streams at the default level).

#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include "util/vesk_util.h"

namespace {

static_assert(sizeof(uLong) >= sizeof(size_t), "zlib's lengths hold every size_t");

[[nodiscard]] ResultCode FromZlib(int status) {
  switch (status) {
    case Z_OK:
      return kVeskOk;
    case Z_MEM_ERROR:
      return kVeskNoMoreMemory;
    default:
      return kVeskError;  // destination too small, damaged input, ...
  }
}

}  // namespace

extern "C" {

// Room for the compressed form of n bytes: n * 101 / 100 (rounded down) + 12,
// which equals n + n / 100 + 12 and never needs the product; computed in
// size_t, so it does not wrap for large inputs.
VESK_UTIL_API void* VeskAllocOutBufForCompress(size_t input_size, size_t* output_size) {
  constexpr size_t kSlack = 12;
  size_t extra = input_size / 100 + kSlack;
  if (input_size > SIZE_MAX - extra) {
    if (output_size != nullptr) *output_size = 0;
    return nullptr;
  }
  size_t size = input_size + extra;
  if (output_size != nullptr) *output_size = size;
  return std::malloc(size);
}

VESK_UTIL_API void VeskFreeOutBufForCompress(void* buffer) { std::free(buffer); }

[[nodiscard]] VESK_UTIL_API ResultCode VeskCompress(const void* source, size_t source_length,
                                                    void* destination, size_t* destination_length) {
  if (destination_length == nullptr || destination == nullptr ||
      (source == nullptr && source_length != 0)) {
    return kVeskError;
  }
  uLongf written = *destination_length;
  int status = compress(static_cast<Bytef*>(destination), &written,
                        static_cast<const Bytef*>(source), source_length);
  if (status == Z_OK) *destination_length = written;
  return FromZlib(status);
}

[[nodiscard]] VESK_UTIL_API ResultCode VeskUncompress(const void* source, size_t source_length,
                                                      void* destination,
                                                      size_t* destination_length) {
  if (destination_length == nullptr || destination == nullptr || source == nullptr) {
    return kVeskError;
  }
  uLongf written = *destination_length;
  int status = uncompress(static_cast<Bytef*>(destination), &written,
                          static_cast<const Bytef*>(source), source_length);
  if (status == Z_OK) *destination_length = written;
  return FromZlib(status);
}

}  // extern "C"
