// Throughput of VeskUtil's hashes, checksums, digests and cipher over one
// 256 KiB block, beside memcpy and zlib's adler32 of the same block. Each
// result reports bytes per second; the summary prints each one's ratio to
// memcpy (and the checksums' to adler32, which they must at least match).

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/vesk_util.h"

namespace {

// 262,144 bytes, the amount every benchmark handles per iteration and the figure Finish multiplies
// by.
constexpr size_t kBlock = 256 * 1024;

const std::vector<uint8_t>& Block() {
  // Built once from a 32-bit linear congruential step, keeping each state's top byte. The seed is
  // fixed, so every run hashes the same bytes and results compare across runs.
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(kBlock);
    uint32_t x = 0x12345678;
    for (auto& byte : b) {
      x = x * 1664525 + 1013904223;
      byte = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return block;
}

void Finish(benchmark::State& state) {
  // Bytes per second come from iterations times 262,144; RatioReporter reads this as the
  // "bytes_per_second" counter.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> out(kBlock);
  for (auto _ : state) {
    // Block() returns the same static vector each call, so the loop pays only the static's guard
    // check beyond the copy.
    std::memcpy(out.data(), Block().data(), kBlock);
    benchmark::DoNotOptimize(out.data());
    // DoNotOptimize and ClobberMemory make the copy a visible write, so it cannot be removed as
    // dead.
    benchmark::ClobberMemory();
  }
  Finish(state);
}

void BM_Adler32(benchmark::State& state) {
  for (auto _ : state) {
    // Seeded with 1, zlib's starting value for adler32.
    benchmark::DoNotOptimize(adler32(1, Block().data(), kBlock));
  }
  Finish(state);
}

void BM_WeakHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WeakHash(Block().data(), kBlock));
  Finish(state);
}

void BM_RollsumUpdate(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh zero-initialised sum on each pass, so every iteration starts from the same state.
    Rollsum sum{};
    RollsumUpdate(&sum, Block().data(), kBlock);
    benchmark::DoNotOptimize(sum);
  }
  Finish(state);
}

void BM_MyFnv32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MyFnv32(Block().data(), kBlock));
  Finish(state);
}

void BM_MyFnv64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MyFnv64(Block().data(), kBlock));
  Finish(state);
}

void BM_MyFnv64_2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MyFnv64_2(Block().data(), kBlock));
  Finish(state);
}

void BM_Md4(benchmark::State& state) {
  uint8_t digest[16];
  for (auto _ : state) {
    // The last argument is 4 here and 5 in BM_Md5. A non-OK result ends the benchmark with an
    // error instead of timing failing calls.
    if (VeskDigest(digest, Block().data(), kBlock, 4) != kVeskOk) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  Finish(state);
}

void BM_Md5(benchmark::State& state) {
  uint8_t digest[16];
  for (auto _ : state) {
    if (VeskDigest(digest, Block().data(), kBlock, 5) != kVeskOk) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  Finish(state);
}

// The cipher as VeskCore drives it: an enabled handle keyed with the 32
// characters of a GUID text (AES-256), one call per 512-byte sector.
template <bool kEncrypt>
void BM_Cipher(benchmark::State& state) {
  // Allocated per run and freed after the loop. If setup fails, SkipWithError before the loop
  // means the library runs no iterations, and the handle is still freed.
  CipherHandle* handle = VeskAllocCryptoCtx();
  const char key[] = "0123456789ABCDEF0123456789ABCDEF";
  if (VeskInitCrypto(reinterpret_cast<const uint8_t*>(key), 32, handle) != kVeskOk) {
    state.SkipWithError("cipher setup failed");
  }
  // The block is copied because the calls work in place; the shared block stays unchanged for the
  // other benchmarks. Each iteration works on the previous iteration's output.
  std::vector<uint8_t> data = Block();
  const size_t sector = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // With argument 512 this makes 512 calls per iteration; with 262,144 it makes a single call
    // over the whole block.
    for (size_t at = 0; at < kBlock; at += sector) {
      const ResultCode rc = kEncrypt ? VeskEncryptDataBlk(data.data() + at, sector, handle)
                                     : VeskDecryptDataBlk(data.data() + at, sector, handle);
      benchmark::DoNotOptimize(rc);
    }
    benchmark::DoNotOptimize(data.data());
  }
  Finish(state);
  VeskFreeCryptoCtx(handle);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Adler32);
BENCHMARK(BM_WeakHash);
BENCHMARK(BM_RollsumUpdate);
BENCHMARK(BM_MyFnv32);
BENCHMARK(BM_MyFnv64);
BENCHMARK(BM_MyFnv64_2);
BENCHMARK(BM_Md4);
BENCHMARK(BM_Md5);
// Name() sets the reported name, so the ratio table lists BM_AesCbcEncrypt/512 and
// BM_AesCbcEncrypt/262144.
BENCHMARK(BM_Cipher<true>)->Name("BM_AesCbcEncrypt")->Arg(512)->Arg(kBlock);
BENCHMARK(BM_Cipher<false>)->Name("BM_AesCbcDecrypt")->Arg(512)->Arg(kBlock);

// Collects bytes per second of every run, then prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Coloured output only when stdout is a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // Only iteration runs are kept. Aggregate rows such as means over repetitions also carry the
      // counter and would otherwise be listed twice.
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        rates_.emplace_back(run.benchmark_name(), it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    // Looked up by exact benchmark name. BM_Memcpy and BM_Adler32 take no arguments, so their
    // names are plain.
    double memcpy_rate = Rate("BM_Memcpy");
    double adler_rate = Rate("BM_Adler32");
    // If either baseline did not run (filtered out or failed), no table is printed at all.
    if (memcpy_rate <= 0 || adler_rate <= 0) return;
    std::printf("\n%-28s %12s %10s %10s\n", "benchmark", "MB/s", "/memcpy", "/adler32");
    for (const auto& [name, rate] : rates_) {
      // For example, a rate of 5e9 bytes per second beside memcpy at 1e10 prints 5000 MB/s and
      // 0.500.
      std::printf("%-28s %12.0f %10.3f %10.3f\n", name.c_str(), rate / 1e6, rate / memcpy_rate,
                  rate / adler_rate);
    }
  }

 private:
  // A linear search that answers the first match, or 0 when the name never ran; PrintRatios treats
  // 0 as absent.
  double Rate(const std::string& name) const {
    for (const auto& [n, rate] : rates_) {
      if (n == name) return rate;
    }
    return 0;
  }
  std::vector<std::pair<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Every run passes through ReportRuns, which fills rates_ before PrintRatios reads it.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
