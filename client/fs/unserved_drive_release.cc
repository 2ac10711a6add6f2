/*
 * Releases drive letters on one worker thread. Post marks the drive in its atomic pending flag and
 * queues it. Run takes drives one at a time and, under VolumeLock and a crash guard, calls the
 * release function only while the drive's GroupID is still zero. Stop sets stop_ and joins the
 * worker, which clears the flags of the drives it drops.
 */
#include "client/fs/unserved_drive_release.h"

#include <utility>

#include "client/volume/posted_unmount.h"
#include "client/volume/volume_table.h"
#include "platform/crash_guard.h"

namespace vesk::client {

void ReleaseUnservedDrive(int32_t drive) { PostUnmountVolume(drive); }

UnservedDriveReleaser::UnservedDriveReleaser(ReleaseFn release) : release_(std::move(release)) {
  worker_ = std::thread([this] { Run(); });
}

UnservedDriveReleaser::~UnservedDriveReleaser() { Stop(); }

bool UnservedDriveReleaser::Post(int32_t drive) {
  if (!IsDriveIndex(drive)) return false;
  // exchange tests and sets the flag in one step, so a second Post for the same drive is refused
  // until the first is finished.
  if (pending_[drive].exchange(true)) return false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!stop_) {
      queue_.push_back(drive);
      wake_.notify_one();
      return true;
    }
  }
  // Stopped: the mark is undone so that pending() does not report a drive that was never queued.
  pending_[drive].store(false);
  return false;
}

bool UnservedDriveReleaser::pending(int32_t drive) const {
  return IsDriveIndex(drive) && pending_[drive].load();
}

void UnservedDriveReleaser::Stop() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void UnservedDriveReleaser::Run() {
  for (;;) {
    int32_t drive;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) {
        for (int32_t dropped : queue_) pending_[dropped].store(false);
        queue_.clear();
        return;
      }
      drive = queue_.front();
      queue_.pop_front();
    }
    platform::GuardedCallWithoutDump(0, [&] {
      std::lock_guard<std::recursive_mutex> volume(VolumeLock());
      DriveContext* context = GetDriveContext(drive);
      if (context != nullptr && context->GroupID.load(std::memory_order_acquire) == 0) {
        release_(drive);
      }
      return 0;
    });
    // The flag is cleared only after the release has run, so a Post during the release is refused.
    pending_[drive].store(false);
  }
}

}  // namespace vesk::client
