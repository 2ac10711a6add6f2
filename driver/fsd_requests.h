// FsdRequests: the driver's side of the file-system requests. Each method
// builds one request record, hands it to the client's callback and checks
// the reply before anything in it is used: the reply-size word and the size
// field must equal the code's reply size, the tag must come back, lengths and
// inode numbers must lie in range. A reply that does not add up is EIO, never
// a success. Methods answer 0 or a positive errno.
#ifndef VESK_DRIVER_FSD_REQUESTS_H_
#define VESK_DRIVER_FSD_REQUESTS_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/driver_channel.h"

namespace vesk::driver {

inline constexpr uint32_t kNoInode = 0xFFFFFFFF;
inline constexpr uint32_t kRootInode = 2;

// Windows access masks the open paths ask for.
inline constexpr uint32_t kAccessRead = 0x120089;
inline constexpr uint32_t kAccessWrite = 0x120116;
inline constexpr uint32_t kAccessDelete = 0x10000;

// File attribute bits of an inode.
inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;

// Server flag bit of an inode: the server takes no change of the item.
inline constexpr uint32_t kServerReadOnly = 0x01;

// How an UNLOAD_INODE closes: 1 where a handle of the item closes, 0 for a
// load that only read the attributes.
inline constexpr uint32_t kCloseLookup = 0;
inline constexpr uint32_t kCloseHandle = 1;

struct InodeInfo {
  uint32_t inode = 0;
  uint8_t attributes = 0;
  uint32_t server_flags = 0;
  uint64_t access_time = 0;  // FILETIME
  uint64_t write_time = 0;
  uint64_t creation_time = 0;
  uint64_t size = 0;
  uint64_t allocation = 0;
  bool is_directory() const { return (attributes & kAttrDirectory) != 0; }
};

struct SuperInfo {
  uint32_t total_blocks = 0;
  uint32_t free_blocks = 0;
  uint32_t block_size = 0;
};

struct DirItem {
  uint32_t inode = 0;
  bool is_directory = false;
  std::u16string name;
};

class FsdRequests {
 public:
  // `callback` is the client's, as registered; `drive` the letter's index.
  FsdRequests(const platform::DriverRequestCallback* callback, uint32_t drive)
      : callback_(callback), drive_(drive) {}

  int LoadSuper(SuperInfo* out);
  int SaveSuper(std::u16string_view label);
  int LoadInode(uint32_t inode, InodeInfo* out);
  int UnloadInode(uint32_t inode, uint32_t close_kind);
  // `*inode` is kNoInode when the directory has no entry of that name (the
  // match ignores case: `*stored_name` is the name as stored).
  int FindEntry(uint32_t directory, std::u16string_view name, uint32_t* inode,
                std::u16string* stored_name);
  int CreateInode(uint32_t pid, uint32_t parent, bool directory, uint8_t attributes,
                  std::u16string_view name, uint32_t* inode);
  int IsDirEmpty(uint32_t directory, bool* empty);
  // With `replace` (platform::kRenameReplace or kRenameReplaceHidingOpenFile), an item
  // of the new name (checked for its delete first) is replaced in the same
  // step, or kept as it was when the rename fails.
  int Rename(uint32_t pid, uint32_t inode, uint32_t from_dir, uint32_t to_dir,
             std::u16string_view new_name, uint8_t replace = 0);
  int Delete(uint32_t pid, uint32_t inode, uint32_t parent);
  // Frees an inode a delete left unnamed.
  int FreeInode(uint32_t inode);
  // A time of 0 leaves that field as it is.
  int SetInodeTime(uint32_t inode, uint64_t creation, uint64_t access, uint64_t write);
  int SetInodeMode(uint32_t inode, uint8_t attributes);
  // Every listed entry of the directory, "." and ".." left out.
  int ListDirectory(uint32_t directory, std::vector<DirItem>* out);
  // 0 when granted, EACCES when refused.
  int CheckInodeAccess(uint32_t pid, uint32_t inode, uint32_t mask);
  int CheckProcessAccess(uint32_t pid);
  // 0, or ENOSPC when the write would not fit.
  int CheckSpace(uint32_t inode, uint64_t offset, uint32_t length);
  // Reads into `out` (room for `length`); `*got` is the reply's data count,
  // 0 when the data is not local yet.
  int Read(uint32_t inode, uint64_t offset, uint32_t length, char* out, uint32_t* got);
  // EAGAIN when the volume answered "pending".
  int Write(uint32_t inode, uint64_t offset, const char* data, uint32_t length, uint32_t* written);
  // EAGAIN while the file is being replaced.
  int Resize(uint32_t inode, uint64_t new_size);

 private:
  struct Reply {
    std::vector<uint8_t> bytes;
    uint32_t status = 0;
  };
  // A cleared request of `body` bytes past the common header, header set.
  std::vector<uint8_t> NewRequest(size_t body);
  // Sets the tag and the drive of a request whose header is cleared.
  void PutHeader(std::span<uint8_t> request);
  // Runs the request and checks the reply against `reply_size`; the errno
  // of a reply that does not add up is EIO.
  int Call(uint32_t code, std::span<const uint8_t> request, uint32_t reply_size, Reply* reply);

  const platform::DriverRequestCallback* callback_;
  uint32_t drive_;
  static std::atomic<uint8_t> next_tag_;
};

// The errno of a failed status word.
int ErrnoOfStatus(uint32_t status);

}  // namespace vesk::driver

#endif  // VESK_DRIVER_FSD_REQUESTS_H_
