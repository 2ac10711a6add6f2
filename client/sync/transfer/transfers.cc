/*
 * Runs the process-wide transfer scheduler: a download thread, an upload thread and a watchdog
 * thread share two lists under their own locks. AddDownload and QueueIncompleteDownloads append
 * download entries; the download walk drops dead or complete ones and starts queued ones, up to
 * kMaxActiveDownloads at a time, by asking peers for the missing block runs. The watchdog marks
 * downloads stalled when no progress was seen for kStallMs, and the walk then drops their requests
 * and queues them again at the tail. The upload thread sends one dirty block per turn, putting the
 * same file back at the head until none is left. Every list change ends in NoteTransfersRunning,
 * which reports the running state to the power layer.
 */
#include "client/sync/transfer/transfers.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/channel/gui_reports.h"
#include "client/channel/node_reports.h"
#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_queue.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/transfer/ad_chain.h"
#include "client/sync/transfer/peer_messages.h"
#include "client/sync/transfer/post_data_write.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/power.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

// Longest real-time slice of a wait: the clock is read again after it, so
// a test's clock that jumps ends the wait.
constexpr std::chrono::milliseconds kWaitSlice{20};
// Master node marks under which an upload turn does not read a block and backs off with kBusy.
constexpr uint16_t kBusyMarks = kMcbDeleting | kMcbResizing | kMcbWriting;
// The Priority of the requests a read makes.
constexpr int32_t kPriorityRequest = 2;

// Milliseconds on the platform clock, which tests replace with one that moves only when told;
// Pause and every deadline here use this count.
uint64_t Now() { return platform::GetClock().TickCount64(); }

// A drive counts as mounted only when its index is valid, it has a context and its GroupID is not
// zero.
bool Mounted(int32_t drive) {
  if (!IsDriveIndex(drive)) return false;
  DriveContext* context = GetDriveContext(drive);
  return context != nullptr && context->GroupID.load() != 0;
}

// The master's node of diff inode `diff`, when it is still that master's.
Mcb* FindMasterNode(int32_t drive, const core::InodeRecord& diff) {
  // An inode number can be reused by another file, so the master is accepted only when its guid
  // still matches the one the diff recorded.
  Mcb* node = McbOfInode(drive, kMainContainer, diff.master_inode);
  if (node == nullptr || node->detached()) return nullptr;
  return std::memcmp(node->record->guid, diff.master_guid, sizeof(diff.master_guid)) == 0 ? node
                                                                                          : nullptr;
}

// Finds the master by inode number alone, with no guid check, unlike SetMasterNodeMark.
void ChangeMasterMark(int32_t drive, uint32_t master_inode, uint16_t marks, bool clear) {
  HeldNode node(drive, kMainContainer, [&]() -> Mcb* {
    Mcb* found = McbOfInode(drive, kMainContainer, master_inode);
    return found != nullptr && !found->detached() ? found : nullptr;
  });
  if (node.get() == nullptr) return;
  // fetch_and and fetch_or return the old marks; the new ones are derived from them, so the shell
  // is refreshed only on a real change. Setting kMcbUploading when it is already set gives before
  // == after and no refresh.
  const uint16_t before = clear ? node.get()->state_flags.fetch_and(static_cast<uint16_t>(~marks))
                                : node.get()->state_flags.fetch_or(marks);
  const uint16_t after =
      clear ? static_cast<uint16_t>(before & ~marks) : static_cast<uint16_t>(before | marks);
  if (before != after) NotifyShellRefresh(drive, node.get());
}

// The default idle rescan, used when no rescan function was set.
void RescanMountedDrives() {
  for (int32_t drive = 0; drive < kDriveCount; ++drive) {
    if (Mounted(drive)) RescanDiffFolder(drive);
  }
}

// Asks again for the blocks of a read: from the first missing one to the
// end with priority, then those before it.
void ScheduleFileDownload(int32_t drive, const core::InodeRecord& diff, uint32_t first_missing,
                          int32_t in_public) {
  // A read takes its file over: an existing entry is set downloading, otherwise one is added
  // already downloading.
  TransferScheduler& transfers = ProcessTransfers();
  if (!transfers.SetDownloadState(drive, diff, DownloadState::kDownloading)) {
    transfers.AddDownload(drive, diff, DownloadState::kDownloading);
  }
  // All outstanding requests for the file are dropped first, so the new order below replaces the
  // old one.
  LogIfFailed(
      SendPeerRemoveRequest(drive, static_cast<int64_t>(diff.file_id), GuidOf(diff.guid), 0, 0, 0),
      "drop the requests before a read's download");
  // With first_missing 5, blocks 5 to the end are asked for at priority 2, then blocks 0 to 4 at
  // priority 0.
  LogIfFailed(AsyncDataDownloadP2p(drive, diff.inode_number, first_missing, 0x7FFFFFFF,
                                   kPriorityRequest, in_public),
              "ask for the blocks of a read");
  // With first_missing 0 there is nothing before it, and first_missing - 1 would wrap to the
  // largest uint32_t.
  if (first_missing > 0) {
    LogIfFailed(AsyncDataDownloadP2p(drive, diff.inode_number, 0, first_missing - 1, 0, in_public),
                "ask for the blocks before a read");
  }
}

