// Benchmarks of the block-delta engine.
//
//   delta_bench                       in-memory pairs (1 MiB and 16 MiB)
//   delta_bench --pairs=DIR [gbench flags]
//                                     the file pairs in DIR, as files on disk
//   delta_bench generate DIR MIB...   writes the file pairs for those sizes
//   delta_bench block-length BYTES    prints the block length for a region
//
// A pair is DIR/<n>MiB.old and DIR/<n>MiB.<edit>.new; each benchmark writes
// the delta diff file of one pair (from the files, through the page cache)
// and reports its size as the counter delta_bytes. bench/delta_vs_rdiff.sh
// runs rdiff on the same pairs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/sync/delta/block_length.h"
#include "client/sync/delta/block_source.h"
#include "client/sync/delta/diff_file_reader.h"
#include "client/sync/delta/diff_file_writer.h"

namespace {

using vesk::delta::BlockSink;
using vesk::delta::BlockSource;

// A file read with pread.
class FileSource final : public BlockSource {
 public:
  explicit FileSource(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    size_ = static_cast<uint64_t>(lseek(fd_, 0, SEEK_END));
  }
  ~FileSource() override { close(fd_); }
  uint64_t Size() const override { return size_; }
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override {
    *bytes_read = 0;
    while (*bytes_read < length) {
      const ssize_t n = pread(fd_, static_cast<char*>(buffer) + *bytes_read, length - *bytes_read,
                              static_cast<off_t>(offset + *bytes_read));
      if (n < 0) return kVeskError;
      if (n == 0) break;
      *bytes_read += static_cast<size_t>(n);
    }
    return kVeskOk;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// A new file written with pwrite, cut to its final size at the end. An old
// file of the name is removed first, as rdiff's outputs are in the script:
// truncating a file just written makes some file systems flush it.
class FileSink final : public BlockSink {
 public:
  explicit FileSink(const std::string& path) {
    unlink(path.c_str());
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd_ < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~FileSink() override { close(fd_); }
  [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = pwrite(fd_, static_cast<const char*>(data) + done, length - done,
                               static_cast<off_t>(offset + done));
      if (n <= 0) return kVeskError;
      done += static_cast<size_t>(n);
    }
    return kVeskOk;
  }
  [[nodiscard]] ResultCode Finish(uint64_t size) override {
    return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? kVeskOk : kVeskError;
  }

 private:
  int fd_;
};

// Deterministic content, fast enough for 256 MiB.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  void Fill(uint8_t* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t v = Next();
      std::memcpy(out + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(Next());
  }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n);
    Fill(out.data(), n);
    return out;
  }
};

const char* const kEdits[] = {"append", "prepend", "insert", "scattered", "rewrite"};

