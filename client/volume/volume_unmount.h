// Unmount: the one path by which a drive stops being a drive. Every caller
// (the unmount command, a mount that finds its slot in use or fails, the
// shutdown, the end of the session, the shell's close command, the driver's
// request threads through PostUnmountVolume) ends in UnmountVolume, which
// runs under VolumeLock.
//
// Teardown order, and why it is safe: the driver releases the letter, so no
// new driver request names the volume; GroupID goes to 0, so no lookup finds
// it; the request gate is closed and drained, so no thread still works on
// its trees or containers (every such thread holds a gate pass); the command
// queue stops; the busy lock is taken, so no tree refresh is inside it; only
// then are the trees freed and the containers closed.
#ifndef VESK_CLIENT_VOLUME_VOLUME_UNMOUNT_H_
#define VESK_CLIENT_VOLUME_VOLUME_UNMOUNT_H_

#include <cstdint>

#include "util/result_code.h"

namespace vesk::client {

struct DriveContext;

// The fields of the unmount command that are read.
struct UnmountArgs {
  int32_t drive_no = 0;  // kAllDrivesFrom or more: all drives
  bool force = false;
  bool wipe = false;  // delete the container files
  bool exit_app = false;
};

// The unmount command: all drives (forced, never wiped; then the client
// ends when asked), or one mounted drive as the command says. Nothing for a
// drive that is not mounted.
void OnCmdUnmount(const UnmountArgs& args);

// Releases the drive's letter and tears the volume down. Without `force`, a
// release the driver refuses (kVeskDeny) or that cannot be delivered
// (kVeskError) leaves everything as it was. A slot without a volume whose
// letter still carries one of this system's volumes only has its letter
// released. kVeskItemNotExisted when there is nothing to unmount.
// Never call it from a thread that holds a gate pass of the drive: the
// teardown would wait for that pass (use PostUnmountVolume).
[[nodiscard]] ResultCode UnmountVolume(int32_t drive, bool force, bool wipe);

// Every mounted drive, in drive order, as UnmountVolume does; Explorer
// windows are closed first unless the session ends.
[[nodiscard]] ResultCode UnmountAllVolumes(bool force, bool wipe, bool session_end);

// At start-up: releases (forced) and announces the removal of every letter
// that still carries one of this system's volumes. No context is touched.
void UnmountStaleVolumes();

// Asks the windows that show the drive to close; 1 when one was asked.
// There are no such windows here: always 0.
int CloseDriveExplorerWindows(int32_t drive);

// The local teardown of a volume whose letter is released (or was never
// given): closes and drains the gate, stops the queue, then under the busy
// lock frees both trees and closes the containers (deleting their files
// with `wipe`), and empties the context. Caller holds VolumeLock.
void TeardownVolume(DriveContext* context, bool wipe);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_VOLUME_UNMOUNT_H_