// One block of an upload: the first dirty block is read under the node's
// spin lock and sent after it. kFinished when no dirty block is left.
UploadTurn DataBlkUpload(int32_t drive, core::InodeRecord* diff, std::vector<uint8_t>& buffer,
                         const std::atomic<bool>& stop) {
  // Pass 0 finds the first dirty block, reads it under the spin lock, sends it unlocked and marks
  // it sent; pass 1 only checks whether a dirty block remains. So a turn sends at most one block,
  // and a file whose last block went out finishes in that same turn.
  DriveContext* context = GetDriveContext(drive);
  HeldNode node(drive, kDiffContainer, [&]() -> Mcb* {
    Mcb* found = McbOfInode(drive, kDiffContainer, diff->inode_number);
    return found != nullptr && !found->detached() ? found : nullptr;
  });
  if (context == nullptr || node.get() == nullptr) return UploadTurn::kDropped;
  // Marked uploading before any block goes, so the shell shows it for the whole upload.
  SetMasterNodeMark(drive, *diff, kMcbUploading, false, true);
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint64_t file_id = diff->file_id;
  for (int pass = 0; pass < 2; ++pass) {
    node.Lock("DataBlkUpload", __LINE__);
    AdStep dirty;
    WalkAdChain(drive, kDiffContainer, *diff, [&](const AdStep& s) {
      if ((s.at.flags & core::kAdDirty) == 0) return true;
      dirty = s;
      return false;
    });
    // No dirty block left: the data-to-send flag is cleared while the spin lock is still held, and
    // the tests read it under that lock too.
    if (dirty.entry == 0) {
      diff->flag_word &= ~kFlagDataToSend;
      node.Unlock();
      LogIfFailed(QueueSetVeskFlagsCmd(drive, kDiffContainer, diff, 1, 1, 1),
                  "queue the flags of an uploaded diff");
      SetMasterNodeMark(drive, *diff, kMcbUploading, true, true);
      return UploadTurn::kFinished;
    }
    if (pass == 1) {
      node.Unlock();
      return UploadTurn::kSentBlock;
    }
    // Checked only on pass 0, before any read; a deleting, resizing or writing master sends the
    // entry to the back with a backoff.
    if ((node.get()->state_flags.load() & kBusyMarks) != 0) {
      node.Unlock();
      return UploadTurn::kBusy;
    }
    // The length is clipped at the file size: with size 2.5 blocks, block 2 gives offset 2 blocks
    // and length 0.5 block. A block at or past the end gives length 0, sends nothing and is still
    // marked sent below.
    const uint64_t offset = uint64_t{dirty.at.block_number} * kTransferBlockSize;
    const uint64_t size = diff->size;
    const uint64_t length = offset < size ? std::min(kTransferBlockSize, size - offset) : 0;
    ResultCode rc = kVeskOk;
    if (length > 0) {
      // The read length is rounded up to whole 512-byte units: a length of 1000 reads 1024.
      rc = veskReadBlockByAdBlockNo(slot, kDiffContainer, dirty.entry,
                                    static_cast<uint32_t>((length + 511) / 512 * 512),
                                    buffer.data(), context->cipher, 1);
    }
    // The guid is copied while the lock is held, because the record may change once it is
    // released.
    const Guid guid = GuidOf(diff->guid);
    node.Unlock();
    if (rc != kVeskOk) return UploadTurn::kFailed;
    if (length > 0) {
      PeerPostDataArgsOut out;
      out.drive = drive;
      out.file_id = static_cast<int64_t>(file_id);
      out.guid = guid;
      out.peer_id = kUploadPeerId;
      out.to_server = 1;
      out.offset = offset;
      out.length = length;
      out.want_answer = true;
      out.data = buffer.data();
      out.to = kPathServer;
      if (PeerPostDataOut(out) != kVeskOk) return UploadTurn::kFailed;
    }
    // After a stop, or when the file id changed during the send, the block keeps its dirty mark
    // and goes again on a later turn.
    if (stop.load() || diff->file_id != file_id) return UploadTurn::kSentBlock;
    // Marked remote, with dirty and changed cleared, so the next walk of the chain finds the next
    // dirty block.
    LogIfFailed(veskChangeFileAdBlkFlags(slot, kDiffContainer, dirty.entry, core::kAdRemote,
                                         core::kAdDirty | core::kAdChanged),
                "mark a block as sent");
  }
  return UploadTurn::kSentBlock;
}

}  // namespace

