// VeskCore: format, open and close of a 10 GiB volume (with and without the
// diff container's data file pre-sized), compared with allocating the same
// files with fallocate alone; and 100k inode creations on 8 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/vesk_core.h"
#include "platform/file_io.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::core::FsParams;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class Folder {
 public:
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/vesk-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

constexpr uint32_t kTenGibBlocks = static_cast<uint32_t>((10ull << 30) / 262144);

using FileList = std::vector<std::pair<std::string, uint64_t>>;

// The container files in `folder` with their sizes (the record excluded).
FileList ContainerFiles(const std::string& folder) {
  FileList files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vesk.", 0) != 0 || name.find(".vrf") != std::string::npos) continue;
    files.emplace_back(name, entry.file_size());
  }
  return files;
}

// Allocates the same files in `to` with fallocate alone; answers seconds.
double FallocateLike(const FileList& files, const std::string& to, uint64_t* bytes) {
  *bytes = 0;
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
    params = VolumeParams(folder.path(), 0, kTenGibBlocks, 0x20000);
    if (veskInitializeFileSystem(&params, cipher, &group) != kVeskOk) {
      state.SkipWithError("open failed");
    }
    auto t3 = Clock::now();
    veskUninitializeFileSystem(0, 0, 0, cipher);
    auto t4 = Clock::now();
    state.SetIterationTime(Seconds(t0, t2) + Seconds(t2_open, t4));
    format_s += Seconds(t0, t1);
    finish_s += Seconds(t1, t2);
    open_s += Seconds(t2_open, t3);
    close_s += Seconds(t3, t4);

    Folder baseline;
    fallocate_s += FallocateLike(formatted, baseline.path(), &bytes);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["format_ms"] = format_s / n * 1e3;
  state.counters["finish_ms"] = finish_s / n * 1e3;
  state.counters["open_ms"] = open_s / n * 1e3;
  state.counters["close_ms"] = close_s / n * 1e3;
  state.counters["fallocate_ms"] = fallocate_s / n * 1e3;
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

void BM_CreateInodes8Threads(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kCreates = 100000;
  CipherHandle* cipher = VeskAllocCryptoCtx();
  cipher->disabled = 1;
  Guid group{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  for (auto _ : state) {
    Folder folder;
    FsParams params = VolumeParams(folder.path(), 1, kTenGibBlocks, 0x20000);
    VeskFormat(&params);
    VeskFinishFormat(1, 0, 0);
    params = VolumeParams(folder.path(), 1, kTenGibBlocks, 0x20000);
    veskInitializeFileSystem(&params, cipher, &group);
    std::vector<std::thread> threads;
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
  state.SetItemsProcessed(state.iterations() * kCreates);
  VeskFreeCryptoCtx(cipher);
}
BENCHMARK(BM_CreateInodes8Threads)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
