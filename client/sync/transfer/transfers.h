// The download and upload scheduler: two process-wide lists of diff inodes
// and three threads over them. The download thread asks for the missing
// blocks of up to kMaxActiveDownloads files at a time; the watchdog marks
// downloads that made no progress as stalled so that they start again; the
// upload thread sends the dirty blocks of accepted diff inodes to the
// server one block per turn, within the volume's quota.
//
// Locks: the download lock and the upload lock guard their lists only. No
// lock of the scheduler is held across a send, a wait, a tree lock or a
// node's spin lock: a step is chosen under the lock, done after it, and
// its outcome written back under the lock again.
//
// Time: every wait is on a condition variable and ends at a deadline of the
// injectable clock's 64-bit tick count (kNoTick for none), so tests move
// time with a fake clock.
#ifndef VESK_CLIENT_SYNC_TRANSFERS_H_
#define VESK_CLIENT_SYNC_TRANSFERS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/records.h"
#include "util/result_code.h"
#include "util/thread_annotations.h"
#include "util/vesk_util.h"

namespace vesk::client {

inline constexpr uint64_t kNoTick = UINT64_MAX;
inline constexpr int kMaxActiveDownloads = 17;
inline constexpr uint32_t kDownloadIdleMs = 60000;
inline constexpr uint32_t kWatchdogPeriodMs = 8000;
inline constexpr uint32_t kStallMs = 40000;
inline constexpr uint32_t kDownloadRetryMs = 3000;
inline constexpr uint32_t kUploadRetryMs = 7000;
inline constexpr uint32_t kBusyBackoffMs = 1000;
// Files larger than this outside the priority folder are not sent by the
// upload thread (the GUI program asks for their blocks).
inline constexpr uint64_t kUploadNowLimit = 3145728;
// Rate above which a download is marked fast, KiB per second.
inline constexpr uint64_t kFastRateKiBps = 223;

enum class DownloadState : int32_t { kQueued = 0, kDownloading = 1, kStalled = 2, kDone = 3 };

struct DownloadEntry {
  int32_t drive = 0;
  Guid guid{};
  uint64_t file_id = 0;
  uint32_t inode = 0;
  Guid master_guid{};
  uint64_t tick = kNoTick;  // last progress
  DownloadState state = DownloadState::kQueued;
  bool counted = false;   // started by the download thread: one of the active
  int32_t in_public = 0;  // the master lies under the priority folder
};

struct UploadEntry {
  int32_t drive = 0;
  Guid guid{};
  uint64_t file_id = 0;
  uint32_t inode = 0;
  uint64_t not_before = 0;  // a busy file waits until this tick
};

// What one upload turn came to.
enum class UploadTurn { kSentBlock, kFinished, kBusy, kFailed, kDropped };

class TransferScheduler {
 public:
  TransferScheduler() = default;
  ~TransferScheduler() { Stop(); }
  TransferScheduler(const TransferScheduler&) = delete;
  TransferScheduler& operator=(const TransferScheduler&) = delete;

  // Starts the download, upload and watchdog threads; false when one cannot
  // start (those started are stopped again).
  bool Start();
  // Stops the watchdog, the upload thread and the download thread, in this
  // order, and joins them. The lists stay.
  void Stop();
  bool stopping() const { return stop_.load(); }

  // Queueing (any thread).
  void AddDownload(int32_t drive, const core::InodeRecord& diff, DownloadState state);
  // Queues every unfinished download of the drive's Diff folder (a client
  // stopped in the middle of them), so they go on at once rather than at
  // the idle rescan. Called when the threads start and when a drive mounts.
  void QueueIncompleteDownloads(int32_t drive);
  void AddUpload(int32_t drive, const core::InodeRecord& diff);
  bool SetDownloadState(int32_t drive, const core::InodeRecord& diff, DownloadState state);
  void MarkDownloadProgress(uint64_t file_id);
  void WakeDownloads();
  void NoteDataArrived();

  // One walk of the download list, as the thread runs it (tests).
  void RunDownloadWalk();
  // One watchdog pass; true when an entry was marked stalled.
  bool RunWatchdogPass();
  // One upload turn on the head entry; what it came to (kDropped also for
  // an empty list).
  UploadTurn RunUploadTurn(std::vector<uint8_t>& buffer);

  // Snapshots (tests).
  std::vector<DownloadEntry> Downloads();
  std::vector<UploadEntry> Uploads();
  // No upload queued and none in the middle of a turn.
  bool UploadsIdle();
  int ActiveDownloads();
  // How many waits the watchdog began, each with its deadline set (tests
  // move the clock only while it waits).
  uint64_t watchdog_waits() const { return watchdog_waits_.load(); }

