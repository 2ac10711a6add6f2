// The search that scans ahead on worker threads must find exactly the runs
// of the search on one thread: the same windows tested in the same order,
// so the same signatures taken. The pairs below put matches across segment
// ends (segments down to one byte), shift and repeat blocks, and keep a
// segment's candidate list short, so every way a segment is handed over is
// taken.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/sync/delta/block_search.h"
#include "client/sync/delta/block_signatures.h"
#include "client/sync/delta/compute_delta.h"
#include "client/sync/delta/diff_file_format.h"
#include "client/sync/delta/diff_file_writer.h"
#include "client/sync/delta/test_files.h"
#include "platform/crash_dump.h"
#include "platform/crash_handler.h"
#include "platform/testing/scoped_crash_handler.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::delta {
namespace {

using testing::Bytes;
using testing::Content;
using testing::MakeContent;

struct Pair {
  std::string name;
  Bytes old_file;
  Bytes new_file;
  uint32_t q;
  uint64_t gap_offset;
  uint64_t gap_length;
  bool expect_runs;  // so a pair that stopped matching is noticed
};

Pair WholeGap(std::string name, Bytes old_file, Bytes new_file, uint32_t q, bool expect_runs) {
  const uint64_t length = new_file.size();
  return {std::move(name), std::move(old_file), std::move(new_file), q, 0, length, expect_runs};
}

// The old file with an edit every few hundred bytes: bytes inserted,
// dropped or overwritten, so its blocks come back at every alignment.
Bytes Shifted(const Bytes& old_file, std::mt19937_64& rng) {
  Bytes out;
  size_t at = 0;
  while (at < old_file.size()) {
    const size_t keep = std::min<size_t>(old_file.size() - at, 100 + rng() % 700);
    out.insert(out.end(), old_file.begin() + at, old_file.begin() + at + keep);
    at += keep;
    switch (rng() % 3) {
      case 0:
        for (size_t k = rng() % 9; k > 0; --k) out.push_back(static_cast<uint8_t>(rng()));
        break;
      case 1:
        at += rng() % 9;
        break;
      default:
        if (!out.empty()) out.back() ^= 0x5A;
        break;
    }
  }
  return out;
}

// `count` blocks of q bytes drawn from `kinds` distinct ones: weak
// checksums collide everywhere and each old block may serve only once.
Bytes RepeatedBlocks(size_t count, uint32_t q, const std::vector<Bytes>& kinds,
                     std::mt19937_64& rng) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    const Bytes& block = kinds[rng() % kinds.size()];
    out.insert(out.end(), block.begin(), block.begin() + q);
    if (rng() % 5 == 0) out.push_back(static_cast<uint8_t>(rng()));  // off the grid
  }
  return out;
}

// The old file's blocks in another order, some overwritten in one byte.
Bytes MovedBlocks(const Bytes& old_file, uint32_t q, std::mt19937_64& rng) {
  std::vector<size_t> order(old_file.size() / q);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  Bytes out;
  for (size_t block : order) {
    out.insert(out.end(), old_file.begin() + block * q, old_file.begin() + (block + 1) * q);
    if (rng() % 4 == 0) out[out.size() - 1 - rng() % q] ^= 0x33;
  }
  return out;
}

std::vector<Pair> Pairs() {
  std::mt19937_64 rng(45);
  std::vector<Pair> pairs;
  const Bytes random = MakeContent(Content::kRandom, 24 << 10, rng);
  pairs.push_back(
      WholeGap("all_new", random, MakeContent(Content::kRandom, 24 << 10, rng), 16, false));
  pairs.push_back(WholeGap("all_same", random, random, 16, true));
  pairs.push_back(WholeGap("shifted_q8", random, Shifted(random, rng), 8, true));
  pairs.push_back(WholeGap("shifted_q64", random, Shifted(random, rng), 64, true));
  pairs.push_back(WholeGap("moved_blocks", random, MovedBlocks(random, 32, rng), 32, true));
  std::vector<Bytes> kinds;
  for (int k = 0; k < 6; ++k) kinds.push_back(MakeContent(Content::kRandom, 64, rng));
  pairs.push_back(WholeGap("repeated_blocks", RepeatedBlocks(300, 64, kinds, rng),
                           RepeatedBlocks(400, 64, kinds, rng), 64, true));
  const Bytes zero = MakeContent(Content::kMostlyZero, 24 << 10, rng);
  pairs.push_back(WholeGap("mostly_zero", zero, Shifted(zero, rng), 16, true));
  const Bytes text = MakeContent(Content::kText, 24 << 10, rng);
  pairs.push_back(WholeGap("text", text, Shifted(text, rng), 16, true));
  // A gap inside the file: no window may reach past its end.
  Bytes inner = Shifted(random, rng);
  const uint64_t inner_length = inner.size() - 3000;
  pairs.push_back({"inner_gap", random, std::move(inner), 16, 1000, inner_length, true});
  return pairs;
}

