// The records that cross the driver channel: the common header of the
// driver's file-system requests and the client's replies, the status words,
// the function codes, and the control requests with which the client orders
// the driver (mount a volume on a letter, release a letter, two flag words).
// All little-endian; shared by the client and the driver.
#ifndef VESK_PLATFORM_FSD_RECORDS_H_
#define VESK_PLATFORM_FSD_RECORDS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::platform {

// FsdRequest: 0..7 the channel's own, 8 tag, 9..19 unread, 20 drive index,
// 24 the body of the function code.
inline constexpr size_t kFsdTagOffset = 8;
inline constexpr size_t kFsdDriveOffset = 20;
inline constexpr size_t kFsdHeaderSize = 24;
// FsdReply: 8 tag, 12 reply size, 16 status, 24 the results.
inline constexpr size_t kFsdReplySizeOffset = 12;
inline constexpr size_t kFsdReplyStatusOffset = 16;

// Names the driver keeps for itself: a file deleted while still open is
// renamed to this prefix and its inode number, unlisted, until its last
// handle closes. For the client such a rename is the file's delete. The
// prefix begins with a lone UTF-16 surrogate, which no UTF-8 name converts
// to: no name a user gives the drive, and none the server sends (its names
// are UTF-8), can ever be one of these.
inline constexpr std::u16string_view kPendingDeletePrefix16 = u"\xDC00vesk-deleted-";
// The replace byte of a rename request: a rename onto an existing item
// replaces it in the same step (its delete), or, for a file still open,
// moves it to its hidden name (as its unlink would) in the same step.
inline constexpr uint8_t kRenameReplace = 1;
inline constexpr uint8_t kRenameReplaceHidingOpenFile = 2;
// The prefix earlier versions hid such files under. It is an ordinary name
// now, which a server item may carry; what an earlier version left hidden
// under it is moved to the prefix above when the volume mounts.
inline constexpr std::u16string_view kOldPendingDeletePrefix16 = u".vesk-deleted-";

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

static_assert(std::endian::native == std::endian::little,
              "control requests are sent in host order, which must be little-endian");

inline constexpr uint32_t kFsdSignature = 0x52575257;  // the bytes read "WRWR"
inline constexpr uint32_t kFsdCommandMount = 0x52570001;
inline constexpr uint32_t kFsdCommandRelease = 0x52570002;
inline constexpr uint32_t kFsdCommandDriverFlags = 0x52570008;
inline constexpr uint32_t kFsdCommandClientFlags = 0x52570009;
inline constexpr uint32_t kFsdSectorSize = 512;

// The two words every form of FsdControlRequest begins with.
struct FsdControlRequest {
  uint32_t signature;  // kFsdSignature
  uint32_t command;    // kFsdCommand...
};
static_assert(sizeof(FsdControlRequest) == 8);

struct FsdMountRequest {
  FsdControlRequest head;
  uint8_t reserved1[8];
  uint64_t volume_size;  // bytes
  uint32_t sector_size;  // kFsdSectorSize
  uint32_t drive_index;  // 0 to 25
  uint8_t option0;       // 0
  uint8_t option1;       // 0
  uint8_t option2;       // 1
  uint8_t reserved2[5];
};
static_assert(sizeof(FsdMountRequest) == 40);
static_assert(offsetof(FsdMountRequest, volume_size) == 16);
static_assert(offsetof(FsdMountRequest, sector_size) == 24);
static_assert(offsetof(FsdMountRequest, drive_index) == 28);
static_assert(offsetof(FsdMountRequest, option0) == 32);
static_assert(offsetof(FsdMountRequest, reserved2) == 35);

struct FsdReleaseRequest {
  FsdControlRequest head;
  uint8_t reserved1[4];
  uint32_t drive_index;  // 0 to 25
  uint8_t reserved2;
  // 1: release even when files are open on the letter; 0 lets the driver refuse.
  uint8_t force;
  uint8_t reserved3[2];
};
static_assert(sizeof(FsdReleaseRequest) == 20);
static_assert(offsetof(FsdReleaseRequest, drive_index) == 12);
static_assert(offsetof(FsdReleaseRequest, force) == 17);

// Driver flags (kFsdCommandDriverFlags) and client flags (kFsdCommandClientFlags).
struct FsdFlagsRequest {
  FsdControlRequest head;
  uint8_t reserved[4];
  uint32_t flags;
};
static_assert(sizeof(FsdFlagsRequest) == 16);
static_assert(offsetof(FsdFlagsRequest, flags) == 12);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_FSD_RECORDS_H_
