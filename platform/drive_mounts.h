// Where the client's drives appear on this system, and which mounts are
// there. Drive letter X is mounted at $VESK_DRIVE_ROOT/X (default
// ~/VeskDrives/X); the kernel's mount table (/proc/self/mountinfo) tells
// which of those folders carry a volume and of what kind.
#ifndef VESK_PLATFORM_DRIVE_MOUNTS_H_
#define VESK_PLATFORM_DRIVE_MOUNTS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// The folder drive `letter` ('A' to 'Z') is mounted at; empty when neither
// $VESK_DRIVE_ROOT nor $HOME is set.
std::string DriveRootPath(char letter);

struct MountEntry {
  std::string mount_point;  // escapes ("\040") decoded
  std::string fs_type;      // "fuse", "fuse.name", "ext4", ...
  std::string source;
  std::string device;  // "major:minor" of the mount's device
};

// The entries of a mountinfo text. Lines that do not have the kernel's form
// are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The current mount table. Tests replace the source (an empty function
// restores /proc/self/mountinfo).
std::vector<MountEntry> ReadMountTable();
void SetMountInfoSource(std::function<std::string()> source);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DRIVE_MOUNTS_H_
