#include "client/sync/delta/diff_file_writer.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "client/sync/delta/compute_delta.h"
#include "client/sync/delta/diff_file_format.h"
#include "client/sync/delta/read_ahead.h"
#include "platform/crash_guard.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::delta {
namespace {

[[nodiscard]] ResultCode SerializeMap(const BlockDelta& delta, std::string* out) {
  vesk::VeskDiffMap map;
  for (const OldBlockRun& run : delta.old_runs) {
    if (run.old_offset > INT64_MAX || run.new_offset > INT64_MAX || run.length > INT64_MAX) {
      return kVeskError;
    }
    vesk::VeskOrgNew64* entry = map.add_orgnews();
    entry->set_orgoffset(static_cast<int64_t>(run.old_offset));
    entry->set_newoffset(static_cast<int64_t>(run.new_offset));
    entry->set_blklen(static_cast<int64_t>(run.length));
  }
  for (const NewDataRun& run : delta.new_runs) {
    if (run.new_offset > INT64_MAX || run.length > INT64_MAX) return kVeskError;
    vesk::VeskNew64* entry = map.add_news();
    entry->set_newoffset(static_cast<int64_t>(run.new_offset));
    entry->set_blklen(static_cast<int64_t>(run.length));
  }
  return map.SerializeToString(out) ? kVeskOk : kVeskError;
}

// New data from this much on is read on a thread of its own while the
// pieces before it are written; below it the thread, which on a busy
// machine may wait for a processor, costs more than the overlap saves.
constexpr uint64_t kReadAheadFrom = 16 << 20;

// Appends the bytes of `runs` of the new file to the diff from *at on,
// which it moves past them.
[[nodiscard]] ResultCode AppendNewData(const std::vector<NewDataRun>& runs, BlockSource& new_file,
                                       BlockSink& diff, uint64_t* at) {
  uint64_t total = 0;
  for (const NewDataRun& run : runs) total += run.length;
  if (total >= kReadAheadFrom) {
    RunReadAhead ahead(new_file, runs, kDeltaPieceSize);
    if (ahead.Start()) {
      // A fault in a write would otherwise jump past the reader and leave it
      // running: it lands here, and the reader is stopped on the way out.
      ResultCode rc = kVeskError;
      const bool ran = platform::ContainFaults([&] {
        for (;;) {
          const uint8_t* piece = nullptr;
          size_t length = 0;
          rc = ahead.Next(&piece, &length);
          if (rc != kVeskOk || length == 0) return;
          rc = diff.Write(*at, piece, length);
          if (rc != kVeskOk) return;
          *at += length;
        }
      });
      return ran ? rc : kVeskError;
    }
  }
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kDeltaPieceSize]);
  for (const NewDataRun& run : runs) {
    for (uint64_t done = 0; done < run.length;) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(kDeltaPieceSize, run.length - done));
      size_t got = 0;
      ResultCode rc = new_file.Read(run.new_offset + done, piece.get(), want, &got);
      if (rc != kVeskOk) return rc;
      if (got != want) return kVeskError;  // the file shrank under us: the delta would lie
      rc = diff.Write(*at, piece.get(), want);
      if (rc != kVeskOk) return rc;
      *at += want;
      done += want;
    }
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode Write(const BlockDelta& delta, BlockSource& new_file, BlockSink& diff,
                               uint64_t* diff_size) {
  std::string map;
  ResultCode rc = SerializeMap(delta, &map);
  if (rc != kVeskOk) return rc;
  char header[kDiffHeaderLength];
  if (!EncodeDiffHeader(map.size(), header)) return kVeskError;

  rc = diff.Write(0, header, kDiffHeaderLength);
  if (rc != kVeskOk) return rc;
  rc = diff.Write(kDiffHeaderLength, map.data(), map.size());
  if (rc != kVeskOk) return rc;

  uint64_t at = kDiffHeaderLength + map.size();
  rc = AppendNewData(delta.new_runs, new_file, diff, &at);
  if (rc != kVeskOk) return rc;
  rc = diff.Finish(at);
  if (rc != kVeskOk) return rc;
  *diff_size = at;
  return kVeskOk;
}

}  // namespace

[[nodiscard]] ResultCode WriteDeltaDiffFile(const BlockDelta& delta, BlockSource& new_file,
                                            BlockSink& diff, uint64_t* diff_size) {
  *diff_size = 0;
  // As in ComputeBlockDelta: out of memory fails, anything else is a fault.
  return platform::GuardedCall(kVeskError, [&]() -> ResultCode {
    try {
      return Write(delta, new_file, diff, diff_size);
    } catch (const std::bad_alloc&) {
      return kVeskNoMoreMemory;
    }
  });
}

[[nodiscard]] ResultCode WriteDiffFile(BlockSource& new_file, BlockSource& old_file,
                                       BlockSink& diff, uint64_t* diff_size) {
  *diff_size = 0;
  BlockDelta delta;
  ResultCode rc = ComputeBlockDelta(new_file, old_file, &delta);
  if (rc != kVeskOk) return rc;
  if (delta.Unchanged()) return kVeskOk;
  return WriteDeltaDiffFile(delta, new_file, diff, diff_size);
}

}  // namespace vesk::delta