// The edits, scaled with the file: append size/64 bytes; prepend one byte;
// insert size/1024 bytes just past the middle; one 64-byte overwrite per
// 128 KiB at random places; rewrite everything.
std::vector<uint8_t> Edited(const std::vector<uint8_t>& old_file, const std::string& edit,
                            Random& random) {
  const size_t size = old_file.size();
  std::vector<uint8_t> out = old_file;
  if (edit == "append") {
    const auto tail = random.Bytes(size / 64);
    out.insert(out.end(), tail.begin(), tail.end());
  } else if (edit == "prepend") {
    out.insert(out.begin(), static_cast<uint8_t>(random.Next()));
  } else if (edit == "insert") {
    const auto middle = random.Bytes(size / 1024);
    out.insert(out.begin() + static_cast<ptrdiff_t>(size / 2 + 12345), middle.begin(),
               middle.end());
  } else if (edit == "scattered") {
    for (size_t w = 0; w < size / (128 << 10); ++w) {
      random.Fill(out.data() + random.Next() % (size - 64), 64);
    }
  } else if (edit == "rewrite") {
    random.Fill(out.data(), size);
  }
  return out;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FileSink sink(path);
  if (sink.Write(0, bytes.data(), bytes.size()) != kVeskOk ||
      sink.Finish(bytes.size()) != kVeskOk) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

int Generate(const std::string& dir, const std::vector<size_t>& mebibytes) {
  for (size_t mib : mebibytes) {
    Random random{mib};
    const std::string stem = dir + "/" + std::to_string(mib) + "MiB";
    const auto old_file = random.Bytes(mib << 20);
    WriteFile(stem + ".old", old_file);
    for (const char* edit : kEdits) {
      WriteFile(stem + "." + edit + ".new", Edited(old_file, edit, random));
    }
  }
  return 0;
}

// Delta of one file pair on disk, written to a file next to it.
void BM_DeltaFiles(benchmark::State& state, const std::string& old_path,
                   const std::string& new_path) {
  const std::string diff_path = new_path + ".vdelta";
  uint64_t diff_size = 0;
  for (auto _ : state) {
    FileSource old_file(old_path);
    FileSource new_file(new_path);
    FileSink diff(diff_path);
    if (vesk::delta::WriteDiffFile(new_file, old_file, diff, &diff_size) != kVeskOk) {
      state.SkipWithError("WriteDiffFile failed");
      return;
    }
  }
  state.counters["delta_bytes"] = static_cast<double>(diff_size);
}

// Rebuilding the new file from the old one and the delta written above.
void BM_ApplyFiles(benchmark::State& state, const std::string& old_path,
                   const std::string& new_path) {
  const std::string diff_path = new_path + ".vdelta";
  for (auto _ : state) {
    FileSource old_file(old_path);
    FileSource diff(diff_path);
    FileSink target(new_path + ".rebuilt");
    uint64_t size = 0;
    if (vesk::delta::ApplyDiffFile(old_file, diff, target, {}, &size) != kVeskOk) {
      state.SkipWithError("ApplyDiffFile failed (run the delta benchmark first)");
      return;
    }
  }
}

void RegisterFilePairs(const std::string& dir) {
  std::vector<std::string> olds;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.ends_with(".old")) olds.push_back(name);
    }
    closedir(d);
  }
  std::sort(olds.begin(), olds.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str()) < std::atoi(b.c_str());
  });
  for (const std::string& old_name : olds) {
    const std::string stem = old_name.substr(0, old_name.size() - 4);
    for (const char* edit : kEdits) {
      const std::string old_path = dir + "/" + old_name;
      const std::string new_path = dir + "/" + stem + "." + edit + ".new";
      if (access(new_path.c_str(), R_OK) != 0) continue;
      benchmark::RegisterBenchmark(("delta/" + stem + "/" + edit).c_str(), BM_DeltaFiles, old_path,
                                   new_path)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("apply/" + stem + "/" + edit).c_str(), BM_ApplyFiles, old_path,
                                   new_path)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

// In memory: the engine alone, without file I/O.
void BM_DeltaMemory(benchmark::State& state, size_t size, const std::string& edit) {
  Random random{size};
  const auto old_file = random.Bytes(size);
  const auto new_file = Edited(old_file, edit, random);
  uint64_t diff_size = 0;
  for (auto _ : state) {
    vesk::delta::BufferSource o(old_file);
    vesk::delta::BufferSource n(new_file);
    vesk::delta::BufferSink diff;
    if (vesk::delta::WriteDiffFile(n, o, diff, &diff_size) != kVeskOk) {
      state.SkipWithError("WriteDiffFile failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * new_file.size()));
  state.counters["delta_bytes"] = static_cast<double>(diff_size);
}

void RegisterMemoryPairs() {
  for (size_t mib : {1, 16}) {
    for (const char* edit : kEdits) {
      benchmark::RegisterBenchmark(("delta_memory/" + std::to_string(mib) + "MiB/" + edit).c_str(),
                                   BM_DeltaMemory, size_t{mib} << 20, std::string(edit))
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "generate") == 0) {
    std::vector<size_t> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1, 16, 256};
    return Generate(argv[2], sizes);
  }
  if (argc == 3 && std::strcmp(argv[1], "block-length") == 0) {
    std::printf("%u\n", vesk::delta::DeltaBlockLength(std::strtoll(argv[2], nullptr, 10)));
    return 0;
  }
  // --pairs=DIR is ours; everything else goes to Google Benchmark.
  std::string pairs;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      pairs = argv[i] + 8;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (pairs.empty()) {
    RegisterMemoryPairs();
  } else {
    RegisterFilePairs(pairs);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
