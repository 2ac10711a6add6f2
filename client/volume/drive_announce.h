// How the rest of the system hears of a drive: the arrival and removal
// announcements, the check for a letter that still carries one of this
// system's volumes, and the volume label.
#ifndef VESK_CLIENT_VOLUME_DRIVE_ANNOUNCE_H_
#define VESK_CLIENT_VOLUME_DRIVE_ANNOUNCE_H_

#include <cstdint>
#include <string>

namespace vesk::client {

struct DriveContext;

// The label of a personal space; other volumes take their group name.
inline constexpr char16_t kPersonalLabel[] = u"澄岚个人空间";
inline constexpr size_t kLabelMaxUnits = 31;
// Label tries, one second apart.
inline constexpr int kLabelTries = 7;
inline constexpr uint32_t kLabelRetryMs = 1000;
// Pause before the second look at a new drive's root.
inline constexpr uint32_t kDriveRootRetryMs = 2000;

// The shell's change notice and the device broadcast for drive `drive`
// (platform::kDeviceArrival or kDeviceRemoveComplete); an arrival is
// broadcast twice, the second time with a short time-out.
void BroadcastDriveChange(uint32_t event, int32_t drive);

// Announces the arrival of drive `drive` and looks at its root, once more
// after kDriveRootRetryMs when the first look fails. Always 0: a root that
// does not answer yet is only logged.
int MountDisk(int32_t drive);
// Announces the removal of drive `drive`. Always 0.
int UmountDisk(int32_t drive);

// True when the letter of `drive` carries a volume of this system: a FUSE
// mount at the drive's root whose source starts with "VESK" (any case). A
// letter whose mount cannot be read is not one.
bool IsVeskVolume(int32_t drive);

// The volume label of the context's drive.
std::u16string DriveLabel(const DriveContext& context);
// Sets it, trying up to kLabelTries times and stopping at once when the
// volume refuses labels. A label that cannot be set is only logged.
void SetDriveLabel(const DriveContext& context);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVE_ANNOUNCE_H_