  // Read-ahead memory of PrefetchOnRead.
  struct ReadAhead {
    uint64_t file_id = 0;
    uint32_t last_block = 0;
  };
  Mutex& read_ahead_lock() RETURN_CAPABILITY(read_ahead_lock_) { return read_ahead_lock_; }
  ReadAhead& read_ahead() REQUIRES(read_ahead_lock_) { return read_ahead_; }

  // The rescan run after a minute without data (every mounted drive's Diff
  // folder by default); tests replace it.
  void SetIdleRescan(std::function<void()> rescan);

 private:
  void DownloadMain();
  void UploadMain();
  void WatchdogMain();
  // Waits until `flag` is set (and clears it), the stop flag is set or the
  // tick count reaches `deadline`. True when woken by the flag.
  bool WaitFor(Mutex& lock, std::condition_variable& cv, bool& flag, uint64_t deadline);
  // Waits `ms` of the clock unless stopped first.
  void Pause(uint32_t ms);
  int ActiveLocked() const REQUIRES(download_lock_);

  std::atomic<bool> stop_{false};
  // The wake flags are guarded by their locks too; WaitFor takes them by
  // reference, which the analysis cannot follow, so they go unmarked.
  Mutex download_lock_;
  std::condition_variable download_cv_;
  bool download_wake_ = false;
  std::list<DownloadEntry> downloads_ GUARDED_BY(download_lock_);

  Mutex upload_lock_;
  std::condition_variable upload_cv_;
  bool upload_wake_ = false;
  std::list<UploadEntry> uploads_ GUARDED_BY(upload_lock_);
  bool upload_in_flight_ GUARDED_BY(upload_lock_) = false;
  Guid in_flight_guid_ GUARDED_BY(upload_lock_){};

  Mutex watchdog_lock_;
  std::condition_variable watchdog_cv_;
  bool watchdog_wake_ = false;
  std::atomic<uint64_t> watchdog_waits_{0};

  std::mutex pause_lock_;
  std::condition_variable pause_cv_;

  std::atomic<uint64_t> last_data_tick_{0};
  Mutex rescan_lock_;
  std::function<void()> idle_rescan_ GUARDED_BY(rescan_lock_);

  Mutex read_ahead_lock_;
  ReadAhead read_ahead_ GUARDED_BY(read_ahead_lock_);

  // While either list holds an entry (or an upload is under way) transfers
  // run, and the machine is kept from sleeping (platform/power.h). Each flag
  // is written under its list's lock.
  void NoteTransfersRunning();
  std::atomic<bool> downloads_queued_{false};
  std::atomic<bool> uploads_queued_{false};
  Mutex power_lock_;
  bool told_running_ GUARDED_BY(power_lock_) = false;

  std::thread download_thread_;
  std::thread upload_thread_;
  std::thread watchdog_thread_;
};

// The process-wide scheduler.
TransferScheduler& ProcessTransfers();

// Starts the diff queue, then the scheduler's threads; StopTransferThreads
// stops them in the reverse order.
bool StartTransferThreads();
void StopTransferThreads();

// Hooks of the rest of the client.
void QueueTransfer(int32_t drive, const core::InodeRecord* diff, bool download);
bool ShouldTransferNow(int32_t drive, uint32_t master_inode);
// The read path: blocks `blocks` of master `master` are not local.
// kVeskError (the read waits for the data) or the failure to load.
[[nodiscard]] ResultCode PrefetchOnRead(int32_t drive, const core::InodeRecord* master,
                                        uint32_t count, const uint32_t* blocks,
                                        const uint32_t* entries);

// Asks for the missing blocks first_block..last_block of diff inode `inode`.
// kVeskOk when every request went out (or none was needed).
[[nodiscard]] ResultCode AsyncDataDownloadP2p(int32_t drive, uint32_t inode, uint32_t first_block,
                                              uint32_t last_block, int32_t priority,
                                              int32_t in_public);

// Marks on the master's node (uploading, downloading, fast); refresh tells
// the shell when a mark changed.
void SetMasterNodeMark(int32_t drive, const core::InodeRecord& diff, uint16_t marks, bool clear,
                       bool refresh);
void UpdateTransferRate(int32_t drive, const core::InodeRecord& diff, uint64_t bytes);
// 1 when the master lies under the drive's priority folder.
int32_t IsUnderPriority(int32_t drive, uint32_t master_inode);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_TRANSFERS_H_
