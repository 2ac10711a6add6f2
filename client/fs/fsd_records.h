// The driver's file-system requests and the client's replies: the common
// header of both records, the status words, the function codes, and checked
// little-endian access to the bytes. Every read and write goes through a view
// that knows the buffer's length; a field outside it throws FsdBadInput,
// which the dispatcher turns into a failed reply, never into a stray access.
#ifndef VESK_CLIENT_FS_FSD_RECORDS_H_
#define VESK_CLIENT_FS_FSD_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vesk::client {

// FsdRequest: 0..7 the channel's own, 8 tag, 9..19 unread, 20 drive index,
// 24 the body of the function code.
inline constexpr size_t kFsdTagOffset = 8;
inline constexpr size_t kFsdDriveOffset = 20;
inline constexpr size_t kFsdHeaderSize = 24;
// FsdReply: 8 tag, 12 reply size, 16 status, 24 the results.
inline constexpr size_t kFsdReplySizeOffset = 12;
inline constexpr size_t kFsdReplyStatusOffset = 16;

// Status words (NTSTATUS) of a reply.
inline constexpr uint32_t kNtSuccess = 0;
inline constexpr uint32_t kNtPending = 0x103;
inline constexpr uint32_t kNtUnsuccessful = 0xC0000001;
inline constexpr uint32_t kNtNotSupported = 0xC0000002;
inline constexpr uint32_t kNtNoSuchFile = 0xC000000F;
inline constexpr uint32_t kNtAccessDenied = 0xC0000022;
inline constexpr uint32_t kNtNameCollision = 0xC0000035;
inline constexpr uint32_t kNtDiskFull = 0xC000007F;
inline constexpr uint32_t kNtCannotDelete = 0xC0000121;

// Function codes. Codes 3, 6, 9, 10, 12 and 14 have names and no handler.
enum FsdFunction : uint32_t {
  kFsdLoadSuper = 1,
  kFsdSaveSuper = 2,
  kFsdLoadGroup = 3,
  kFsdUnloadInode = 4,
  kFsdLoadInode = 5,
  kFsdSaveInode = 6,
  kFsdReadInode = 7,
  kFsdWriteInode = 8,
  kFsdExpandInode = 9,
  kFsdNewInode = 10,
  kFsdFreeInode = 11,
  kFsdTruncateInode = 12,
  kFsdResizeInode = 13,
  kFsdAddDelEntry = 14,
  kFsdFindEntry = 15,
  kFsdCreateInode = 16,
  kFsdIsDirEmpty = 17,
  kFsdRename = 18,
  kFsdDelete = 19,
  kFsdSetInodeTime = 20,
  kFsdSetInodeMode = 21,
  kFsdGetDirEntry = 22,
  kFsdCheckInodeAccess = 23,
  kFsdCheckProcessAccess = 24,
  kFsdCheckSpace = 25,
};
// Codes 0 to kFsdLastCode have a row in the code table.
inline constexpr uint32_t kFsdLastCode = 25;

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
