// The kernel's side of a FUSE mount: its connection, and the abort that
// ends every request waiting on it.
//
// A client that dies while one of its own threads waits on its own drive
// (a request that one of its handler threads had taken up) cannot finish
// dying: that wait is not interruptible, and the connection stays open for
// as long as the dying process holds it. Aborting the connection answers
// the wait.
#ifndef VESK_DRIVER_FUSE_CONNECTION_H_
#define VESK_DRIVER_FUSE_CONNECTION_H_

#include <string>
#include <vector>

#include "platform/drive_mounts.h"

namespace vesk::driver {

// The kernel's own mount table, retired mounts included (not the one tests
// may put in place of it: what is read from it goes to the kernel).
std::vector<platform::MountEntry> KernelMountTable();

// The number of the FUSE connection mounted at `mount_point` (the minor
// device number in the mount table; the topmost mount there), 0 when none.
unsigned long FuseConnectionOf(const std::string& mount_point);

// The connection number of a FUSE mount's device ("major:minor"); 0 for a
// malformed one.
unsigned long ConnectionOfDevice(const std::string& device);

// Writes to the connection's abort file in fuse's control file system, so
// that every request on it fails at once. Where that file system is not
// mounted it is mounted for the moment in a private temporary folder.
// True once written.
bool AbortFuseConnection(unsigned long connection);

}  // namespace vesk::driver

#endif  // VESK_DRIVER_FUSE_CONNECTION_H_