// ---- Threads -------------------------------------------------------------------

bool TransferScheduler::WaitFor(Mutex& lock, std::condition_variable& cv, bool& flag,
                                uint64_t deadline) {
  // Waits in kWaitSlice pieces and reads the clock between them, so a jump of the test clock past
  // the deadline ends the wait. kNoTick waits only for the flag or a stop. The flag is consumed,
  // and the result tells whether it was set.
  std::unique_lock<std::mutex> guard(lock.native());
  while (!flag && !stop_.load()) {
    const uint64_t now = Now();
    if (deadline != kNoTick && now >= deadline) return false;
    cv.wait_for(guard, kWaitSlice);
  }
  const bool woke = flag;
  flag = false;
  return woke;
}

// Sleeps ms on the scheduler clock and ends early on stop, which Stop signals through pause_cv_.
void TransferScheduler::Pause(uint32_t ms) {
  const uint64_t deadline = Now() + ms;
  std::unique_lock<std::mutex> guard(pause_lock_);
  while (!stop_.load() && Now() < deadline) pause_cv_.wait_for(guard, kWaitSlice);
}

// Stop first, so threads left from an earlier start are joined before new ones are made.
bool TransferScheduler::Start() {
  Stop();
  stop_.store(false);
  // Counts as a data arrival now, so the first idle wait does not rescan at once.
  last_data_tick_.store(Now());
  try {
    download_thread_ = std::thread([this] { DownloadMain(); });
    upload_thread_ = std::thread([this] { UploadMain(); });
    watchdog_thread_ = std::thread([this] { WatchdogMain(); });
  } catch (const std::system_error&) {
    // Joins whichever threads did start; joinable() skips the ones that were never made.
    Stop();
    return false;
  }
  return true;
}

void TransferScheduler::Stop() {
  // stop_ is set before any notify, so each woken thread sees it on its next check.
  stop_.store(true);
  // Notifying under the waiter's mutex keeps the signal from falling between a waiter's stop_
  // check and its wait; the wait slice bounds any miss as well.
  auto poke = [](auto& m, std::condition_variable& cv) {
    std::lock_guard guard(m);
    cv.notify_all();
  };
  poke(pause_lock_, pause_cv_);
  poke(watchdog_lock_, watchdog_cv_);
  if (watchdog_thread_.joinable()) watchdog_thread_.join();
  poke(upload_lock_, upload_cv_);
  if (upload_thread_.joinable()) upload_thread_.join();
  poke(download_lock_, download_cv_);
  if (download_thread_.joinable()) download_thread_.join();
}

// A set function replaces the default rescan of mounted drives; the tests set a no-op.
void TransferScheduler::SetIdleRescan(std::function<void()> rescan) {
  MutexLock guard(rescan_lock_);
  idle_rescan_ = std::move(rescan);
}

// A wait that times out leads to a rescan only when no data has arrived for more than
// kDownloadIdleMs; a wake goes straight to the walk.
void TransferScheduler::DownloadMain() {
  while (!stop_.load()) {
    const bool woke =
        WaitFor(download_lock_, download_cv_, download_wake_, Now() + kDownloadIdleMs);
    if (stop_.load()) break;
    if (!woke) {
      // Data arrived recently: skip both the rescan and the walk.
      if (Now() - last_data_tick_.load() <= kDownloadIdleMs) continue;
      // The function is copied under the lock and called outside it, so rescan_lock_ is not held
      // while it runs.
      std::function<void()> rescan;
      {
        MutexLock guard(rescan_lock_);
        rescan = idle_rescan_;
      }
      if (rescan) {
        rescan();
      } else {
        RescanMountedDrives();
      }
    }
    RunDownloadWalk();
  }
}

void TransferScheduler::WatchdogMain() {
  while (!stop_.load()) {
    const uint64_t deadline = Now() + kWatchdogPeriodMs;
    // Counted before each wait, so a test can tell that the watchdog is waiting before it moves
    // the clock.
    watchdog_waits_.fetch_add(1);
    WaitFor(watchdog_lock_, watchdog_cv_, watchdog_wake_, deadline);
    if (stop_.load()) break;
    // A stall wakes the download thread, so its walk drops and queues the stalled entries without
    // waiting out its idle period.
    if (RunWatchdogPass()) WakeDownloads();
  }
}

