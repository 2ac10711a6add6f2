// What follows a mount for the user: opening the new drive in the file
// manager, and offering the files of the drive's startup folders. Both run
// on their own thread, outside VolumeLock, so that neither the GUI listener
// nor a mount or unmount ever waits for the user.
//
// Startup files are offered only when the user opted in (off by default),
// and each file is opened only on the user's explicit yes.
#ifndef VESK_CLIENT_VOLUME_DRIVE_STARTUP_H_
#define VESK_CLIENT_VOLUME_DRIVE_STARTUP_H_

#include <cstdint>

namespace vesk::client {

// The startup folders at a drive's root, in the order they are offered.
inline constexpr const char16_t* kStartupFolders[] = {u"启动", u"澄岚自动运行"};
// How long the drive's root is waited for: polls, and the pause between them.
inline constexpr int kDriveRootPolls = 10;
inline constexpr uint32_t kDriveRootPollMs = 500;

// Waits (bounded) for the drive's root, then opens it.
void OpenDriveInExplorer(int32_t drive);
// With the user's opt-in: waits (bounded) for the drive's root, then for
// each file of each startup folder asks the user and opens it on yes. A
// folder that cannot be listed ends the offer.
void RunDriveStartupFiles(int32_t drive);

// Queues the two steps above for drive `drive` on the startup thread.
void PostDriveStartupWork(int32_t drive, bool open_explorer);
bool StartDriveStartupThread();
void StopDriveStartupThread();
void WaitDriveStartupIdle();

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVE_STARTUP_H_
