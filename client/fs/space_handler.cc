// CHECK_SPACE: asked before a write that may grow a file, whether the
// containers, and the disk that holds them, have room for it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "client/fs/fsd_handlers.h"
#include "client/volume/client_state.h"
#include "client/volume/drive_index.h"
#include "core/vesk_core.h"
#include "platform/disk_space.h"

namespace vesk::client {
namespace {

constexpr uint64_t kBlockBytes = static_cast<uint64_t>(kClientBlockSize);
// Disk space kept free for everything else on the disk.
constexpr uint64_t kDiskReserve = 10ull << 20;

// The disk's free bytes, asked at most once per request; 0 when it cannot
// be asked.
class DiskFreeBytes {
 public:
  explicit DiskFreeBytes(const DriveContext& context) : context_(context) {}
  uint64_t Get() {
    if (!asked_) {
      asked_ = true;
      const char16_t* folder = context_.fs_params.container_folder;
      const size_t units = std::char_traits<char16_t>::length(folder);
      if (platform::FreeBytesForCaller(std::u16string_view(folder, units), &bytes_) != kVeskOk) {
        bytes_ = 0;
      }
    }
    return bytes_;
  }

 private:
  const DriveContext& context_;
  bool asked_ = false;
  uint64_t bytes_ = 0;
};

// True when `need` bytes do not fit on the disk beside its reserve.
bool NoRoomOnDisk(uint64_t need, DiskFreeBytes& disk) {
  const uint64_t free_bytes = disk.Get();
  return free_bytes <= kDiskReserve || need >= free_bytes - kDiskReserve;
}

bool IsFull(const FsdCall& call, const core::InodeRecord& record, uint64_t offset, int32_t length,
            uint32_t free_main, uint32_t free_diff) {
  constexpr uint64_t kMaxEnd = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (length < 0 || offset > kMaxEnd) return true;
  const uint64_t end = offset + static_cast<uint64_t>(length);  // < 2^64: offset < 2^63
  if (end > kMaxEnd) return true;
  const uint64_t blocks = (end + kBlockBytes - 1) / kBlockBytes;
  const uint64_t allocated = record.address_count;
  DiskFreeBytes disk(*call.context);
  if (blocks > allocated && blocks - allocated > free_main) {
    const uint64_t need = (blocks - allocated - free_main) * kBlockBytes;
    if (NoRoomOnDisk(need, disk)) return true;
  }
  const uint64_t whole = std::max(blocks, allocated);
  if (whole > free_diff && NoRoomOnDisk(whole * kBlockBytes, disk)) return true;
  return false;
}

}  // namespace

ResultCode kuCheckSpace(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(28);
  const uint64_t offset = call.request.Get<uint64_t>(32);
  const int32_t length = call.request.Get<int32_t>(40);
  uint32_t free_main = 0;
  uint32_t free_diff = 0;
  if (veskGetFreeDataBlkNumInDataContainer(call.drive, 0, &free_main, &free_diff) != kVeskOk) {
    free_main = free_diff = 0;
  }
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  const bool full = IsFull(call, *loaded.RecordOrBadInput(), offset, length, free_main, free_diff);
  call.reply.Put<uint8_t>(24, full ? 1 : 0);
  call.status = kNtSuccess;
  return kVeskOk;
}

}  // namespace vesk::client