std::string Describe(const std::vector<OldBlockRun>& runs) {
  std::string out;
  for (const OldBlockRun& r : runs) {
    out += "{" + std::to_string(r.old_offset) + "," + std::to_string(r.new_offset) + "," +
           std::to_string(r.length) + "} ";
  }
  return out;
}

// The runs of one search, with the index built afresh, as each gap's is.
ResultCode Search(BlockSource& new_file, BlockSource& old_file, const Pair& pair,
                  const SearchOptions& options, std::vector<OldBlockRun>* runs) {
  SignatureIndex index;
  ResultCode rc = index.Build(old_file, 0, old_file.Size(), pair.q);
  if (rc != kVeskOk) return rc;
  SearchScratch scratch;
  return SearchGap(new_file, old_file, index, pair.gap_offset, pair.gap_length, &scratch, runs,
                   options);
}

SearchOptions Serial() {
  SearchOptions options;
  options.threads = 1;
  return options;
}

TEST(ParallelSearch, FindsTheRunsOfTheSerialSearch) {
  struct Cut {
    uint64_t segment_bytes;
    unsigned threads;
    size_t segment_windows;
  };
  const Cut cuts[] = {
      {1, 3, 0},   {7, 2, 0},    {13, 8, 0},   {16, 4, 1},      {100, 3, 0},
      {100, 8, 3}, {1000, 2, 0}, {4096, 5, 2}, {1 << 20, 4, 0},
  };
  for (const Pair& pair : Pairs()) {
    BufferSource old_file(pair.old_file);
    BufferSource new_file(pair.new_file);
    std::vector<OldBlockRun> serial;
    ASSERT_EQ(Search(new_file, old_file, pair, Serial(), &serial), kVeskOk) << pair.name;
    EXPECT_EQ(!serial.empty(), pair.expect_runs) << pair.name;
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(::testing::Message()
                   << pair.name << ": segments of " << cut.segment_bytes << ", " << cut.threads
                   << " threads, " << cut.segment_windows << " windows kept");
      SearchOptions options;
      options.threads = cut.threads;
      options.parallel_from = 0;
      options.segment_bytes = cut.segment_bytes;
      options.segment_windows = cut.segment_windows;
      std::vector<OldBlockRun> parallel;
      ASSERT_EQ(Search(new_file, old_file, pair, options, &parallel), kVeskOk);
      EXPECT_EQ(Describe(parallel), Describe(serial));
    }
  }
}

// A file that reads as the bytes given up to `readable`, and past it fails
// or, when `short_reads`, ends there although its size says more.
class BrokenSource final : public BlockSource {
 public:
  BrokenSource(const Bytes& bytes, uint64_t readable, bool short_reads)
      : bytes_(bytes), readable_(readable), short_reads_(short_reads) {}
  uint64_t Size() const override { return bytes_.size(); }
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override {
    *bytes_read = 0;
    const uint64_t end = std::min<uint64_t>(offset + length, bytes_.size());
    if (end > readable_ && !short_reads_) return kVeskBlockInvalid;
    const uint64_t stop = std::min(end, readable_);
    if (offset >= stop) return kVeskOk;
    std::memcpy(buffer, bytes_.data() + offset, stop - offset);
    *bytes_read = stop - offset;
    return kVeskOk;
  }

 private:
  const Bytes& bytes_;
  uint64_t readable_;
  bool short_reads_;
};

