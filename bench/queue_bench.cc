// The command queue store against a bare SQLite loop with the same settings
// (WAL, synchronous=FULL, same table and indexes), both on a real file: one
// command = store it, fetch the oldest, delete it. Prints commands per second
// of each and the ratio store / bare.
//
// The folder is $VESK_BENCH_DIR when set, else the system's temporary folder
// (which may be memory-backed: set VESK_BENCH_DIR to a disk folder to
// measure fsync cost).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bare_queue.h"
#include "client/sync/queue/cmd_queue_store.h"

namespace {

using vesk::bench::BareQueue;
using vesk::bench::kBareCommand;
using vesk::bench::kBareUuid;
using vesk::client::CmdQueueStore;
using vesk::client::QueuedCommand;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("VESK_BENCH_DIR");
    std::string pattern =
        (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
        "vesk_queue_bench_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string File() const { return path_ + "/veskop.dat"; }

 private:
  std::string path_;
};

// One command through the store: store it, fetch the oldest, delete it.
bool StoreRoundTripOnce(CmdQueueStore& store, QueuedCommand* row);

void StoreRoundTrip(benchmark::State& state) {
  BenchDir dir;
  CmdQueueStore store;
  if (store.Open(dir.File()) != kVeskOk) {
    state.SkipWithError("cannot open the store");
    return;
  }
  QueuedCommand row;
  for (auto _ : state) {
    if (!StoreRoundTripOnce(store, &row)) {
      state.SkipWithError("store operation failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StoreRoundTrip)->Name("queue/store")->UseRealTime();

bool StoreRoundTripOnce(CmdQueueStore& store, QueuedCommand* row) {
  bool ok = store.EnqueueCommand(0, 7, kBareUuid, 12, kBareCommand.data(), kBareCommand.size(),
                                 3000) == kVeskOk &&
            store.FetchOldestCommand(row) == kVeskOk &&
            store.DeleteQueuedCommand(row->id) == kVeskOk;
  benchmark::DoNotOptimize(row->cmd.data());
  return ok;
}

void BareSqliteRoundTrip(benchmark::State& state) {
  BenchDir dir;
  BareQueue bare(dir.File());
  if (!bare.ok()) {
    state.SkipWithError("cannot open the database");
    return;
  }
  for (auto _ : state) {
    if (!bare.RoundTrip()) {
      state.SkipWithError("statement failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareSqliteRoundTrip)->Name("queue/bare_sqlite")->UseRealTime();

// Both side by side in short alternating bursts, so that a disk whose speed
// drifts (other work on the machine) weighs on both alike. Counters:
// store_cps, bare_cps and ratio (store / bare).
void Interleaved(benchmark::State& state) {
  BenchDir store_dir;
  BenchDir bare_dir;
  CmdQueueStore store;
  BareQueue bare(bare_dir.File());
  if (store.Open(store_dir.File()) != kVeskOk || !bare.ok()) {
    state.SkipWithError("cannot open");
    return;
  }
  constexpr int kBurst = 10;
  QueuedCommand row;
  double store_seconds = 0;
  double bare_seconds = 0;
  int64_t bursts = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      if (!StoreRoundTripOnce(store, &row)) {
        state.SkipWithError("store operation failed");
        return;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      if (!bare.RoundTrip()) {
        state.SkipWithError("statement failed");
        return;
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    store_seconds += std::chrono::duration<double>(t1 - t0).count();
    bare_seconds += std::chrono::duration<double>(t2 - t1).count();
    ++bursts;
  }
  double commands = static_cast<double>(bursts * kBurst);
  state.counters["store_cps"] = commands / store_seconds;
  state.counters["bare_cps"] = commands / bare_seconds;
  state.counters["ratio"] = bare_seconds / store_seconds;
}
BENCHMARK(Interleaved)->Name("queue/interleaved")->UseRealTime();

// Prints the usual table, then commands per second of each and the ratio,
// from the interleaved run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.counters.count("ratio") == 0) continue;
      store_ = run.counters.at("store_cps").value;
      bare_ = run.counters.at("bare_cps").value;
      ratio_ = run.counters.at("ratio").value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratio_ > 0) {
      std::printf(
          "interleaved: store %.0f commands/s, bare SQLite %.0f commands/s, ratio %.2f "
          "(goal >= 0.80)\n",
          store_, bare_, ratio_);
    }
  }

 private:
  double store_ = 0;
  double bare_ = 0;
  double ratio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
