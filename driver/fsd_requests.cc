/*
 * Encodes the driver's fixed-layout requests for one drive, passes them to callback_ and checks
 * each reply before any field is decoded. NewRequest or Write builds the buffer and PutHeader
 * stamps the tag and drive. Call then compares the callback's size word, the reply's own size
 * field, the size each operation expects and the echoed tag. The operations turn the NT status
 * into an errno through ErrnoOfStatus and return EIO when a decoded value is impossible. Read
 * alone bypasses Call and receives bare data into the caller's buffer.
 */
#include "driver/fsd_requests.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <unordered_set>

#include "platform/fsd_records.h"

namespace vesk::driver {
namespace {

using namespace platform;  // NOLINT: the wire vocabulary

// Largest fixed reply (GET_DIR_ENTRY) and room to spare.
constexpr size_t kReplyCapacity = 640;
// Longest name a reply may carry, in bytes.
constexpr size_t kReplyNameBytes = 512;
// A listing stops after this many entries even if the cursor keeps moving.
constexpr size_t kMaxListing = 1u << 22;

// Copies through memcpy, so offsets need no alignment; there is no bounds check, so offset plus
// sizeof(T) must lie within the buffer.
template <typename T>
void Put(std::span<uint8_t> bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
// The reading counterpart of Put, with the same rule on the offset.
template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

void PutName(std::vector<uint8_t>& bytes, size_t length_offset, size_t name_offset,
             std::u16string_view name) {
  // The length field counts bytes, not units: a five-unit name writes 10. The caller sizes the
  // request to leave those bytes at name_offset.
  const uint32_t length = static_cast<uint32_t>(name.size() * sizeof(char16_t));
  Put<uint32_t>(bytes, length_offset, length);
  std::memcpy(bytes.data() + name_offset, name.data(), length);
}

// The entry fields at 24: inode, record length, name length in units, type,
// name. False when the name length does not fit the reply.
bool ReadEntry(const std::vector<uint8_t>& reply, uint32_t* inode, bool* is_directory,
               std::u16string* name) {
  *inode = Get<uint32_t>(reply, 24);
  // The count is one byte, in UTF-16 units.
  const uint8_t units = reply[30];
  if (units * sizeof(char16_t) > kReplyNameBytes) return false;
  *is_directory = reply[31] == 2;
  name->resize(units);
  std::memcpy(name->data(), reply.data() + 32, units * sizeof(char16_t));
  return true;
}

}  // namespace

// One counter serves all instances, starting at 1 and wrapping after 255 as a uint8_t; relaxed
// order is enough because each request only needs the value it drew.
std::atomic<uint8_t> FsdRequests::next_tag_{1};

int ErrnoOfStatus(uint32_t status) {
  // Any status not listed, kNtPending included, becomes EIO, so callers that treat pending
  // differently test for it before calling this.
  switch (status) {
    case kNtSuccess:
      return 0;
    case kNtAccessDenied:
    case kNtCannotDelete:
      return EACCES;
    case kNtNameCollision:
      return EEXIST;
    case kNtDiskFull:
      return ENOSPC;
    case kNtNoSuchFile:
      return ENOENT;
    case kNtNotSupported:
      return ENOTSUP;
    default:
      return EIO;
  }
}

void FsdRequests::PutHeader(std::span<uint8_t> request) {
  request[kFsdTagOffset] = next_tag_.fetch_add(1, std::memory_order_relaxed);
  Put<uint32_t>(request, kFsdDriveOffset, drive_);
}

std::vector<uint8_t> FsdRequests::NewRequest(size_t body) {
  // Zero-filled, so any field a method leaves unset goes out as zero.
  std::vector<uint8_t> request(kFsdHeaderSize + body, 0);
  PutHeader(request);
  return request;
}

int FsdRequests::Call(uint32_t code, std::span<const uint8_t> request, uint32_t reply_size,
                      Reply* reply) {
  // The buffer is reset to zeros on every call, so fields past a short reply read as zero and
  // nothing from an earlier reply survives.
  reply->bytes.assign(kReplyCapacity, 0);
  uint32_t size_word = 0;
  (*callback_)(code, request.data(), request.size(), reply->bytes.data(), reply->bytes.size(),
               &size_word);
  const uint32_t size_field = Get<uint32_t>(reply->bytes, kFsdReplySizeOffset);
  reply->status = Get<uint32_t>(reply->bytes, kFsdReplyStatusOffset);
  // The size the callback reports must agree with the size the reply records in itself.
  if (size_word != size_field) return EIO;
  // For example, a FindEntry expecting 544 that gets a header-only reply with kNtNoSuchFile yields
  // ENOENT; the same short reply with kNtSuccess contradicts itself and yields EIO.
  if (size_word == kFsdHeaderSize && reply_size != kFsdHeaderSize) {
    // A failure finished early: header and status only.
    return reply->status == kNtSuccess ? EIO : ErrnoOfStatus(reply->status);
  }
  if (size_word != reply_size) return EIO;
  // A tag that differs from the request's means the reply answers some other request.
  if (reply->bytes[kFsdTagOffset] != request[kFsdTagOffset]) return EIO;
  return 0;
}

int FsdRequests::LoadSuper(SuperInfo* out) {
  auto request = NewRequest(0);
  Reply reply;
  if (int e = Call(kFsdLoadSuper, request, 128, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  out->total_blocks = Get<uint32_t>(reply.bytes, 24);
  out->free_blocks = Get<uint32_t>(reply.bytes, 28);
  out->block_size = Get<uint32_t>(reply.bytes, 32);
  // A zero block size or more free blocks than total marks the reply as unusable.
  if (out->block_size == 0 || out->free_blocks > out->total_blocks) return EIO;
  return 0;
}

int FsdRequests::SaveSuper(std::u16string_view label) {
  auto request = NewRequest(96);
  // The label is cut to 31 units; the rest of the zero-filled request stays zero.
  const size_t units = std::min<size_t>(label.size(), 31);
  std::memcpy(request.data() + 56, label.data(), units * sizeof(char16_t));
  Reply reply;
  if (int e = Call(kFsdSaveSuper, request, 24, &reply)) return e;
  return ErrnoOfStatus(reply.status);
}

int FsdRequests::LoadInode(uint32_t inode, InodeInfo* out) {
  auto request = NewRequest(8);
  Put<uint32_t>(request, 24, inode);
  Reply reply;
  if (int e = Call(kFsdLoadInode, request, 88, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  out->attributes = reply.bytes[24];
  out->server_flags = Get<uint32_t>(reply.bytes, 28);
  out->inode = Get<uint32_t>(reply.bytes, 32);
  out->access_time = Get<uint64_t>(reply.bytes, 40);
  out->write_time = Get<uint64_t>(reply.bytes, 48);
  out->creation_time = Get<uint64_t>(reply.bytes, 64);
  out->size = Get<uint64_t>(reply.bytes, 72);
  out->allocation = Get<uint64_t>(reply.bytes, 80);
  // The reply must echo the inode asked for, and a size above 2^62 is taken as corrupt.
  if (out->inode != inode || out->size > (uint64_t{1} << 62)) return EIO;
  return 0;
}

int FsdRequests::UnloadInode(uint32_t inode, uint32_t close_kind) {
  auto request = NewRequest(16);
  Put<uint32_t>(request, 24, inode);
  Put<uint32_t>(request, 28, close_kind);
  Reply reply;
  if (int e = Call(kFsdUnloadInode, request, 24, &reply)) return e;
  return ErrnoOfStatus(reply.status);
}

int FsdRequests::FindEntry(uint32_t directory, std::u16string_view name, uint32_t* inode,
                           std::u16string* stored_name) {
  auto request = NewRequest(8 + name.size() * sizeof(char16_t));
  Put<uint32_t>(request, 24, directory);
  PutName(request, 28, 32, name);
  Reply reply;
  if (int e = Call(kFsdFindEntry, request, 544, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  *inode = Get<uint32_t>(reply.bytes, 24);
  stored_name->clear();
  // kNoInode in the reply means no such entry: 0 is returned with an empty stored_name, so the
  // caller must test *inode rather than the result.
  if (*inode == kNoInode) return 0;
  bool is_directory = false;
  // ReadEntry reads the inode again from the same place and takes the name as the volume stores
  // it.
  if (!ReadEntry(reply.bytes, inode, &is_directory, stored_name)) return EIO;
  if (*inode == 0 || *inode == kNoInode) return EIO;
  return 0;
}

int FsdRequests::CreateInode(uint32_t pid, uint32_t parent, bool directory, uint8_t attributes,
                             std::u16string_view name, uint32_t* inode) {
  auto request = NewRequest(20 + name.size() * sizeof(char16_t));
  Put<uint32_t>(request, 24, pid);
  Put<uint32_t>(request, 28, parent);
  // 2 for a directory, as ReadEntry reads it back; 1 otherwise.
  Put<uint32_t>(request, 32, directory ? 2 : 1);
  request[36] = attributes;
  PutName(request, 40, 44, name);
  Reply reply;
  if (int e = Call(kFsdCreateInode, request, 32, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  *inode = Get<uint32_t>(reply.bytes, 24);
  // A new inode may not be 0, kNoInode or the root.
  if (*inode == 0 || *inode == kNoInode || *inode == kRootInode) return EIO;
  return 0;
}

int FsdRequests::IsDirEmpty(uint32_t directory, bool* empty) {
  auto request = NewRequest(8);
  Put<uint32_t>(request, 24, directory);
  Reply reply;
  if (int e = Call(kFsdIsDirEmpty, request, 32, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  *empty = reply.bytes[24] != 0;
  return 0;
}

int FsdRequests::Rename(uint32_t pid, uint32_t inode, uint32_t from_dir, uint32_t to_dir,
                        std::u16string_view new_name, uint8_t replace) {
  auto request = NewRequest(24 + new_name.size() * sizeof(char16_t));
  Put<uint32_t>(request, 24, pid);
  Put<uint32_t>(request, 28, inode);
  Put<uint32_t>(request, 32, from_dir);
  Put<uint32_t>(request, 36, to_dir);
  request[40] = replace;
  PutName(request, 44, 48, new_name);
  Reply reply;
  if (int e = Call(kFsdRename, request, 24, &reply)) return e;
  return ErrnoOfStatus(reply.status);
}

int FsdRequests::Delete(uint32_t pid, uint32_t inode, uint32_t parent) {
  auto request = NewRequest(16);
  Put<uint32_t>(request, 24, inode);
  Put<uint32_t>(request, 28, parent);
  Put<uint32_t>(request, 36, pid);
  Reply reply;
  if (int e = Call(kFsdDelete, request, 32, &reply)) return e;
  return ErrnoOfStatus(reply.status);
}

int FsdRequests::FreeInode(uint32_t inode) {
  auto request = NewRequest(8);
  Put<uint32_t>(request, 28, inode);
  Reply reply;
  if (int e = Call(kFsdFreeInode, request, 24, &reply)) return e;
  return ErrnoOfStatus(reply.status);
}

int FsdRequests::SetInodeTime(uint32_t inode, uint64_t creation, uint64_t access, uint64_t write) {
  auto request = NewRequest(40);
  Put<uint32_t>(request, 24, inode);
  Put<uint64_t>(request, 32, creation);
  Put<uint64_t>(request, 40, access);
  Put<uint64_t>(request, 48, write);
  Reply reply;
  if (int e = Call(kFsdSetInodeTime, request, 24, &reply)) return e;
  return ErrnoOfStatus(reply.status);
}

int FsdRequests::SetInodeMode(uint32_t inode, uint8_t attributes) {
  auto request = NewRequest(8);
  Put<uint32_t>(request, 24, inode);
  request[28] = attributes;
  Reply reply;
  if (int e = Call(kFsdSetInodeMode, request, 24, &reply)) return e;
  return ErrnoOfStatus(reply.status);
}

int FsdRequests::ListDirectory(uint32_t directory, std::vector<DirItem>* out) {
  out->clear();
  uint32_t cursor = 0;
  std::unordered_set<uint32_t> seen_cursors;
  // The cap bounds memory even when every cursor is new; reaching it fails the whole listing
  // rather than returning part of it.
  while (out->size() < kMaxListing) {
    auto request = NewRequest(24);
    Put<uint32_t>(request, 24, directory);
    Put<uint32_t>(request, 32, cursor);
    request[36] = 1;
    Reply reply;
    if (int e = Call(kFsdGetDirEntry, request, 576, &reply)) return e;
    // kNtNoSuchFile marks the end of the directory, so the listing succeeds with what was
    // gathered.
    if (reply.status == kNtNoSuchFile) return 0;
    if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
    DirItem item;
    if (!ReadEntry(reply.bytes, &item.inode, &item.is_directory, &item.name)) return EIO;
    const uint32_t next = Get<uint32_t>(reply.bytes, 568);
    // A cursor that comes back would list forever.
    if (!seen_cursors.insert(next).second) return EIO;
    cursor = next;
    // The dot entries are skipped only after the cursor has moved past them.
    if (item.name == u"." || item.name == u"..") continue;
    // Only once the dots are set aside must an entry carry a real inode and a name.
    if (item.inode == 0 || item.inode == kNoInode || item.name.empty()) return EIO;
    out->push_back(std::move(item));
  }
  return EIO;
}

int FsdRequests::CheckInodeAccess(uint32_t pid, uint32_t inode, uint32_t mask) {
  auto request = NewRequest(16);
  Put<uint32_t>(request, 24, pid);
  Put<uint32_t>(request, 28, inode);
  Put<uint32_t>(request, 32, mask);
  Reply reply;
  if (int e = Call(kFsdCheckInodeAccess, request, 32, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  // A nonzero byte at 28 refuses access even when the status is success.
  return reply.bytes[28] != 0 ? EACCES : 0;
}

int FsdRequests::CheckProcessAccess(uint32_t pid) {
  auto request = NewRequest(8);
  Put<uint32_t>(request, 24, pid);
  Reply reply;
  if (int e = Call(kFsdCheckProcessAccess, request, 32, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  return reply.bytes[24] != 0 ? EACCES : 0;
}

int FsdRequests::CheckSpace(uint32_t inode, uint64_t offset, uint32_t length) {
  auto request = NewRequest(24);
  Put<uint32_t>(request, 28, inode);
  Put<uint64_t>(request, 32, offset);
  Put<int32_t>(request, 40, static_cast<int32_t>(length));
  Reply reply;
  if (int e = Call(kFsdCheckSpace, request, 32, &reply)) return e;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  // Here a nonzero byte at 24 reports a lack of space as ENOSPC.
  return reply.bytes[24] != 0 ? ENOSPC : 0;
}

// Unlike the other operations, no status, size field or tag is checked: the callback's size word
// is the whole reply and counts data bytes.
int FsdRequests::Read(uint32_t inode, uint64_t offset, uint32_t length, char* out, uint32_t* got) {
  auto request = NewRequest(24);
  Put<uint32_t>(request, 24, inode);
  Put<uint32_t>(request, 28, length);
  Put<uint64_t>(request, 32, offset);
  uint32_t size_word = 0;
  // The reply is the data itself, straight into the caller's buffer.
  (*callback_)(kFsdReadInode, request.data(), request.size(), reinterpret_cast<uint8_t*>(out),
               length, &size_word);
  // A size beyond the buffer offered cannot be true, so it fails before *got is set.
  if (size_word > length) return EIO;
  *got = size_word;
  return 0;
}

int FsdRequests::Write(uint32_t inode, uint64_t offset, const char* data, uint32_t length,
                       uint32_t* written) {
  // Only the header and the fields are cleared: the data part is copied in
  // once, where a cleared buffer would have every byte of a large write
  // stored twice.
  constexpr size_t kFields = kFsdHeaderSize + 28;
  const size_t size = kFields + size_t{length};
  // Allocation failure for a large length is reported as ENOMEM instead of throwing.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  if (bytes == nullptr) return ENOMEM;
  const std::span<uint8_t> request(bytes.get(), size);
  std::memset(request.data(), 0, kFields);
  PutHeader(request);
  Put<uint32_t>(request, 32, inode);
  Put<uint64_t>(request, 40, offset);
  Put<uint32_t>(request, 48, length);
  if (length != 0) std::memcpy(request.data() + kFields, data, length);
  Reply reply;
  if (int e = Call(kFsdWriteInode, request, 32, &reply)) return e;
  // kNtPending comes back as EAGAIN rather than being folded into EIO by ErrnoOfStatus.
  if (reply.status == kNtPending) return EAGAIN;
  if (reply.status != kNtSuccess) return ErrnoOfStatus(reply.status);
  *written = Get<uint32_t>(reply.bytes, 24);
  // Fewer bytes than asked pass through in *written; more cannot be true and fail.
  if (*written > length) return EIO;
  return 0;
}

int FsdRequests::Resize(uint32_t inode, uint64_t new_size) {
  auto request = NewRequest(24);
  Put<uint32_t>(request, 24, inode);
  request[28] = 0;
  request[29] = 1;
  Put<uint64_t>(request, 32, new_size);
  Put<uint64_t>(request, 40, new_size);
  Reply reply;
  if (int e = Call(kFsdResizeInode, request, 32, &reply)) return e;
  if (reply.status == kNtPending) return EAGAIN;  // the file is being replaced
  return ErrnoOfStatus(reply.status);
}

}  // namespace vesk::driver
