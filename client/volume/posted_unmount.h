// Unmounts asked for by threads that may not run one themselves (a driver
// request that finds its drive cannot be served holds a gate pass of that
// drive). Each runs later on the unmount thread, forced and without wipe.
//
// Invariants: at most one posted unmount per drive is pending; a posted
// unmount is dropped when a mount of its drive completed after it was
// posted (the mount generation moved on), so it never takes down a volume
// that was mounted afresh in the meantime.
#ifndef VESK_CLIENT_VOLUME_POSTED_UNMOUNT_H_
#define VESK_CLIENT_VOLUME_POSTED_UNMOUNT_H_

#include <cstdint>

namespace vesk::client {

// Counts the completed mounts of a drive; the mount moves it on under
// VolumeLock once the drive is mounted.
uint64_t MountGeneration(int32_t drive);
void NoteMountCompleted(int32_t drive);

// Queues an unmount of `drive` (force 1, wipe 0) for the unmount thread.
// Nothing when one is already pending, outside 0 to 25, or while the
// thread is stopped.
void PostUnmountVolume(int32_t drive);

// The unmount thread: started with the volumes, stopped before the final
// unmount of all drives (a running unmount finishes, pending ones are
// dropped: the shutdown unmounts everything anyway).
bool StartPostedUnmounts();
void StopPostedUnmounts();
// Waits until no posted unmount is pending or running.
void WaitPostedUnmountsIdle();

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_POSTED_UNMOUNT_H_
