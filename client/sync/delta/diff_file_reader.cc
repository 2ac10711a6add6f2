#include "client/sync/delta/diff_file_reader.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/sync/delta/diff_file_format.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::delta {
namespace {

// One copy into the target, from the base or from the diff's data.
struct Copy {
  BlockSource* from;
  uint64_t from_offset;
  uint64_t to_offset;
  uint64_t length;
};

[[nodiscard]] ResultCode Refuse(const char* why) {
  platform::DebugOutput("delta", "diff file refused: %s", why);
  return kVeskError;
}

// `offset` + `length` <= `limit`, without overflow; all three non-negative.
bool Inside(int64_t offset, int64_t length, uint64_t limit) {
  if (offset < 0 || length < 0) return false;
  const uint64_t o = static_cast<uint64_t>(offset);
  return o <= limit && static_cast<uint64_t>(length) <= limit - o;
}

// Reads and checks the whole file and turns it into a list of copies, the
// base's runs first and then the data, each in map order; writes nothing.
[[nodiscard]] ResultCode Plan(BlockSource& base, BlockSource& diff, const ApplyLimits& limits,
                              std::vector<Copy>* copies, uint64_t* target_size) {
  const uint64_t diff_size = diff.Size();
  const uint64_t base_size = base.Size();
  if (diff_size < kDiffHeaderLength) return Refuse("shorter than its header");

  uint8_t header[kDiffHeaderLength];
  size_t got = 0;
  ResultCode rc = diff.Read(0, header, kDiffHeaderLength, &got);
  if (rc != kVeskOk) return rc;
  uint64_t map_length = 0;
  if (got != kDiffHeaderLength || !DecodeDiffHeader(header, &map_length)) {
    return Refuse("header is not ten digits");
  }
  if (map_length > diff_size - kDiffHeaderLength) return Refuse("map runs past the end");
  if (map_length > limits.max_map_length || map_length > INT32_MAX) {
    return Refuse("map too large");
  }

  std::string bytes(static_cast<size_t>(map_length), '\0');
  rc = diff.Read(kDiffHeaderLength, bytes.data(), bytes.size(), &got);
  if (rc != kVeskOk) return rc;
  if (got != bytes.size()) return Refuse("map cut short");
  vesk::VeskDiffMap map;
  if (!map.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Refuse("map does not parse");
  }

  const uint64_t max_target = limits.max_target_size;
  copies->reserve(static_cast<size_t>(map.orgnews_size()) + map.news_size());
  for (const vesk::VeskOrgNew64& run : map.orgnews()) {
    if (run.blklen() == 0) continue;
    if (!Inside(run.orgoffset(), run.blklen(), base_size)) return Refuse("run outside the base");
    if (!Inside(run.newoffset(), run.blklen(), max_target)) return Refuse("run past the limit");
    copies->push_back({&base, static_cast<uint64_t>(run.orgoffset()),
                       static_cast<uint64_t>(run.newoffset()),
                       static_cast<uint64_t>(run.blklen())});
  }
  // Runs with no positive length carry no data; other writers leave them in
  // the map where two runs overlap.
  uint64_t data_at = kDiffHeaderLength + map_length;
  for (const vesk::VeskNew64& run : map.news()) {
    if (run.blklen() <= 0) continue;
    if (!Inside(run.newoffset(), run.blklen(), max_target)) return Refuse("run past the limit");
    const uint64_t length = static_cast<uint64_t>(run.blklen());
    if (length > diff_size - data_at) return Refuse("data cut short");
    copies->push_back({&diff, data_at, static_cast<uint64_t>(run.newoffset()), length});
    data_at += length;
  }
  if (data_at != diff_size) return Refuse("bytes after the data");

  // The runs must cover [0, end) with no hole, and together write at most
  // twice the target: overlaps are allowed (however deep), repeats without
  // end are not.
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [start, end) in the target
  spans.reserve(copies->size());
  uint64_t total = 0;
  for (const Copy& copy : *copies) {
    spans.emplace_back(copy.to_offset, copy.to_offset + copy.length);
    if (copy.length > UINT64_MAX - total) return Refuse("runs repeat too much");
    total += copy.length;
  }
  std::sort(spans.begin(), spans.end());
  uint64_t end = 0;
  for (const auto& [start, stop] : spans) {
    if (start > end) return Refuse("runs leave a hole");
    end = std::max(end, stop);
  }
  // No hole, so total >= end.
  if (total - end > end) return Refuse("runs repeat too much");
  *target_size = end;
  return kVeskOk;
}

// Drops the runs that copy base bytes onto the same place of a target that
// already holds the base, unless a run written before them overlaps them
// (the later run wins, so theirs would be lost). Written spans are kept
// merged, so each test is one lookup.
void SkipRunsAlreadyInPlace(const BlockSource& base, std::vector<Copy>* copies) {
  std::map<uint64_t, uint64_t> written;  // start -> end, disjoint
  auto overlaps = [&](uint64_t start, uint64_t end) {
    auto after = written.lower_bound(end);
    return after != written.begin() && std::prev(after)->second > start;
  };
  auto add = [&](uint64_t start, uint64_t end) {
    auto it = written.upper_bound(start);
    if (it != written.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      end = std::max(end, it->second);
      it = written.erase(it);
    }
    while (it != written.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = written.erase(it);
    }
    written.emplace(start, end);
  };
  std::vector<Copy> kept;
  kept.reserve(copies->size());
  for (const Copy& copy : *copies) {
    const uint64_t end = copy.to_offset + copy.length;
    if (copy.from == &base && copy.from_offset == copy.to_offset &&
        !overlaps(copy.to_offset, end)) {
      continue;
    }
    add(copy.to_offset, end);
    kept.push_back(copy);
  }
  copies->swap(kept);
}

[[nodiscard]] ResultCode CopyAll(const std::vector<Copy>& copies, BlockSink& target) {
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kDeltaPieceSize]);
  for (const Copy& copy : copies) {
    for (uint64_t done = 0; done < copy.length;) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(kDeltaPieceSize, copy.length - done));
      size_t got = 0;
      ResultCode rc = copy.from->Read(copy.from_offset + done, piece.get(), want, &got);
      if (rc != kVeskOk) return rc;
      if (got != want) return kVeskError;  // the file shrank since it was checked
      rc = target.Write(copy.to_offset + done, piece.get(), want);
      if (rc != kVeskOk) return rc;
      done += want;
    }
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode Apply(BlockSource& base, BlockSource& diff, BlockSink& target,
                               const ApplyLimits& limits, bool target_holds_base,
                               uint64_t* target_size) {
  std::vector<Copy> copies;
  uint64_t size = 0;
  ResultCode rc = Plan(base, diff, limits, &copies, &size);
  if (rc != kVeskOk) return rc;
  if (target_holds_base) SkipRunsAlreadyInPlace(base, &copies);
  rc = CopyAll(copies, target);
  if (rc != kVeskOk) return rc;
  rc = target.Finish(size);
  if (rc != kVeskOk) return rc;
  *target_size = size;
  return kVeskOk;
}

}  // namespace

namespace {

[[nodiscard]] ResultCode GuardedApply(BlockSource& base, BlockSource& diff, BlockSink& target,
                                      const ApplyLimits& limits, bool target_holds_base,
                                      uint64_t* target_size) {
  *target_size = 0;
  try {
    return Apply(base, diff, target, limits, target_holds_base, target_size);
  } catch (const std::bad_alloc&) {
    return kVeskNoMoreMemory;
  } catch (const std::exception& e) {
    platform::DebugOutput("delta", "applying a diff file failed: %s", e.what());
    return kVeskError;
  }
}

}  // namespace

[[nodiscard]] ResultCode ApplyDiffFile(BlockSource& base, BlockSource& diff, BlockSink& target,
                                       const ApplyLimits& limits, uint64_t* target_size) {
  return GuardedApply(base, diff, target, limits, false, target_size);
}

[[nodiscard]] ResultCode ApplyDiffFileOverBase(BlockSource& base, BlockSource& diff,
                                               BlockSink& target, const ApplyLimits& limits,
                                               uint64_t* target_size) {
  return GuardedApply(base, diff, target, limits, true, target_size);
}

}  // namespace vesk::delta
