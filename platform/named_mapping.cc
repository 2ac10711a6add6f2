#include "platform/named_mapping.h"

namespace vesk::platform {

ResultCode NamedMapping::Create(std::string_view name, size_t size, NamedMapping* out,
                                bool* existed) {
  bool was_there = false;
  // A new file reads as zeros, as a new paging-file mapping does.
  ResultCode rc = SharedObjectFile::Create(SharedObjectFile::Kind::kMapping, name, size, nullptr,
                                           nullptr, &out->file_, &was_there);
  if (existed != nullptr) *existed = was_there;
  return rc;
}

ResultCode NamedMapping::Open(std::string_view name, size_t size, NamedMapping* out) {
  return SharedObjectFile::Open(SharedObjectFile::Kind::kMapping, name, size, &out->file_);
}

}  // namespace vesk::platform
