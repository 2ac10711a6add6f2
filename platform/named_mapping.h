// A named block of shared memory of a fixed size, the stand-in for a named
// file mapping backed by the paging file. The block starts zeroed; its whole
// size is allocated when it is created.
#ifndef VESK_PLATFORM_NAMED_MAPPING_H_
#define VESK_PLATFORM_NAMED_MAPPING_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shared_object.h"
#include "util/result_code.h"

namespace vesk::platform {

class NamedMapping {
 public:
  // Creates the mapping `name` of `size` bytes, or opens the live one; a live
  // one of another size is an error. *existed (may be null) tells which.
  [[nodiscard]] static ResultCode Create(std::string_view name, size_t size, NamedMapping* out,
                                         bool* existed = nullptr);
  // Opens the live mapping `name`, which must have `size` bytes (0: any size,
  // mapped whole). kVeskItemNotExisted when there is none.
  [[nodiscard]] static ResultCode Open(std::string_view name, size_t size, NamedMapping* out);

  bool is_open() const { return file_.is_open(); }
  unsigned char* data() const { return static_cast<unsigned char*>(file_.data()); }
  size_t size() const { return static_cast<size_t>(file_.size()); }
  void Close() { file_.Close(); }

 private:
  SharedObjectFile file_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NAMED_MAPPING_H_
