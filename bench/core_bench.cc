// VeskCore: format, open and close of a 10 GiB volume (with and without the
// diff container's data file pre-sized), compared with allocating the same
// files with fallocate alone; 100k inode creations on 8 threads; and add
// and find in one directory of 10k entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "core/vesk_core.h"
#include "platform/file_io.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::core::FsParams;

// Gives the elapsed time from `from` to `to` as a double number of seconds.
double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
using Folder = vesk::core::testing::TempFolder;

// The memset zeroes every field that is not set here, including the rest of container_folder. The
// copy below writes no terminator and relies on that zero. The slot appears again in every later
// call for the same volume, and each benchmark uses its own slot.
FsParams VolumeParams(const std::string& folder, uint8_t slot, uint32_t blocks, uint32_t inodes) {
  FsParams p;
  std::memset(&p, 0, sizeof(p));
  p.superblock_size = 4096;
  p.file_block_size = 262144;
  p.dir_block_size = 512;
  p.file_block_count = blocks;
  p.dir_block_count = 0x8000;
  p.inode_count = inodes;
  for (size_t i = 0; i < folder.size(); ++i) p.container_folder[i] = folder[i];
  p.root_dir_blocks = 2;
  p.root_guids[0][0] = 1;
  p.root_guids[1][0] = 2;
  p.drive_slot = slot;
  return p;
}

// 10 GiB divided by 256 KiB blocks: 10737418240 / 262144 = 40960 blocks.
constexpr uint32_t kTenGibBlocks = static_cast<uint32_t>((10ull << 30) / 262144);

using FileList = std::vector<std::pair<std::string, uint64_t>>;

// The container files in `folder` with their sizes (the record excluded).
FileList ContainerFiles(const std::string& folder) {
  FileList files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // rfind(prefix, 0) tests whether the name starts with "vesk."; any name containing ".vrf" is
    // skipped.
    if (name.rfind("vesk.", 0) != 0 || name.find(".vrf") != std::string::npos) continue;
    files.emplace_back(name, entry.file_size());
  }
  return files;
}