// One buffer of kTransferBlockSize is reused by every turn of this thread.
void TransferScheduler::UploadMain() {
  std::vector<uint8_t> buffer(kTransferBlockSize);
  while (!stop_.load()) {
    uint64_t deadline = kNoTick;
    bool ready = false;
    {
      MutexLock guard(upload_lock_);
      const uint64_t now = Now();
      for (const UploadEntry& e : uploads_) {
        // Any ready entry is enough to run a turn; otherwise the wait lasts until the earliest
        // not_before, or until a wake when the list is empty (kNoTick).
        if (e.not_before <= now) {
          ready = true;
          break;
        }
        deadline = std::min(deadline, e.not_before);
      }
    }
    if (!ready) {
      WaitFor(upload_lock_, upload_cv_, upload_wake_, deadline);
      continue;
    }
    // One block per loop, so stop and new entries are checked between blocks.
    RunUploadTurn(buffer);
  }
}

// ---- Lists ---------------------------------------------------------------------

int TransferScheduler::ActiveLocked() const {
  // The caller holds download_lock_. An entry counts toward the limit only while it is both
  // counted and downloading; a failed start clears counted.
  int active = 0;
  for (const DownloadEntry& e : downloads_) {
    if (e.counted && e.state == DownloadState::kDownloading) ++active;
  }
  return active;
}

int TransferScheduler::ActiveDownloads() {
  MutexLock guard(download_lock_);
  return ActiveLocked();
}

// Copies under the lock, so callers can look through the list without holding it.
std::vector<DownloadEntry> TransferScheduler::Downloads() {
  MutexLock guard(download_lock_);
  return {downloads_.begin(), downloads_.end()};
}

std::vector<UploadEntry> TransferScheduler::Uploads() {
  MutexLock guard(upload_lock_);
  return {uploads_.begin(), uploads_.end()};
}

bool TransferScheduler::UploadsIdle() {
  MutexLock guard(upload_lock_);
  // A turn takes its entry off the list, so the one in flight is checked as well.
  return uploads_.empty() && !upload_in_flight_;
}

void TransferScheduler::WakeDownloads() {
  MutexLock guard(download_lock_);
  download_wake_ = true;
  download_cv_.notify_all();
}

// Pushes back the idle rescan of DownloadMain.
void TransferScheduler::NoteDataArrived() { last_data_tick_.store(Now()); }

void TransferScheduler::AddDownload(int32_t drive, const core::InodeRecord& diff,
                                    DownloadState state) {
  DownloadEntry e;
  e.drive = drive;
  e.guid = GuidOf(diff.guid);
  e.file_id = diff.file_id;
  e.inode = diff.inode_number;
  e.master_guid = GuidOf(diff.master_guid);
  e.state = state;
  // Computed before download_lock_ is taken, so the core call runs without it.
  e.in_public = IsUnderPriority(drive, diff.master_inode);
  {
    MutexLock guard(download_lock_);
    for (const DownloadEntry& known : downloads_) {
      // Guids are compared across all drives; a duplicate keeps the first entry and its state.
      if (SameGuid(known.guid, e.guid)) return;
    }
    // A download added as already running is timed from now; a queued one has no tick until it
    // starts.
    e.tick = state == DownloadState::kDownloading ? Now() : kNoTick;
    downloads_.push_back(e);
    downloads_queued_.store(true);
    // At the limit the thread is not woken, since the walk could start nothing.
    if (ActiveLocked() < kMaxActiveDownloads) {
      download_wake_ = true;
      download_cv_.notify_all();
    }
  }
  NoteTransfersRunning();
}

// The guid check in AddDownload makes repeated calls harmless: the tests queue twice and still see
// one entry.
void TransferScheduler::QueueIncompleteDownloads(int32_t drive) {
  ForEachIncompleteDiff(drive, [&](const core::InodeRecord& diff) {
    AddDownload(drive, diff, DownloadState::kQueued);
  });
}

bool TransferScheduler::SetDownloadState(int32_t drive, const core::InodeRecord& diff,
                                         DownloadState state) {
  MutexLock guard(download_lock_);
  for (DownloadEntry& e : downloads_) {
    if (e.drive != drive || !SameGuid(e.guid, diff.guid)) continue;
    // A stalled mark is kept, so the walk still drops the old requests; the entry is still
    // reported as found.
    if (e.state != DownloadState::kStalled) {
      // The tick restarts only on entering the downloading state, not when it is set again.
      if (state == DownloadState::kDownloading && e.state != state) e.tick = Now();
      e.state = state;
    }
    return true;
  }
  return false;
}

// Progress on one file also renews each downloading entry right behind it, up to the first entry
// in another state; the watchdog lets those behind a recently active one wait.
void TransferScheduler::MarkDownloadProgress(uint64_t file_id) {
  MutexLock guard(download_lock_);
  const uint64_t now = Now();
  auto it = std::find_if(downloads_.begin(), downloads_.end(),
                         [&](const DownloadEntry& e) { return e.file_id == file_id; });
  if (it == downloads_.end()) return;
  it->state = DownloadState::kDownloading;
  it->tick = now;
  for (++it; it != downloads_.end() && it->state == DownloadState::kDownloading; ++it) {
    it->tick = now;
  }
}