// A new file that breaks part way: the serial search reads further ahead at
// a time than the scan of a segment does, so it may fail where the scan
// ahead still finds a run; otherwise both end alike.
TEST(ParallelSearch, BrokenNewFileEndsItAsTheSerialSearch) {
  for (const Pair& pair : Pairs()) {
    if (pair.name != "shifted_q8" && pair.name != "moved_blocks") continue;
    BufferSource old_file(pair.old_file);
    for (bool short_reads : {false, true}) {
      for (uint64_t readable : {uint64_t{0}, uint64_t{5}, uint64_t{777}, uint64_t{9000},
                                uint64_t{pair.new_file.size() - 1}}) {
        SCOPED_TRACE(::testing::Message() << pair.name << " readable " << readable
                                          << (short_reads ? " short" : " failing"));
        BrokenSource new_file(pair.new_file, readable, short_reads);
        std::vector<OldBlockRun> serial;
        const ResultCode serial_rc = Search(new_file, old_file, pair, Serial(), &serial);
        SearchOptions options;
        options.threads = 4;
        options.parallel_from = 0;
        options.segment_bytes = 300;
        std::vector<OldBlockRun> parallel;
        const ResultCode parallel_rc = Search(new_file, old_file, pair, options, &parallel);
        if (serial_rc == kVeskOk) {
          EXPECT_EQ(parallel_rc, kVeskOk);
          EXPECT_EQ(Describe(parallel), Describe(serial));
        } else {
          EXPECT_EQ(serial_rc, kVeskBlockInvalid);
          if (parallel_rc != kVeskOk) {
            EXPECT_EQ(parallel_rc, serial_rc);
          }
          // What both found before the break is the same.
          const size_t common = std::min(serial.size(), parallel.size());
          EXPECT_EQ(Describe({parallel.begin(), parallel.begin() + common}),
                    Describe({serial.begin(), serial.begin() + common}));
        }
      }
    }
  }
}

// A region is signed by several threads, each over its own run of
// blocks: the signatures must be those of one thread, in the same order,
// also when the old file ends early inside some thread's run.
TEST(ParallelSigning, SignsAsOneThreadDoes) {
  std::mt19937_64 rng(46);
  const Bytes bytes = MakeContent(Content::kRandom, (2 << 20) + 1000, rng);
  struct Case {
    uint32_t q;
    uint64_t region_offset;
    uint64_t readable;  // the old file ends here (short reads)
  };
  const Case cases[] = {
      {64, 0, bytes.size()},     {1000, 12345, bytes.size()}, {4096, 0, (1 << 20) + 17},
      {512, 777, (2 << 20) - 5}, {32768, 0, bytes.size()},    {64, 100, 0},
  };
  for (const Case& c : cases) {
    const uint64_t region = bytes.size() - c.region_offset;
    BrokenSource old_file(bytes, c.readable, true);
    SignatureIndex one;
    ASSERT_EQ(one.Build(old_file, c.region_offset, region, c.q, 1), kVeskOk);
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "q " << c.q << " offset " << c.region_offset
                                        << " readable " << c.readable << " threads " << threads);
      SignatureIndex many;
      ASSERT_EQ(many.Build(old_file, c.region_offset, region, c.q, threads), kVeskOk);
      ASSERT_EQ(many.size(), one.size());
      ASSERT_EQ(many.size(), c.readable <= c.region_offset
                                 ? 0
                                 : std::min(region, c.readable - c.region_offset) / c.q);
      for (uint32_t i = 0; i < many.size(); ++i) {
        ASSERT_EQ(many.at(i).old_offset, one.at(i).old_offset) << i;
        ASSERT_EQ(many.at(i).weak, one.at(i).weak) << i;
        ASSERT_EQ(many.at(i).head, one.at(i).head) << i;
        ASSERT_TRUE(many.HasWeak(one.at(i).weak)) << i;
      }
    }
  }
  // A read that fails fails the build, whichever thread meets it.
  BrokenSource failing(bytes, 1 << 20, false);
  SignatureIndex index;
  EXPECT_EQ(index.Build(failing, 0, bytes.size(), 4096, 1), kVeskBlockInvalid);
  EXPECT_EQ(index.Build(failing, 0, bytes.size(), 4096, 4), kVeskBlockInvalid);
}

// A sink that fails its `fail_at`-th write (counted from 0).
class FailingSink final : public BlockSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override {
    if (writes_++ == fail_at_) return kVeskDiskSpaceShortage;
    return inner_.Write(offset, data, length);
  }
  [[nodiscard]] ResultCode Finish(uint64_t size) override { return inner_.Finish(size); }
  bool finished() const { return inner_.finished(); }

 private:
  int fail_at_;
  int writes_ = 0;
  BufferSink inner_;
};

