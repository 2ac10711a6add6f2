// Checked little-endian access to the bytes of the driver's file-system
// requests and the client's replies (the records themselves are in
// platform/fsd_records.h). Every read and write goes through a view
// that knows the buffer's length; a field outside it throws FsdBadInput,
// which the dispatcher turns into a failed reply, never into a stray access.
#ifndef VESK_CLIENT_FS_FSD_RECORDS_H_
#define VESK_CLIENT_FS_FSD_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/fsd_records.h"

namespace vesk::client {

using platform::FsdFunction;
using platform::kFsdAddDelEntry;
using platform::kFsdCheckInodeAccess;
using platform::kFsdCheckProcessAccess;
using platform::kFsdCheckSpace;
using platform::kFsdCreateInode;
using platform::kFsdDelete;
using platform::kFsdDriveOffset;
using platform::kFsdExpandInode;
using platform::kFsdFindEntry;
using platform::kFsdFreeInode;
using platform::kFsdGetDirEntry;
using platform::kFsdHeaderSize;
using platform::kFsdIsDirEmpty;
using platform::kFsdLastCode;
using platform::kFsdLoadGroup;
using platform::kFsdLoadInode;
using platform::kFsdLoadSuper;
using platform::kFsdNewInode;
using platform::kFsdReadInode;
using platform::kFsdRename;
using platform::kFsdReplySizeOffset;
using platform::kFsdReplyStatusOffset;
using platform::kFsdResizeInode;
using platform::kFsdSaveInode;
using platform::kFsdSaveSuper;
using platform::kFsdSetInodeMode;
using platform::kFsdSetInodeTime;
using platform::kFsdTagOffset;
using platform::kFsdTruncateInode;
using platform::kFsdUnloadInode;
using platform::kFsdWriteInode;
using platform::kNtAccessDenied;
using platform::kNtCannotDelete;
using platform::kNtDiskFull;
using platform::kNtNameCollision;
using platform::kNtNoSuchFile;
using platform::kNtNotSupported;
using platform::kNtPending;
using platform::kNtSuccess;
using platform::kNtUnsuccessful;

// A field outside its buffer, or a value in the request that cannot be
// served (a bad inode number): the request fails with kNtUnsuccessful and a
// 24-byte reply, and no crash dump is written.
struct FsdBadInput {};

// Read-only view of a request.
class FsdRequestView {
 public:
  FsdRequestView(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  size_t length() const { return length_; }

  template <typename T>
  T Get(size_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > length_ || sizeof(T) > length_ - offset) throw FsdBadInput{};
    T value;
    std::memcpy(&value, data_ + offset, sizeof(T));
    return value;
  }
  // The `size` bytes at `offset`, which must lie inside the request.
  const uint8_t* Bytes(size_t offset, size_t size) const {
    if (offset > length_ || size > length_ - offset) throw FsdBadInput{};
    return data_ + offset;
  }
  void Copy(size_t offset, void* out, size_t size) const {
    if (offset > length_ || size > length_ - offset) throw FsdBadInput{};
    std::memcpy(out, data_ + offset, size);
  }

 private:
  const uint8_t* data_;
  size_t length_;
};

// Writable view of a reply buffer.
class FsdReplyView {
 public:
  FsdReplyView(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}

  size_t capacity() const { return capacity_; }
  uint8_t* data() const { return data_; }

  template <typename T>
  void Put(size_t offset, T value) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > capacity_ || sizeof(T) > capacity_ - offset) throw FsdBadInput{};
    std::memcpy(data_ + offset, &value, sizeof(T));
  }
  void PutBytes(size_t offset, const void* bytes, size_t size) const {
    if (offset > capacity_ || size > capacity_ - offset) throw FsdBadInput{};
    std::memcpy(data_ + offset, bytes, size);
  }

 private:
  uint8_t* data_;
  size_t capacity_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FSD_RECORDS_H_