// The master is marked uploading outside upload_lock_, and the thread is woken afterwards under
// that lock again.
void TransferScheduler::AddUpload(int32_t drive, const core::InodeRecord& diff) {
  UploadEntry e;
  e.drive = drive;
  e.guid = GuidOf(diff.guid);
  e.file_id = diff.file_id;
  e.inode = diff.inode_number;
  {
    MutexLock guard(upload_lock_);
    // One upload per diff inode: a second would send a second set-flags.
    if (upload_in_flight_ && SameGuid(in_flight_guid_, e.guid)) return;
    for (const UploadEntry& known : uploads_) {
      if (SameGuid(known.guid, e.guid)) return;
    }
    uploads_.push_back(e);
    uploads_queued_.store(true);
  }
  NoteTransfersRunning();
  SetMasterNodeMark(drive, diff, kMcbUploading, false, true);
  MutexLock guard(upload_lock_);
  upload_wake_ = true;
  upload_cv_.notify_all();
}

// ---- Download walk -------------------------------------------------------------

void TransferScheduler::RunDownloadWalk() {
  // Each step scans from the head under the lock and takes at most one action, which is then
  // carried out unlocked; the step cap bounds the loop.
  enum class Kind { kNone, kStart, kStalled };
  struct Step {
    Kind kind = Kind::kNone;
    DownloadEntry entry;
  };
  for (int steps = 0; !stop_.load() && steps < 100000; ++steps) {
    Step step;
    bool erased = false;
    {
      MutexLock guard(download_lock_);
      for (auto it = downloads_.begin(); it != downloads_.end();) {
        DownloadEntry& e = *it;
        // The drive is checked before its inode is loaded.
        bool drop = !Mounted(e.drive);
        bool complete = false;
        if (!drop) {
          LoadedCoreInode diff(e.drive, kDiffContainer, e.inode);
          const core::InodeRecord* r = diff.get();
          // A missing record or a guid that no longer matches means the inode now belongs to
          // something else.
          drop = r == nullptr || !SameGuid(e.guid, r->guid) ||
                 (LoadSyncFlags(r) & (kSyncMarkedForDeletion | kSyncNotOnServer)) != 0;
          complete = !drop && (LoadSyncFlags(r) & kSyncDataComplete) != 0;
        }
        // Complete, done and dead entries leave the list here, and only here in this file.
        if (drop || complete || e.state == DownloadState::kDone) {
          it = downloads_.erase(it);
          erased = true;
          continue;
        }
        if (e.state == DownloadState::kDownloading) {
          ++it;
          continue;
        }
        // Queued and stalled entries each end the scan: when a stalled one is found, no queued
        // entry after it starts in that step.
        if (e.state == DownloadState::kStalled) {
          e.counted = false;
          e.state = DownloadState::kQueued;
          e.tick = kNoTick;
          step = {Kind::kStalled, e};
          // splice moves the node to the tail without copying it; the step keeps a copy of the
          // entry, and the scan ends because the order changed.
          downloads_.splice(downloads_.end(), downloads_, it);
          break;
        }
        // Queued.
        if (ActiveLocked() >= kMaxActiveDownloads) break;
        // Queued and below the limit: this entry starts. At the limit the scan stops, so waiting
        // entries start in list order.
        e.state = DownloadState::kDownloading;
        e.counted = true;
        e.tick = Now();
        step = {Kind::kStart, e};
        break;
      }
      // Feeds the power state in NoteTransfersRunning.
      downloads_queued_.store(!downloads_.empty());
    }
    if (erased) NoteTransfersRunning();
    if (step.kind == Kind::kNone) return;
    const DownloadEntry& e = step.entry;
    if (step.kind == Kind::kStalled) {
      // The stalled entry was already queued again at the tail, so a later step starts it afresh
      // after its old requests are dropped.
      LogIfFailed(SendPeerRemoveRequest(e.drive, static_cast<int64_t>(e.file_id), e.guid, 0, 0, 0),
                  "drop the requests of a stalled download");
      continue;
    }
    // A start asks for the whole file, block 0 to the end, at priority 0.
    const ResultCode rc = AsyncDataDownloadP2p(e.drive, e.inode, 0, 0x7FFFFFFF, 0, e.in_public);
    if (rc == kVeskOk) continue;
    {
      MutexLock guard(download_lock_);
      // A failed start frees its slot: the entry is uncounted and queued again, so a failing file
      // does not hold up the limit.
      for (DownloadEntry& known : downloads_) {
        if (!SameGuid(known.guid, e.guid) || !known.counted) continue;
        known.counted = false;
        known.state = DownloadState::kQueued;
        known.tick = kNoTick;
      }
    }
    // Stop ends this pause early, so a stop is not held up by a start that keeps failing.
    Pause(kDownloadRetryMs);
  }
}