// The new data of a large delta is read on a thread of its own while the
// pieces before it are written: the diff must hold the runs' bytes in map
// order, and a failed read or write must end it, the reader joined.
TEST(DiffFileReadAhead, WritesTheRunsInOrderAndStopsAtAFailure) {
  std::mt19937_64 rng(47);
  const Bytes bytes = MakeContent(Content::kRandom, 20 << 20, rng);
  BlockDelta delta;
  delta.new_size = bytes.size();
  delta.old_size = bytes.size();
  delta.old_runs = {{0, 5, 10}, {100, 300000, 4000}};
  delta.new_runs = {{0, 5},
                    {15, 299985},
                    {304000, 1},
                    {304001, 0},
                    {304001, 262144},
                    {566145, 3 << 20},
                    {(4 << 20) + 2, 262145},
                    {(5 << 20), 1 << 20},
                    {(6 << 20), 13 << 20}};
  Bytes data;  // what the diff must hold after its map
  for (const NewDataRun& run : delta.new_runs) {
    data.insert(data.end(), bytes.begin() + run.new_offset,
                bytes.begin() + run.new_offset + run.length);
  }
  ASSERT_GE(data.size(), 16u << 20);

  BufferSource new_file(bytes);
  BufferSink diff;
  uint64_t size = 0;
  ASSERT_EQ(WriteDeltaDiffFile(delta, new_file, diff, &size), kVeskOk);
  ASSERT_TRUE(diff.finished());
  ASSERT_EQ(size, diff.bytes().size());
  uint64_t map_length = 0;
  ASSERT_TRUE(DecodeDiffHeader(diff.bytes().data(), &map_length));
  ASSERT_EQ(size, kDiffHeaderLength + map_length + data.size());
  EXPECT_TRUE(
      std::equal(data.begin(), data.end(), diff.bytes().begin() + kDiffHeaderLength + map_length));

  for (uint64_t readable : {uint64_t{0}, uint64_t{300000}, uint64_t{(5 << 20) + 3}}) {
    for (bool short_reads : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "readable " << readable << (short_reads ? " short" : ""));
      BrokenSource broken(bytes, readable, short_reads);
      BufferSink out;
      EXPECT_EQ(WriteDeltaDiffFile(delta, broken, out, &size),
                short_reads ? kVeskError : kVeskBlockInvalid);
      EXPECT_FALSE(out.finished());
      EXPECT_EQ(size, 0u);
    }
  }
  // Writes 0 and 1 are the header and the map; the data follows.
  for (int fail_at : {2, 3, 9, 24, 76}) {
    SCOPED_TRACE(::testing::Message() << "write " << fail_at << " fails");
    FailingSink out(fail_at);
    EXPECT_EQ(WriteDeltaDiffFile(delta, new_file, out, &size), kVeskDiskSpaceShortage);
    EXPECT_FALSE(out.finished());
  }
}

// A fault, as a read of a container cut short under its mapping raises.
__attribute__((no_sanitize("undefined"))) void StoreThroughNull() {
  volatile int* volatile null = nullptr;
  *null = 1;  // NOLINT(clang-analyzer-core.NullDereference): the fault is the point
}

// A new file whose reads fault, as a container cut short under its mapping
// does, when the thread that made it reads a byte of the MiB from
// `fault_from` on; the worker threads read it as it is.
class FaultingSource final : public BlockSource {
 public:
  FaultingSource(const Bytes& bytes, uint64_t fault_from)
      : inner_(bytes), fault_from_(fault_from), owner_(std::this_thread::get_id()) {}
  uint64_t Size() const override { return inner_.Size(); }
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override {
    if (armed_ && offset + length > fault_from_ && offset < fault_from_ + (1 << 20) &&
        std::this_thread::get_id() == owner_) {
      StoreThroughNull();
    }
    return inner_.Read(offset, buffer, length, bytes_read);
  }
  // Every block differs, without reading: the faults are for the search.
  [[nodiscard]] ResultCode SameBlockAs(BlockSource&, uint64_t, bool* same) override {
    *same = false;
    return kVeskOk;
  }
  void Disarm() { armed_ = false; }

