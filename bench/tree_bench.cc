// In-memory directory trees: creating and listing many entries in one
// directory, loading a large tree, and finding a node by file id.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/volume/mcb_dir_entry.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/tree_test_support.h"

namespace {

using vesk::client::Mcb;
using vesk::client::testing::TreeVolume;

// Widens each ASCII character of "file" plus the decimal index into one char16_t unit, e.g. 42
// gives u"file42"; LargeTree puts "d" in front of it for directory names.
std::u16string Name(int i) {
  const std::string s = "file" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// Creates n empty files in a new directory; answers the directory.
Mcb* Fill(TreeVolume& v, int n) {
  Mcb* dir = v.Create(v.root(), u"dir", true);
  for (int i = 0; i < n; ++i) {
    // The last argument runs from 1 to n here. Any failed create aborts the process, so a timing
    // never covers a partly filled directory.
    if (v.Create(dir, Name(i), false, 0, static_cast<uint64_t>(i) + 1) == nullptr) std::abort();
  }
  return dir;
}

// Walks the directory by handing the same cursor back to ReadMcbDirEntry on every call, counting
// one per entry. It stops at the first non-OK result or null entry, so a read error shows up only
// as a short count.
int ListAll(const TreeVolume& v, uint32_t dir) {
  uint32_t cursor = 0;
  int count = 0;
  for (;;) {
    vesk::core::DirEntryHeader* e = nullptr;
    if (vesk::client::ReadMcbDirEntry(v.drive(), 0, dir, &cursor, nullptr, 0, &e) != kVeskOk ||
        e == nullptr) {
      break;
    }
    // Each entry comes back heap-allocated and is released here with free.
    std::free(e);
    ++count;
  }
  return count;
}

void BM_CreateInOneDirectory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Volume construction and destruction stay outside the timing: the clock runs only around
    // Fill, and is paused again before the block's end destroys the volume.
    state.PauseTiming();
    {
      // The second argument is n plus 64, the same shape LargeTree uses (its node count plus 64).
      auto v = std::make_unique<TreeVolume>(7, static_cast<uint32_t>(n + 64));
      if (!v->ok()) std::abort();
      state.ResumeTiming();
      benchmark::DoNotOptimize(Fill(*v, n));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// One iteration per size, because every iteration builds a whole volume of up to 50,000 files.
BENCHMARK(BM_CreateInOneDirectory)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ListOneDirectory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The volume is built and filled once, outside the loop, so only listing is timed.
  TreeVolume v(7, static_cast<uint32_t>(n + 64));
  if (!v.ok()) std::abort();
  Mcb* dir = Fill(v, n);
  for (auto _ : state) {
    // The listing must yield exactly n + 2 entries; any other count aborts, so a broken listing
    // cannot pass as a fast one.
    if (ListAll(v, dir->inode_number) != n + 2) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListOneDirectory)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// 130k nodes: 360 directories of 360 files under the root.
constexpr int kDirs = 360;
// 360 directories times 361 nodes (the directory plus its 360 files) is 129,960 nodes, the "130k"
// of the names.
constexpr int kFilesPerDir = 360;

TreeVolume& LargeTree() {
  // Built once on first call and shared by both 130k benchmarks; it is never deleted. Ids run in
  // creation order: directory d gets d * 361 + 1 and its files the next 360, so the last id given
  // is 129,960.
  static TreeVolume* v = [] {
    auto* volume = new TreeVolume(8, kDirs * (kFilesPerDir + 1) + 64);
    if (!volume->ok()) std::abort();
    uint64_t id = 1;
    for (int d = 0; d < kDirs; ++d) {
      // Directory names become u"dfile0", u"dfile1" and so on.
      Mcb* dir = volume->Create(volume->root(), u"d" + Name(d), true, 0, id++);
      for (int f = 0; f < kFilesPerDir; ++f) {
        if (volume->Create(dir, Name(f), false, 0, id++) == nullptr) std::abort();
      }
    }
    return volume;
  }();
  return *v;
}

void BM_LoadTree130k(benchmark::State& state) {
  TreeVolume& v = LargeTree();
  for (auto _ : state) {
    // The report is handed to DoNotOptimize so the reload cannot be dropped as unused.
    const auto report = v.Reload();
    benchmark::DoNotOptimize(report);
  }
  // Every reload counts all 129,960 nodes as items.
  state.SetItemsProcessed(state.iterations() * kDirs * (kFilesPerDir + 1));
}
BENCHMARK(BM_LoadTree130k)->Unit(benchmark::kMillisecond);

void BM_FindByFileId130k(benchmark::State& state) {
  TreeVolume& v = LargeTree();
  // 360 * 361 = 129,960, the highest id handed out in LargeTree.
  const uint64_t last = uint64_t{kDirs} * (kFilesPerDir + 1);
  uint64_t id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::client::FindMcbByFileId(v.drive(), 0, id));
    // The step moves through ids spread across the tree rather than neighbours, e.g. 1, 7920,
    // 15839, 23758.
    id = id % last + 7919;  // spread over the whole tree
  }
}
BENCHMARK(BM_FindByFileId130k)->Unit(benchmark::kMicrosecond);

}  // namespace

// The library's macro supplies main.
BENCHMARK_MAIN();