// Entries are looked at in list order, and the result tells whether any were marked stalled.
bool TransferScheduler::RunWatchdogPass() {
  MutexLock guard(download_lock_);
  const uint64_t now = Now();
  bool recent = false;
  bool stalled = false;
  for (DownloadEntry& e : downloads_) {
    // A downloading entry with no tick yet is timed from this pass.
    if (e.state == DownloadState::kDownloading && e.tick == kNoTick) e.tick = now;
    if (e.tick >= now) continue;
    // With a 40 s limit: the one ahead made progress at 39 s and the one behind at 0 s. At 40 s
    // the one ahead is recent, so the one behind is renewed; at 80 s both are at least 40 s old
    // and both stall.
    if (now - e.tick < kStallMs) {
      recent = true;
    } else if (recent) {
      // An entry behind a recent one waits a full period more instead of stalling.
      e.tick = now;
    } else {
      e.state = DownloadState::kStalled;
      e.tick = kNoTick;
      stalled = true;
    }
  }
  return stalled;
}

// ---- Upload turn ---------------------------------------------------------------

UploadTurn TransferScheduler::RunUploadTurn(std::vector<uint8_t>& buffer) {
  // The first ready entry is taken off the list and recorded as in flight, so AddUpload does not
  // queue the same diff again meanwhile.
  UploadEntry e;
  {
    MutexLock guard(upload_lock_);
    const uint64_t now = Now();
    auto it = std::find_if(uploads_.begin(), uploads_.end(),
                           [&](const UploadEntry& u) { return u.not_before <= now; });
    if (it == uploads_.end()) return UploadTurn::kDropped;
    e = *it;
    uploads_.erase(it);
    upload_in_flight_ = true;
    in_flight_guid_ = e.guid;
  }
  if (buffer.size() < kTransferBlockSize) buffer.resize(kTransferBlockSize);
  UploadTurn turn = UploadTurn::kDropped;
  uint32_t master_inode = core::kNoInode;
  {
    LoadedCoreInode diff(e.drive, kDiffContainer, e.inode);
    core::InodeRecord* r = diff.get();
    DriveContext* context = GetDriveContext(e.drive);
    // A drive that is gone, a reused inode or a diff marked for deletion drops the entry without a
    // turn.
    if (Mounted(e.drive) && r != nullptr && SameGuid(e.guid, r->guid) &&
        (LoadSyncFlags(r) & kSyncMarkedForDeletion) == 0) {
      master_inode = r->master_inode;
      // The space counted is that of the priority folder, or of the tree root when no folder is
      // set or its node is gone.
      const int32_t priority = context->special_folders[kSpecialPriorityFolder].load();
      HeldNode counted(e.drive, kMainContainer, [&]() -> Mcb* {
        if (priority >= 0) {
          Mcb* folder = McbOfInode(e.drive, kMainContainer, static_cast<uint32_t>(priority));
          if (folder != nullptr && !folder->detached()) return folder;
        }
        return TreeRoot(e.drive, kMainContainer);
      });
      const uint64_t used =
          counted.get() != nullptr ? GetSubtreeFileSize(e.drive, kMainContainer, counted.get()) : 0;
      const int32_t quota = context->quota_mib;
      // Used space is whole MiB: 1000 MiB used against a quota of 1000 drops the upload; a quota
      // of 0 or less always drops it.
      if (quota <= 0 || used / 1048576 >= static_cast<uint64_t>(quota)) {
        SendStatusMsg(e.drive, SM_Popup, u"serverStorageFull");
        turn = UploadTurn::kDropped;
      } else {
        turn = DataBlkUpload(e.drive, r, buffer, stop_);
      }
    }
  }
  // Clears the uploading mark that AddUpload set; master_inode is known only when the checks above
  // passed.
  if (turn == UploadTurn::kDropped && master_inode != core::kNoInode) {
    ChangeMasterMark(e.drive, master_inode, kMcbUploading, true);
  }
  // The pause runs before the entry goes back, with no lock held.
  if (turn == UploadTurn::kFailed) Pause(kUploadRetryMs);
  {
    MutexLock guard(upload_lock_);
    upload_in_flight_ = false;
    switch (turn) {
      case UploadTurn::kSentBlock:
      case UploadTurn::kFailed:
        uploads_.push_front(e);  // the same file goes on next
        break;
      case UploadTurn::kBusy:
        // A busy master goes to the back and waits kBusyBackoffMs, so other files run meanwhile.
        e.not_before = Now() + kBusyBackoffMs;
        uploads_.push_back(e);
        break;
      case UploadTurn::kFinished:
      case UploadTurn::kDropped:
        break;
    }
    uploads_queued_.store(!uploads_.empty());
    // Leaves the wake flag set, so the next wait of UploadMain returns at once and looks at the
    // list again.
    if (!uploads_.empty()) {
      upload_wake_ = true;
      upload_cv_.notify_all();
    }
  }
  NoteTransfersRunning();
  return turn;
}

