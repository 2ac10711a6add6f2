/*
 * Keeps per drive a mount generation, a pending mark and the generation seen at the last post.
 * PostUnmountVolume records the generation and queues at most one run on the unmount worker.
 * RunPostedUnmount takes VolumeLock, clears the mark, and unmounts forced only if no mount
 * completed after the recorded post.
 */
#include "client/volume/posted_unmount.h"

#include <atomic>
#include <mutex>

#include "client/common/result_log.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"
#include "client/volume/volume_unmount.h"
#include "client/volume/volume_worker.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

// Atomic so MountGeneration can be read without any lock. Only NoteMountCompleted increments it.
std::atomic<uint64_t> g_generations[kDriveCount];

struct PendingUnmounts {
  std::mutex mu;
  bool pending[kDriveCount] = {};         // guarded by mu
  uint64_t generation[kDriveCount] = {};  // when last posted; guarded by mu
};

PendingUnmounts& Pending() {
  // Allocated once and never freed, so it stays usable during static destruction.
  static PendingUnmounts* pending = new PendingUnmounts();
  return *pending;
}

VolumeWorker& Worker() {
  static VolumeWorker* worker = new VolumeWorker("unmount");  // never destroyed
  return *worker;
}

void RunPostedUnmount(int32_t drive) {
  // The lock first: no mount can complete between the generation test and
  // the unmount.
  std::lock_guard<std::recursive_mutex> lock(VolumeLock());
  uint64_t posted_at;
  {
    std::lock_guard<std::mutex> guard(Pending().mu);
    // Cleared before the test, so a post made from here on queues a fresh run.
    Pending().pending[drive] = false;
    posted_at = Pending().generation[drive];
  }
  // Posted at generation 3 and remounted to 4, the run is dropped.
  if (MountGeneration(drive) != posted_at) {
    platform::DebugOutput("unmount", "%c: mounted again since the unmount was asked; kept",
                          DriveLetter(drive));
    return;
  }
  LogIfFailed(UnmountVolume(drive, true, false), "posted unmount");
}

}  // namespace

uint64_t MountGeneration(int32_t drive) {
  return IsDriveIndex(drive) ? g_generations[drive].load(std::memory_order_acquire) : 0;
}

void NoteMountCompleted(int32_t drive) {
  if (IsDriveIndex(drive)) g_generations[drive].fetch_add(1, std::memory_order_acq_rel);
}

void PostUnmountVolume(int32_t drive) {
  if (!IsDriveIndex(drive)) return;
  PendingUnmounts& pending = Pending();
  {
    std::lock_guard<std::mutex> guard(pending.mu);
    // The generation is refreshed even when a run is already pending. Posted at 3, remounted to 4,
    // then posted again: the queued run reads 4, matches, and unmounts.
    pending.generation[drive] = MountGeneration(drive);
    if (pending.pending[drive]) return;
    pending.pending[drive] = true;
  }
  // When the worker refuses the task, the mark is cleared so a later post can try again.
  if (!Worker().Post([drive] { RunPostedUnmount(drive); })) {
    std::lock_guard<std::mutex> guard(pending.mu);
    pending.pending[drive] = false;
    platform::DebugOutput("unmount", "%c: no unmount thread; unmount not posted",
                          DriveLetter(drive));
  }
}

bool StartPostedUnmounts() { return Worker().Start(); }

void StopPostedUnmounts() {
  Worker().Stop();
  std::lock_guard<std::mutex> guard(Pending().mu);
  // Queued runs die with the worker. Without clearing the marks, every later post would return
  // early.
  for (bool& p : Pending().pending) p = false;
}

void WaitPostedUnmountsIdle() { Worker().WaitIdle(); }

}  // namespace vesk::client