 private:
  BufferSource inner_;
  uint64_t fault_from_;
  std::thread::id owner_;
  bool armed_ = true;
};

// Threads of this process now.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Threads of this process once those that were joined have left the
// listing (one may linger a moment after its join), polled for a while.
size_t SettledThreadCount() {
  size_t fewest = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fewest = std::min(fewest, ThreadCount());
  }
  return fewest;
}

// Whether the threads of this process come back to `count` at most, polled
// for a generous while.
bool ThreadsBackTo(size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (ThreadCount() <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A sink whose writes fault from its `fault_at`-th on (counted from 0).
class FaultingSink final : public BlockSink {
 public:
  explicit FaultingSink(int fault_at) : fault_at_(fault_at) {}
  [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override {
    if (writes_++ >= fault_at_) {
      StoreThroughNull();
    }
    return inner_.Write(offset, data, length);
  }
  [[nodiscard]] ResultCode Finish(uint64_t size) override { return inner_.Finish(size); }

 private:
  int fault_at_;
  int writes_ = 0;
  BufferSink inner_;
};

// A fault on the calling thread while helper threads work (the search's
// workers scanning ahead, the signing helpers, the diff writer's reader)
// ends the call as a faulted one, a dump written and kVeskError, with the
// helpers stopped and joined, not left running through what the fault
// jumped past.
TEST(ParallelSearch, FaultOnTheCallingThreadStopsTheHelpers) {
  const platform::testing::ScopedCrashHandler crash_handler;
  ASSERT_TRUE(crash_handler.installed());
  const platform::testing::TempDir& dumps = crash_handler.dumps();

  std::mt19937_64 rng(48);
  const Bytes old_bytes = MakeContent(Content::kRandom, 4 << 20, rng);
  // A byte inserted every 20,000: the search finds and grows a run between
  // each two, so it reads every part of the new file on its own thread.
  Bytes new_bytes;
  for (size_t at = 0; at < old_bytes.size(); at += 20000) {
    new_bytes.push_back(static_cast<uint8_t>(rng()));
    new_bytes.insert(new_bytes.end(), old_bytes.begin() + at,
                     old_bytes.begin() + std::min<size_t>(at + 20000, old_bytes.size()));
  }
  const Bytes large = MakeContent(Content::kRandom, 17 << 20, rng);
  BufferSource old_file(old_bytes);
  BufferSource large_file(large);
  SearchOptions options;
  options.threads = 4;
  options.parallel_from = 0;
  options.segment_bytes = 64 << 10;

  struct Case {
    const char* what;
    std::function<ResultCode()> run;
  };
  const Case cases[] = {
      {"search",
       [&] {
         FaultingSource new_file(new_bytes, 2 << 20);
         SignatureIndex index;
         EXPECT_EQ(index.Build(old_file, 0, old_bytes.size(), 2048), kVeskOk);
         SearchScratch scratch;
         std::vector<OldBlockRun> runs;
         return SearchGap(new_file, old_file, index, 0, new_bytes.size(), &scratch, &runs, options);
       }},
      {"signing",
       [&] {
         FaultingSource faulting_old(old_bytes, 0);
         SignatureIndex index;
         return index.Build(faulting_old, 0, old_bytes.size(), 2048, 4);
       }},
      {"diff writer",
       [&] {
         BlockDelta delta;
         delta.new_size = large.size();
         delta.new_runs = {{0, large.size()}};
         FaultingSink diff(20);
         uint64_t size = 0;
         return WriteDeltaDiffFile(delta, large_file, diff, &size);
       }},
  };
  // The first round lets the runtime start the threads it keeps (a
  // sanitizer's, the dump writer's); the second must leave no more.
  size_t threads_before = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", round " << round);
      EXPECT_EQ(c.run(), kVeskError);
      if (round == 1) {
        ASSERT_TRUE(ThreadsBackTo(threads_before)) << ThreadCount() << " threads left";
      }
      EXPECT_EQ(access(dumps.Sub(platform::kFilteredDumpName).c_str(), F_OK), 0);
      unlink(dumps.Sub(platform::kFilteredDumpName).c_str());
    }
    if (round == 0) threads_before = SettledThreadCount();
  }
}

}  // namespace
}  // namespace vesk::delta