// Allocates the same files in `to` with fallocate alone; answers seconds.
double FallocateLike(const FileList& files, const std::string& to, uint64_t* bytes) {
  *bytes = 0;
  // The timing covers each open, AllocateRange and close. O_TRUNC starts every file empty. *bytes
  // is reset on each call, so the caller ends up with the last call's total.
  auto start = Clock::now();
  for (const auto& [name, size] : files) {
    int fd = ::open((to + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    vesk::platform::AllocateRange(fd, 0, size);
    ::close(fd);
    *bytes += size;
  }
  return Seconds(start, Clock::now());
}

void BM_FormatOpenClose10GiB(benchmark::State& state) {
  // range(0) is 0 or 1 and is copied into data_container_space for the format only.
  const bool presize_data = state.range(0) != 0;
  CipherHandle* cipher = VeskAllocCryptoCtx();
  cipher->disabled = 1;
  Guid group{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  double format_s = 0, finish_s = 0, open_s = 0, close_s = 0, fallocate_s = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    Folder folder;
    FsParams params = VolumeParams(folder.path(), 0, kTenGibBlocks, 0x20000);
    params.data_container_space = presize_data ? 1 : 0;
    auto t0 = Clock::now();
    if (VeskFormat(&params) != kVeskOk) state.SkipWithError("format failed");
    auto t1 = Clock::now();
    VeskFinishFormat(0, 0, 0);
    auto t2 = Clock::now();
    const FileList formatted = ContainerFiles(folder.path());  // before the open resizes them
    auto t2_open = Clock::now();
    // The params are rebuilt for the open. VolumeParams zeroes data_container_space, so the open
    // sees 0 in both variants.
    params = VolumeParams(folder.path(), 0, kTenGibBlocks, 0x20000);
    if (veskInitializeFileSystem(&params, cipher, &group) != kVeskOk) {
      state.SkipWithError("open failed");
    }
    auto t3 = Clock::now();
    veskUninitializeFileSystem(0, 0, 0, cipher);
    auto t4 = Clock::now();
    // The time between t2 and t2_open, spent listing the files, is left out of the manual time. So
    // is the fallocate baseline.
    state.SetIterationTime(Seconds(t0, t2) + Seconds(t2_open, t4));
    format_s += Seconds(t0, t1);
    finish_s += Seconds(t1, t2);
    open_s += Seconds(t2_open, t3);
    close_s += Seconds(t3, t4);

    // A separate fresh folder, so the baseline files do not collide with the formatted ones of the
    // same names.
    Folder baseline;
    fallocate_s += FallocateLike(formatted, baseline.path(), &bytes);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["format_ms"] = format_s / n * 1e3;
  state.counters["finish_ms"] = finish_s / n * 1e3;
  state.counters["open_ms"] = open_s / n * 1e3;
  state.counters["close_ms"] = close_s / n * 1e3;
  state.counters["fallocate_ms"] = fallocate_s / n * 1e3;
  // This is a ratio of totals: a value above 1 means formatting took longer than allocating the
  // same bytes with fallocate.
  state.counters["format_vs_fallocate"] = format_s / fallocate_s;
  state.counters["bytes_allocated"] = static_cast<double>(bytes);
  VeskFreeCryptoCtx(cipher);
}
BENCHMARK(BM_FormatOpenClose10GiB)
    ->ArgName("presize_data")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Eight threads each make 12500 calls on slot 1. The third argument is 1 when i is a multiple of
// 16, which is 782 of each thread's calls (0, 16, …, 12496).
void BM_CreateInodes8Threads(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kCreates = 100000;
  CipherHandle* cipher = VeskAllocCryptoCtx();
  cipher->disabled = 1;
  Guid group{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  for (auto _ : state) {
    Folder folder;
    FsParams params = VolumeParams(folder.path(), 1, kTenGibBlocks, 0x20000);
    if (VeskFormat(&params) != kVeskOk) {
      state.SkipWithError("format failed");
      break;
    }
    VeskFinishFormat(1, 0, 0);
    params = VolumeParams(folder.path(), 1, kTenGibBlocks, 0x20000);
    if (veskInitializeFileSystem(&params, cipher, &group) != kVeskOk) {
      state.SkipWithError("open failed");
      break;
    }
    std::vector<std::thread> threads;
    // The clock starts before the threads are spawned, so spawning and joining count toward the
    // time.
    auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kCreates / kThreads; ++i) {
          benchmark::DoNotOptimize(veskCreateInode(1, 0, i % 16 == 0 ? 1 : 0));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    state.SetIterationTime(Seconds(start, Clock::now()));
    veskUninitializeFileSystem(1, 0, 0, cipher);
  }
  // Items are iterations times 100000, so 500000 for the 5 iterations.
  state.SetItemsProcessed(state.iterations() * kCreates);
  VeskFreeCryptoCtx(cipher);
}
BENCHMARK(BM_CreateInodes8Threads)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Add and find in one directory of 10k entries: the adds (each walks the
// directory for room), then finds by name in other letter case (served by
// the directory cache), then finds of names that are not there.
void BM_Directory10k(benchmark::State& state) {
  constexpr int kEntries = 10000;
  constexpr uint32_t kSlot = 2;
  CipherHandle* cipher = VeskAllocCryptoCtx();
  cipher->disabled = 1;
  Guid group{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Builds the 14 UTF-16 units "file-NNNNN.txt", writing i's last five decimal digits from
  // position 9 back to 5 and replacing the first character. For example, i=42 with u'F' gives
  // "File-00042.txt".
  auto name_of = [](int i, char16_t first) {
    std::u16string name = u"file-00000.txt";
    name[0] = first;
    for (int at = 9, v = i; at >= 5; --at, v /= 10) name[at] = static_cast<char16_t>(u'0' + v % 10);
    return name;
  };
  double add_s = 0, find_s = 0, miss_s = 0;
  for (auto _ : state) {
    Folder folder;
    FsParams params = VolumeParams(folder.path(), kSlot, 4096, 0x20000);
    if (VeskFormat(&params) != kVeskOk) {
      state.SkipWithError("format failed");
      break;
    }
    VeskFinishFormat(kSlot, 0, 0);
    params = VolumeParams(folder.path(), kSlot, 4096, 0x20000);
    if (veskInitializeFileSystem(&params, cipher, &group) != kVeskOk) {
      state.SkipWithError("open failed");
      break;
    }
    // Holds an 8-byte header followed by the 14 name units (28 bytes), 36 bytes in total. The
    // header's third field, 14, matches the name length.
    std::vector<uint8_t> entry(8 + 14 * 2);
    auto t0 = Clock::now();
    for (int i = 0; i < kEntries; ++i) {
      const std::u16string name = name_of(i, u'f');
      vesk::core::DirEntryHeader h{static_cast<uint32_t>(100 + i), 0, 14, 1};
      std::memcpy(entry.data(), &h, sizeof(h));
      std::memcpy(entry.data() + 8, name.data(), 28);
      if (veskAddDiretoryEntry(kSlot, 0, 2,
                               reinterpret_cast<const vesk::core::DirEntryHeader*>(entry.data())) !=
          kVeskOk) {
        state.SkipWithError("add failed");
        break;
      }
    }
    auto t1 = Clock::now();
    // The names are stored with 'f' and looked up with 'F', so each find has to match regardless
    // of letter case. A cursor of 0 starts each search from the beginning.
    for (int i = 0; i < kEntries; ++i) {
      const std::u16string name = name_of(i, u'F');
      uint32_t cursor = 0;
      vesk::core::DirEntryHeader* copy = nullptr;
      if (veskFindDirEntryByName(kSlot, 0, 2, &cursor, name.data(), 14, &copy) != kVeskOk ||
          copy == nullptr) {
        state.SkipWithError("entry not found");
      }
      std::free(copy);
    }
    auto t2 = Clock::now();
    // Names beginning with 'x' were never added. A missing entry may still return kVeskOk, and
    // only a different status counts as an error.
    for (int i = 0; i < 1000; ++i) {
      const std::u16string name = name_of(i, u'x');
      uint32_t cursor = 0;
      vesk::core::DirEntryHeader* copy = nullptr;
      if (veskFindDirEntryByName(kSlot, 0, 2, &cursor, name.data(), 14, &copy) != kVeskOk) {
        state.SkipWithError("search failed");
      }
      std::free(copy);
    }
    auto t3 = Clock::now();
    // The manual time covers adds and finds only; the misses are reported solely through their own
    // counter.
    state.SetIterationTime(Seconds(t0, t2));
    add_s += Seconds(t0, t1);
    find_s += Seconds(t1, t2);
    miss_s += Seconds(t2, t3);
    veskUninitializeFileSystem(kSlot, 0, 0, cipher);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["add_all_ms"] = add_s / n * 1e3;
  // Per-entry microseconds. For example, 3 s of adds over 3 iterations gives 1 s / 10000 × 1e6 =
  // 100 µs each.
  state.counters["add_us_each"] = add_s / n / kEntries * 1e6;
  state.counters["find_us_each"] = find_s / n / kEntries * 1e6;
  state.counters["find_miss_us_each"] = miss_s / n / 1000 * 1e6;
  VeskFreeCryptoCtx(cipher);
}
BENCHMARK(BM_Directory10k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sequential 256 KiB and random 4 KiB writes and reads of a 1 GiB file
// through veskWriteInode and veskReadInode, against pwrite and pread of a
// plain 1 GiB file in the same folder and run. The cipher is off, as the
// client runs it. Counters: MB/s of each and the ratio core / plain.
void BM_FileIo1GiB(benchmark::State& state) {
  constexpr uint32_t kSlot = 3;
  constexpr uint64_t kFileBytes = 1ull << 30;
  constexpr uint32_t kSequential = 256 * 1024;
  constexpr uint32_t kRandom = 4096;
  constexpr int kRandomOps = 20000;
  CipherHandle* cipher = VeskAllocCryptoCtx();
  cipher->disabled = 1;
  Guid group{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::vector<uint8_t> buffer(kSequential, 0x5A);
  std::vector<uint64_t> offsets(kRandomOps);
  // A xorshift64 sequence generated once, so every round and both sides use the same offsets. x
  // mod 262144 pages × 4096 gives 4 KiB-aligned offsets from 0 to 1 GiB − 4096.
  uint64_t x = 88172645463325252ull;
  for (uint64_t& offset : offsets) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    offset = x % (kFileBytes / kRandom) * kRandom;
  }
  // gib_mb is 1073.741824 and random_mb is 20000 × 4096 / 1e6 = 81.92. Both are decimal megabytes
  // for the MB/s counters.
  const double gib_mb = static_cast<double>(kFileBytes) / 1e6;
  const double random_mb = static_cast<double>(kRandomOps) * kRandom / 1e6;
  // Indices 0–3 stand for sequential write, sequential read, random write and random read,
  // matching `names` below.
  double core_s[4] = {}, raw_s[4] = {};

  for (auto _ : state) {
    Folder folder;
    // (1 GiB / 256 KiB) × 2 = 8192 blocks, twice the file's size.
    const uint32_t blocks = static_cast<uint32_t>((kFileBytes / 262144) * 2);
    FsParams params = VolumeParams(folder.path(), kSlot, blocks, 0x1000);
    if (VeskFormat(&params) != kVeskOk) {
      state.SkipWithError("format failed");
      break;
    }
    VeskFinishFormat(kSlot, 0, 0);
    params = VolumeParams(folder.path(), kSlot, blocks, 0x1000);
    if (veskInitializeFileSystem(&params, cipher, &group) != kVeskOk) {
      state.SkipWithError("open failed");
      break;
    }
    const uint32_t inode = veskCreateInode(kSlot, 0, 0);
    const int raw =
        ::open((folder.path() + "/plain.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // veskCreateInode's result of 0xFFFFFFFF is treated as failure here, as is a negative
    // descriptor from open.
    bool ok = inode != 0xFFFFFFFFu && raw >= 0;
    uint32_t done = 0;
    // The 64-bit offset is passed as its low and high 32-bit halves. `ok &=` records any failure
    // while the loops keep running.
    auto core_write = [&](uint64_t offset, uint32_t length) {
      ok &= veskWriteInode(kSlot, 0, inode, static_cast<uint32_t>(offset),
                           static_cast<uint32_t>(offset >> 32), length, buffer.data(), &done, 1,
                           cipher, 1) == kVeskOk;
    };
    // A read counts only if it succeeded and returned the full length.
    auto core_read = [&](uint64_t offset, uint32_t length) {
      ok &= veskReadInode(kSlot, 0, inode, static_cast<uint32_t>(offset),
                          static_cast<uint32_t>(offset >> 32), length, buffer.data(), &done, 1,
                          cipher) == kVeskOk &&
            done == length;
    };
    auto raw_write = [&](uint64_t offset, uint32_t length) {
      ok &= vesk::platform::WriteFullAt(raw, buffer.data(), length, offset);
    };
    auto raw_read = [&](uint64_t offset, uint32_t length) {
      ok &= vesk::platform::ReadFullAt(raw, buffer.data(), length, offset);
    };
    // Each side writes into a page cache holding neither file (no writeback
    // or reclaim left over from the other side), then reads what it wrote.
    const int data_file = ::open((folder.path() + "/vesk.fdt0").c_str(), O_RDONLY);
    // sync runs first because POSIX_FADV_DONTNEED does not drop dirty pages. A length of 0 means
    // to the end of the file. The container data file is advised only if it could be opened.
    auto drop_caches = [&] {
      ::sync();
      ::posix_fadvise(raw, 0, 0, POSIX_FADV_DONTNEED);
      if (data_file >= 0) ::posix_fadvise(data_file, 0, 0, POSIX_FADV_DONTNEED);
    };
    auto sequential = [&](auto&& op) {
      auto start = Clock::now();
      // 1 GiB / 256 KiB = 4096 operations, covering the whole file once.
      for (uint64_t offset = 0; offset < kFileBytes; offset += kSequential) op(offset, kSequential);
      return Seconds(start, Clock::now());
    };
    auto random = [&](auto&& op) {
      auto start = Clock::now();
      for (uint64_t offset : offsets) op(offset, kRandom);
      return Seconds(start, Clock::now());
    };
    // The machine's page cache makes single runs noisy: each side runs three
    // rounds from an empty file, the order alternating, and keeps its best.
    vesk::core::InodeRecord* record = nullptr;
    // The record is loaded once and kept across every round, so that each core reset can read
    // address_count and clear size. It is unloaded after the rounds.
    if (veskLoadInode(kSlot, 0, inode, &record) != kVeskOk) ok = false;
    auto run_side = [&](bool core, double* best) {
      if (core) {
        if (veskTruncateInode(kSlot, 0, inode, static_cast<int32_t>(record->address_count)) !=
            kVeskOk) {
          ok = false;
        }
        record->size = 0;
      } else if (::ftruncate(raw, 0) != 0) {
        ok = false;
      }
      drop_caches();
      double times[4];
      if (core) {
        times[0] = sequential(core_write);
        times[1] = sequential(core_read);
        times[2] = random(core_write);
        times[3] = random(core_read);
      } else {
        times[0] = sequential(raw_write);
        times[1] = sequential(raw_read);
        times[2] = random(raw_write);
        times[3] = random(raw_read);
      }
      // Each of the four phases keeps its own minimum, so one side's best times may come from
      // different rounds.
      for (int i = 0; i < 4; ++i) best[i] = std::min(best[i], times[i]);
    };
    // 1e9 seconds is far above any measured time, so the first round always replaces it.
    double core_best[4] = {1e9, 1e9, 1e9, 1e9};
    double raw_best[4] = {1e9, 1e9, 1e9, 1e9};
    // Round 0 runs plain then core, round 1 core then plain, round 2 plain then core. The loop
    // stops after the first failed call.
    for (int round = 0; round < 3 && ok; ++round) {
      run_side(round % 2 == 1, round % 2 == 1 ? core_best : raw_best);
      run_side(round % 2 == 0, round % 2 == 0 ? core_best : raw_best);
    }
    if (record != nullptr && veskUnloadInode(kSlot, 0, inode) != kVeskOk) ok = false;
    for (int i = 0; i < 4; ++i) {
      core_s[i] += core_best[i];
      raw_s[i] += raw_best[i];
    }
    if (data_file >= 0) ::close(data_file);
    if (!ok) state.SkipWithError("an I/O call failed");
    // Only the core side's four best times make up the manual time; the plain side shows up only
    // in the counters.
    state.SetIterationTime(core_best[0] + core_best[1] + core_best[2] + core_best[3]);
    ::close(raw);
    veskUninitializeFileSystem(kSlot, 0, 0, cipher);
  }
  const char* names[4] = {"seq_write", "seq_read", "rand4k_write", "rand4k_read"};
  for (int i = 0; i < 4; ++i) {
    const double mb = i < 2 ? gib_mb : random_mb;
    const double n = static_cast<double>(state.iterations());
    state.counters[std::string(names[i]) + "_core_MBps"] = mb * n / core_s[i];
    state.counters[std::string(names[i]) + "_plain_MBps"] = mb * n / raw_s[i];
    // raw_s / core_s is core throughput over plain throughput. For example, core taking 2 s where
    // plain takes 1 s gives 0.5.
    state.counters[std::string(names[i]) + "_ratio"] = raw_s[i] / core_s[i];
  }
  VeskFreeCryptoCtx(cipher);
}
// A single iteration: each one already runs both sides three times over a 1 GiB file.
BENCHMARK(BM_FileIo1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main(), which parses Google Benchmark's flags and runs every registered benchmark
// above.
BENCHMARK_MAIN();
