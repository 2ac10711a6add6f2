/*
 * Tells the shell and the system about drive letters, and checks and labels them.
 * BroadcastDriveChange is the common step: a shell change notice on the upper-case root, then a
 * device broadcast carrying the drive's bit. MountDisk and UmountDisk wrap it with logging, and
 * MountDisk also checks that the new root can be looked at. IsVeskVolume scans the mount table for
 * the letter's root. SetDriveLabel applies DriveLabel's text to the lower-case root, with bounded
 * retries.
 */
#include "client/volume/drive_announce.h"

#include <sys/stat.h>

#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/drive_mounts.h"
#include "platform/drive_shell.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "mount";
constexpr uint32_t kBroadcastTimeoutMs = 1000;
constexpr uint32_t kSecondArrivalTimeoutMs = 200;

// Builds the three-unit root in UTF-16; drive 2 gives u"C:\\", or u"c:\\" when `lower` is set.
std::u16string RootPath(int32_t drive, bool lower) {
  char16_t letter = static_cast<char16_t>(DriveLetter(drive));
  if (lower) letter = static_cast<char16_t>(letter - u'A' + u'a');
  return std::u16string{letter, u':', u'\\'};
}

// Only `text` is upper-cased, so `prefix` must already be upper case. For example, "fuse.x"
// matches "FUSE", and text shorter than the prefix never matches.
bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An empty root, meaning the drive has no path, counts as a failed look without calling stat.
bool LookAtRoot(const std::string& root) {
  struct stat st;
  return !root.empty() && ::stat(root.c_str(), &st) == 0;
}

}  // namespace

void BroadcastDriveChange(uint32_t event, int32_t drive) {
  if (!IsDriveIndex(drive)) return;
  // IsDriveIndex keeps the shift below 26; drive 3 gives mask 0x8.
  const uint32_t mask = 1u << drive;
  // Any event other than an arrival is notified as a removal.
  platform::GetShellNotifier().ChangeNotify(
      event == platform::kDeviceArrival ? platform::kShcneDriveAdd : platform::kShcneDriveRemoved,
      platform::kShcnfPathW, RootPath(drive, false), u"");
  platform::DriveShell& shell = platform::GetDriveShell();
  shell.BroadcastVolumeChange(event, mask, kBroadcastTimeoutMs);
  if (event == platform::kDeviceArrival) {
    shell.BroadcastVolumeChange(event, mask, kSecondArrivalTimeoutMs);
  }
}

int MountDisk(int32_t drive) {
  if (!IsDriveIndex(drive)) return 0;
  const std::string root = platform::DriveRootPath(DriveLetter(drive));
  platform::DebugOutput(kTag, "Mount %c: at %s", DriveLetter(drive), root.c_str());
  BroadcastDriveChange(platform::kDeviceArrival, drive);
  // The result of the look only decides the logging and the retry; MountDisk returns 0 either way.
  if (LookAtRoot(root)) return 0;
  platform::DebugOutput(kTag, "Can't open %c: first", DriveLetter(drive));
  platform::GetClock().SleepMs(kDriveRootRetryMs);
  if (!LookAtRoot(root)) platform::DebugOutput(kTag, "Can't open %c: second", DriveLetter(drive));
  return 0;
}

int UmountDisk(int32_t drive) {
  if (!IsDriveIndex(drive)) return 0;
  platform::DebugOutput(kTag, "Unmount %c:", DriveLetter(drive));
  BroadcastDriveChange(platform::kDeviceRemoveComplete, drive);
  platform::DebugOutput(kTag, "Unmounted %c:", DriveLetter(drive));
  return 0;
}

bool IsVeskVolume(int32_t drive) {
  if (!IsDriveIndex(drive)) return false;
  const std::string root = platform::DriveRootPath(DriveLetter(drive));
  if (root.empty()) return false;
  // The mount point must equal the root exactly; only the type and source prefixes ignore case.
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.mount_point == root && StartsWithIgnoringCase(entry.fs_type, "FUSE") &&
        StartsWithIgnoringCase(entry.source, "VESK")) {
      return true;
    }
  }
  return false;
}

std::u16string DriveLabel(const DriveContext& context) {
  // The personal bit wins over any group name.
  if ((context.GroupFlags & kGroupFlagPersonal) != 0) return kPersonalLabel;
  // substr cuts a longer name to 31 units; a shorter one is kept whole.
  return context.GroupName().substr(0, kLabelMaxUnits);
}

void SetDriveLabel(const DriveContext& context) {
  const int32_t drive = context.fs_params.drive_slot;
  const std::u16string root = RootPath(drive, true);
  const std::u16string label = DriveLabel(context);
  for (int attempt = 1; attempt <= kLabelTries; ++attempt) {
    const platform::LabelResult result = platform::GetDriveShell().SetVolumeLabel(root, label);
    if (result == platform::LabelResult::kOk) return;
    // A refusal ends the tries at once and goes straight to the log line.
    if (result == platform::LabelResult::kAccessDenied) break;
    // There is no pause after the last try, so seven failed tries wait six seconds in all.
    if (attempt < kLabelTries) platform::GetClock().SleepMs(kLabelRetryMs);
  }
  platform::DebugOutput(kTag, "the label of %c: was not set", DriveLetter(drive));
}

}  // namespace vesk::client
