// The bytes of a list of runs of a file, read in pieces on a thread of its
// own a few pieces ahead of the caller, who writes them elsewhere: the reads
// of one file and the writes of the other then overlap instead of taking
// turns.
#ifndef VESK_CLIENT_SYNC_DELTA_READ_AHEAD_H_
#define VESK_CLIENT_SYNC_DELTA_READ_AHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/sync/delta/block_delta.h"
#include "client/sync/delta/block_source.h"
#include "util/result_code.h"

namespace vesk::delta {

class RunReadAhead {
 public:
  // Reads `file`'s bytes of each of `runs`, in order, in pieces of at most
  // `piece_size` bytes. Both must outlive the object.
  RunReadAhead(BlockSource& file, const std::vector<NewDataRun>& runs, size_t piece_size);
  // Stops the reader, wherever it is, and joins it.
  ~RunReadAhead();
  RunReadAhead(const RunReadAhead&) = delete;
  RunReadAhead& operator=(const RunReadAhead&) = delete;

  // Starts the reader; false when there is no memory or no thread for it,
  // and the caller reads the runs itself.
  bool Start();

  // The next piece, in the order of the runs: *data holds *length bytes,
  // valid until the next call; *length is 0 after the last one. A read that
  // failed returns its status, one that came back short kVeskError (the file
  // shrank), both only once the pieces before it were taken.
  [[nodiscard]] ResultCode Next(const uint8_t** data, size_t* length);

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    size_t length = 0;
    ResultCode rc = kVeskOk;
  };

  void ReaderLoop();
  // Whether the reader may fill piece number filled_; with mu_ held.
  bool SlotFree() const;

  BlockSource& file_;
  const std::vector<NewDataRun>& runs_;
  const size_t piece_size_;
  Slot slots_[kSlots];  // piece n lies in slot n % kSlots

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_. Pieces [taken_ - 1, filled_) are in the slots: the one
  // before taken_ is the caller's until it asks for the next; the reader
  // writes only the slot of piece filled_, which none of them holds.
  size_t filled_ = 0;
  size_t taken_ = 0;
  bool reader_done_ = false;  // no piece will follow filled_
  bool stop_ = false;

  std::thread reader_;
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_READ_AHEAD_H_
