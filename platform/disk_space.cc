/*
 * Gives the free bytes of a folder's file system, either through statvfs or through a probe that
 * tests install. The probe pointer is atomic, so it can be swapped while other threads read it.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <atomic>
#include <string>

#include "platform/text.h"

namespace vesk::platform {
namespace {

[[nodiscard]] ResultCode StatvfsProbe(std::u16string_view folder, uint64_t* free_bytes) {
  // An empty folder is refused before any conversion is done.
  if (folder.empty()) return kVeskError;
  const std::string path = Utf16ToUtf8(folder);
  struct statvfs info {};
  // f_bavail times f_frsize is computed in 128 bits and clamped to UINT64_MAX, so a very large
  // file system cannot wrap around.
  if (::statvfs(path.c_str(), &info) != 0) return kVeskError;
  // f_bavail counts the blocks an unprivileged caller may use.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(info.f_bavail) * static_cast<unsigned __int128>(info.f_frsize);
  *free_bytes = bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
  return kVeskOk;
}

// Null means statvfs is used.
std::atomic<DiskSpaceProbe> g_probe{nullptr};

}  // namespace

ResultCode FreeBytesForCaller(std::u16string_view folder, uint64_t* free_bytes) {
  // This acquire load pairs with the release store in SetDiskSpaceProbe.
  DiskSpaceProbe probe = g_probe.load(std::memory_order_acquire);
  return (probe != nullptr ? probe : StatvfsProbe)(folder, free_bytes);
}

void SetDiskSpaceProbe(DiskSpaceProbe probe) { g_probe.store(probe, std::memory_order_release); }

}  // namespace vesk::platform
