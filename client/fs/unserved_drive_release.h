// The release of a drive letter the driver still presents although no volume
// is published on it. Requests for such a letter fail at once; the release
// runs later on a worker thread of its own, never on the request's thread
// (a request must not wait for the driver it answers).
//
// Invariants: at most one release per drive is pending at a time; a release
// runs under VolumeLock and only while the slot is still unpublished, so it
// never undoes a mount that finished meanwhile.
#ifndef VESK_CLIENT_FS_UNSERVED_DRIVE_RELEASE_H_
#define VESK_CLIENT_FS_UNSERVED_DRIVE_RELEASE_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "client/volume/drive_index.h"

namespace vesk::client {

// Has the letter of `drive` released: a forced unmount, posted to the
// unmount thread.
void ReleaseUnservedDrive(int32_t drive);

class UnservedDriveReleaser {
 public:
  using ReleaseFn = std::function<void(int32_t drive)>;

  explicit UnservedDriveReleaser(ReleaseFn release = ReleaseUnservedDrive);
  // Stop.
  ~UnservedDriveReleaser();
  UnservedDriveReleaser(const UnservedDriveReleaser&) = delete;
  UnservedDriveReleaser& operator=(const UnservedDriveReleaser&) = delete;

  // Queues a release of `drive` unless one is pending. True when queued.
  bool Post(int32_t drive);
  bool pending(int32_t drive) const;
  // Ends the worker after the release it runs; releases still queued are
  // dropped. Joins the thread.
  void Stop();

 private:
  void Run();

  const ReleaseFn release_;
  std::array<std::atomic<bool>, kDriveCount> pending_{};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<int32_t> queue_;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::thread worker_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_UNSERVED_DRIVE_RELEASE_H_
