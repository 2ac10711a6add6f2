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
  int id = 0;          // the mount's own number, and that of the mount it sits on
  int parent = 0;
};

// The entries of a mountinfo text. Lines that do not have the kernel's form
// are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The current mount table, without the mounts this process retired. Tests
// replace the source (an empty function restores /proc/self/mountinfo).
std::vector<MountEntry> ReadMountTable();
void SetMountInfoSource(std::function<std::string()> source);

// A dead mount (its connection ended) that stays over its folder only so
// that the folder never shows up empty before the next mount takes its
// place: it carries no volume, and ReadMountTable leaves it out. By device
// ("major:minor"), which no other mount has while it exists.
void RetireMount(const std::string& device);
void ForgetRetiredMount(const std::string& device);
bool IsRetiredMount(const std::string& device);

// The entry at `mount_point` that nothing is mounted over, from `entries`;
// null when none is there.
const MountEntry* TopmostAt(const std::vector<MountEntry>& entries, const std::string& mount_point);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DRIVE_MOUNTS_H_
