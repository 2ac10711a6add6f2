/*
 * Reads the runs' bytes on a thread of its own into a ring of kSlots buffers, while Next hands the
 * pieces to the caller in order. Both sides share filled_ and taken_ under mu_ and wake each other
 * through changed_. Next needs Start to have succeeded, and the destructor stops and joins the
 * reader.
 */
#include "client/sync/delta/read_ahead.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "platform/crash_guard.h"

namespace vesk::delta {

// A zero piece size becomes 1, so each read advances and the reader loop ends.
RunReadAhead::RunReadAhead(BlockSource& file, const std::vector<NewDataRun>& runs,
                           size_t piece_size)
    : file_(file), runs_(runs), piece_size_(std::max<size_t>(piece_size, 1)) {}

RunReadAhead::~RunReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  // The thread is not joinable when Start was never called or the thread failed to start.
  if (reader_.joinable()) reader_.join();
}

bool RunReadAhead::Start() {
  for (Slot& slot : slots_) {
    slot.bytes.reset(new (std::nothrow) uint8_t[piece_size_]);
    if (!slot.bytes) return false;
  }
  try {
    reader_ = std::thread([this] { ReaderLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool RunReadAhead::SlotFree() const {
  // The caller still holds piece taken_ - 1. With filled_ 4 and taken_ 1, piece 0 is held and 4 is
  // not below kSlots, so the reader waits until taken_ reaches 2.
  const size_t held = taken_ > 0 ? taken_ - 1 : 0;
  return filled_ - held < kSlots;
}

void RunReadAhead::ReaderLoop() {
  for (const NewDataRun& run : runs_) {
    for (uint64_t done = 0; done < run.length;) {
      // A run of 10 bytes read in pieces of 4 comes out as 4, 4 and 2.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_size_, run.length - done));
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return stop_ || SlotFree(); });
        if (stop_) return;
        slot = &slots_[filled_ % kSlots];
      }
      size_t got = 0;
      ResultCode rc = kVeskError;
      // A fault in the read fails the piece, as it fails a guarded read on
      // the writer's own thread.
      (void)platform::ContainFaults(
          [&] { rc = file_.Read(run.new_offset + done, slot->bytes.get(), want, &got); });
      if (rc == kVeskOk && got != want) rc = kVeskError;  // the file shrank: the delta would lie
      {
        std::lock_guard<std::mutex> lock(mu_);
        slot->length = want;
        slot->rc = rc;
        ++filled_;
        if (rc != kVeskOk) reader_done_ = true;
      }
      changed_.notify_all();
      if (rc != kVeskOk) return;
      done += want;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    reader_done_ = true;
  }
  changed_.notify_all();
}

ResultCode RunReadAhead::Next(const uint8_t** data, size_t* length) {
  *data = nullptr;
  *length = 0;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return filled_ > taken_ || reader_done_; });
  if (filled_ == taken_) return kVeskOk;  // every piece was taken
  const Slot& slot = slots_[taken_ % kSlots];
  ++taken_;  // the piece before is free again
  lock.unlock();
  changed_.notify_all();
  if (slot.rc != kVeskOk) return slot.rc;
  *data = slot.bytes.get();
  *length = slot.length;
  return kVeskOk;
}

}  // namespace vesk::delta