void TransferScheduler::NoteTransfersRunning() {
  // Each change of either list is followed by a call, and each call reads
  // both flags afresh under this lock: the last call leaves the state right
  // whatever order the threads come in.
  MutexLock guard(power_lock_);
  const bool running = downloads_queued_.load() || uploads_queued_.load();
  if (running == told_running_) return;
  told_running_ = running;
  // Only changes are passed to the power layer.
  platform::GetPower().SetTransfersRunning(running);
}

// ---- Process-wide --------------------------------------------------------------

TransferScheduler& ProcessTransfers() {
  // Made once and never destroyed, so no destructor of it runs at process exit.
  static TransferScheduler* scheduler = new TransferScheduler();
  return *scheduler;
}

bool StartTransferThreads() {
  // The diff queue starts first and is stopped again if the scheduler cannot start.
  if (!StartDiffQueue()) return false;
  TransferScheduler& transfers = ProcessTransfers();
  if (!transfers.Start()) {
    StopDiffQueue();
    return false;
  }
  for (int32_t drive = 0; drive < kDriveCount; ++drive) {
    // Downloads left half done on drives already mounted are queued once the threads run.
    if (Mounted(drive)) transfers.QueueIncompleteDownloads(drive);
  }
  return true;
}

void StopTransferThreads() {
  // Stops in the reverse order of StartTransferThreads.
  ProcessTransfers().Stop();
  StopDiffQueue();
}

int32_t IsUnderPriority(int32_t drive, uint32_t master_inode) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return 0;
  const int32_t folder = context->special_folders[kSpecialPriorityFolder].load();
  // A negative folder number means the drive has no priority folder.
  if (folder < 0) return 0;
  return veskIsInodeUnderInode(static_cast<uint32_t>(drive), kMainContainer,
                               static_cast<uint32_t>(folder), master_inode) == 1
             ? 1
             : 0;
}

bool ShouldTransferNow(int32_t drive, uint32_t master_inode) {
  LoadedCoreInode master(drive, kMainContainer, master_inode);
  if (master.get() == nullptr) return false;
  // Small files and files under the priority folder move now; a master that cannot be loaded does
  // not.
  if (master.get()->size <= kUploadNowLimit || IsUnderPriority(drive, master_inode) == 1) {
    return true;
  }
  // Not a fault, but the one place that tells where a large file's data
  // waits: its blocks go (or come) when the other side asks, or on a read.
  platform::DebugTrace("transfer",
                       "drive %d: inode %u of %llu bytes outside the priority folder: its blocks "
                       "move when asked for",
                       drive, master_inode, static_cast<unsigned long long>(master.get()->size));
  return false;
}

void QueueTransfer(int32_t drive, const core::InodeRecord* diff, bool download) {
  if (diff == nullptr) return;
  // Downloads are always queued; uploads only when ShouldTransferNow agrees.
  if (download) {
    ProcessTransfers().AddDownload(drive, *diff, DownloadState::kQueued);
  } else if (ShouldTransferNow(drive, diff->master_inode)) {
    ProcessTransfers().AddUpload(drive, *diff);
  }
}

[[nodiscard]] ResultCode AsyncDataDownloadP2p(int32_t drive, uint32_t inode, uint32_t first_block,
                                              uint32_t last_block, int32_t priority,
                                              int32_t in_public) {
  // A full disk ends the request before anything is locked.
  if (ResultCode rc = CheckDiskFull(drive); rc != kVeskOk) return rc;
  HeldNode node(drive, kDiffContainer, [&]() -> Mcb* {
    Mcb* found = McbOfInode(drive, kDiffContainer, inode);
    return found != nullptr && !found->detached() ? found : nullptr;
  });
  if (node.get() == nullptr) return kVeskError;
  core::InodeRecord* record = node.get()->record;
  // The runs and a copy of the record are taken under the spin lock; the sends below go out from
  // the copy, with no lock held.
  node.Lock("AsyncDataDownloadP2p", __LINE__);
  const BlockRuns runs = CollectBlockRuns(drive, kDiffContainer, *record, first_block, last_block);
  const core::InodeRecord copy = *record;
  node.Unlock();
  if (!runs.chain_ok) return kVeskError;
  // Nothing missing in a range that starts at block 0: the diff is offered for completion instead
  // of asking.
  if (runs.missing.empty() && first_block == 0) {
    CompleteDiffIfWhole(drive, node.get(), record);
    return kVeskOk;
  }
  ResultCode rc = kVeskOk;
  for (const ByteRun& run : runs.missing) {
    // While stopping, only priority 0 requests are cut short; requests from a read still go out.
    if (ProcessTransfers().stopping() && priority == 0) break;
    rc = SendPeerGetFile(drive, copy, run.offset, run.length, priority, in_public);
    // The first failing send ends the loop and its code is returned.
    if (rc != kVeskOk) return rc;
  }
  return rc;
}

