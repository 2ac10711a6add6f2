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

#include "client/sync/cmd_queue_store.h"

namespace {

using vesk::client::CmdQueueStore;
using vesk::client::QueuedCommand;

constexpr char kUuid[] = "0123456789abcdef0123456789abcdef";
// A typical create command: about 150 bytes.
const std::string kCommand(150, 'c');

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

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The bare loop: the same table, index and settings through SQLite's C API.
class BareQueue {
 public:
  explicit BareQueue(const std::string& file) {
    ok_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) == SQLITE_OK &&
          Exec(db_, "PRAGMA journal_mode=WAL;") && Exec(db_, "PRAGMA synchronous=FULL;") &&
          Exec(db_,
               "CREATE TABLE IF NOT EXISTS veskcmd_queue (vesk_id INTEGER PRIMARY KEY "
               "AUTOINCREMENT, time_stamp BIGINT, cmd_type INTEGER, file_uuid VARCHAR(36), "
               "cmd_len INTEGER, cmd BLOB, inodeNo INTEGER, container_id INTEGER, delay "
               "INTEGER, flag INTEGER);"
               "CREATE INDEX IF NOT EXISTS veskcmd_queue_by_file ON veskcmd_queue (file_uuid, "
               "cmd_type);") &&
          Prepare(
              "INSERT INTO veskcmd_queue (time_stamp, cmd_type, file_uuid, cmd_len, cmd, "
              "inodeNo, container_id, delay, flag) VALUES (?,?,?,?,?,?,?,?,?);",
              &insert_) &&
          Prepare(
              "SELECT vesk_id, time_stamp, cmd_type, file_uuid, cmd_len, cmd, inodeNo, "
              "container_id, delay FROM veskcmd_queue WHERE flag=0 ORDER BY vesk_id "
              "LIMIT 1;",
              &select_) &&
          Prepare("DELETE FROM veskcmd_queue WHERE vesk_id = ?;", &remove_);
  }
  ~BareQueue() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(remove_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

  // One command: store, fetch the oldest, delete.
  bool RoundTrip() {
    sqlite3_bind_int64(insert_, 1, ++stamp_);
    sqlite3_bind_int(insert_, 2, 12);
    sqlite3_bind_text(insert_, 3, kUuid, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(kCommand.size()));
    sqlite3_bind_blob(insert_, 5, kCommand.data(), static_cast<int>(kCommand.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(insert_, 6, 7);
    sqlite3_bind_int(insert_, 7, 0);
    sqlite3_bind_int(insert_, 8, 3000);
    sqlite3_bind_int(insert_, 9, 0);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    ok = ok && sqlite3_step(select_) == SQLITE_ROW;
    int64_t id = ok ? sqlite3_column_int64(select_, 0) : 0;
    if (ok) {
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(select_, 5));
      copy_.assign(blob, blob + sqlite3_column_bytes(select_, 5));
    }
    sqlite3_reset(select_);
    sqlite3_bind_int64(remove_, 1, id);
    ok = ok && sqlite3_step(remove_) == SQLITE_DONE;
    sqlite3_reset(remove_);
    benchmark::DoNotOptimize(copy_.data());
    return ok;
  }

 private:
  bool Prepare(const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  std::vector<uint8_t> copy_;
  int64_t stamp_ = 0;
  bool ok_ = false;
};

bool StoreRoundTripOnce(CmdQueueStore& store, QueuedCommand* row) {
  bool ok =
      store.EnqueueCommand(0, 7, kUuid, 12, kCommand.data(), kCommand.size(), 3000) == kVeskOk &&
      store.FetchOldestCommand(row) == kVeskOk && store.DeleteQueuedCommand(row->id) == kVeskOk;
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