[[nodiscard]] ResultCode PrefetchOnRead(int32_t drive, const core::InodeRecord* master,
                                        uint32_t count, const uint32_t* blocks,
                                        const uint32_t* entries) {
  (void)entries;
  if (master == nullptr || count == 0 || blocks == nullptr) return kVeskError;
  // Read once: the unload below must give back the inode this load took,
  // though a received copy may be linked meanwhile. (Not under the tree
  // lock: the read path holds the container's reader lock here.)
  const uint32_t link = veskGetDiffLink(static_cast<uint32_t>(drive), master);
  // A master with no diff linked has nothing to fetch.
  if (IsEndOfChain(link)) return kVeskError;
  core::InodeRecord* diff = nullptr;
  const ResultCode loaded =
      veskLoadInode(static_cast<uint32_t>(drive), kDiffContainer, link, &diff);
  if (loaded != kVeskOk || diff == nullptr) return loaded != kVeskOk ? loaded : kVeskError;
  const uint32_t first = blocks[0];
  bool restart = false;
  {
    TransferScheduler& t = ProcessTransfers();
    MutexLock guard(t.read_ahead_lock());
    TransferScheduler::ReadAhead& memory = t.read_ahead();
    // One read-ahead memory for the whole process: a read of another file always restarts the
    // order of requests.
    if (memory.file_id != master->file_id) {
      memory.file_id = master->file_id;
      memory.last_block = 0;
      restart = true;
    } else {
      // A read that starts behind the last block, or more than 6 blocks past it, restarts it: with
      // last block 10, a read from 14 does not, but one from 17 or from 9 does.
      restart = first < memory.last_block || first > memory.last_block + 6;
    }
    memory.last_block = blocks[count - 1];
  }
  // Requests are reordered only when the linked diff still belongs to this master.
  if (restart && DiffBelongsTo(*diff, *master)) {
    ScheduleFileDownload(drive, *diff, first, IsUnderPriority(drive, master->inode_number));
  }
  // Unloads the same link that was loaded above, even if another diff has been linked since.
  UnloadInodeOrLog(static_cast<uint32_t>(drive), kDiffContainer, link);
  return kVeskError;
}

void SetMasterNodeMark(int32_t drive, const core::InodeRecord& diff, uint16_t marks, bool clear,
                       bool refresh) {
  HeldNode node(drive, kMainContainer, [&] { return FindMasterNode(drive, diff); });
  if (node.get() == nullptr) return;
  const uint16_t before = clear ? node.get()->state_flags.fetch_and(static_cast<uint16_t>(~marks))
                                : node.get()->state_flags.fetch_or(marks);
  const uint16_t after =
      clear ? static_cast<uint16_t>(before & ~marks) : static_cast<uint16_t>(before | marks);
  // Unlike ChangeMasterMark, the caller decides whether a change refreshes the shell.
  if (refresh && before != after) NotifyShellRefresh(drive, node.get());
}

void UpdateTransferRate(int32_t drive, const core::InodeRecord& diff, uint64_t bytes) {
  HeldNode node(drive, kMainContainer, [&] { return FindMasterNode(drive, diff); });
  Mcb* m = node.get();
  if (m == nullptr) return;
  const uint32_t now = platform::GetClock().TickCount();
  // The first call starts the timing; 0 means not started, so a start tick of 0 is stored as 1.
  if (m->transfer_start == 0) {
    m->transfer_start = now == 0 ? 1 : now;
    m->transferred_bytes.store(static_cast<int64_t>(bytes));
    return;
  }
  const int64_t total =
      m->transferred_bytes.fetch_add(static_cast<int64_t>(bytes)) + static_cast<int64_t>(bytes);
  // Unsigned subtraction still gives the right elapsed time when the 32-bit tick count wraps.
  const uint32_t elapsed = now - m->transfer_start;
  if (elapsed == 0) return;
  // KiB per second from bytes and milliseconds: 2,048,000 bytes over 1000 ms gives 2000 KiB/s.
  const uint64_t rate = static_cast<uint64_t>(total) / 1024 * 1000 / elapsed;
  // The fast mark is only set here, never cleared.
  if (rate > kFastRateKiBps) m->state_flags.fetch_or(kMcbFastDownload);
  NotifyShellRefresh(drive, m);
}

}  // namespace vesk::client
