// Overlay queries: the seven overlay handlers of the shell extension asking
// about the 10,000 files of one folder, against the bare round trip of the
// query channel (mutex, query event, answer event; no handler, no posters'
// lock) in the same run, both answered by one server process. Prints
// queries per second and, at the end, the ratio of the two (goal: 0.6 or
// more). A third benchmark asks about items off the client's drives, which
// must cost no round trip.
//
// The server stands in for the client's query server: it answers from a
// table of the folder's files, as the client answers from its tree.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shell_channels.h"
#include "platform/shell_interfaces.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/text.h"
#include "shellext/class_ids.h"
#include "shellext/exports.h"

namespace {

using namespace vesk::platform;
using vesk::platform::testing::TempIpcDir;

constexpr int kFiles = 10000;

// Zero-pads the index to five digits, e.g. 42 gives "V:\folder\file00042.txt". Files later swaps
// the drive letter.
std::u16string FilePath(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "V:\\folder\\file%05d.txt", i);
  return Utf8ToUtf16(name);
}

// An abandoned mutex still counts as taken, so a holder that died does not fail the wait.
bool Took(WaitResult r) { return r == WaitResult::kSignaled || r == WaitResult::kAbandoned; }

// The channel's objects, the drive table and a server process; all gone
// with the object.
class Client {
 public:
  // Creates the named objects and fails if any of them fails. It marks every drive record as none
  // and then registers only V, so W paths are off the drives. The forked server inherits this
  // object's handles, and Start fails if fork does.
  bool Start() {
    if (NamedMutex::Create(kShellQueryMutexName, false, &mutex_) != kVeskOk ||
        NamedMutex::Create(kShellQueryPosterLockName, false, &poster_lock_) != kVeskOk ||
        NamedEvent::Create(kShellQueryPostedEventName, EventReset::kAuto, false, &posted_) !=
            kVeskOk ||
        NamedEvent::Create(kShellQueryAnsweredEventName, EventReset::kAuto, false, &answered_) !=
            kVeskOk ||
        NamedMapping::Create(kShellQueryMappingName, kShellQueryMappingSize, &mapping_) !=
            kVeskOk) {
      return false;
    }
    VeskDriveRecord* records = DriveRecordsIn(mapping_.data());
    for (size_t i = 0; i < kDriveRecordCount; ++i) StoreDriveRecordNone(&records[i]);
    StoreDriveRecord(&records['V' - 'A'], kDriveRecordPersonal, 0, "", u"/c/V");
    server_ = fork();
    if (server_ == 0) Serve();  // never returns
    return server_ > 0;
  }
  // Serve never returns, so the server is killed and then reaped.
  ~Client() {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
  }

  // One query through the bare channel.
  int32_t BareQuery(int64_t kind, std::u16string_view path) {
    // The query is written under the mutex, and the mutex is released before posting. The answer
    // is read under the mutex again after the answered event. Any failed wait returns -1.
    OverlayQueryBlock* query = OverlayQueryIn(mapping_.data());
    if (!Took(mutex_.Wait(2000))) return -1;
    // The answered event resets itself, but a Set left over from a query whose wait failed would
    // let the next wait return before the server has answered.
    answered_.Reset();
    query->code = kOverlayQueryPathState;
    query->kind_answer = kind;
    std::memcpy(query->path, path.data(), path.size() * sizeof(char16_t));
    query->path[path.size()] = u'\0';
    mutex_.Release();
    posted_.Set();
    if (!Took(answered_.Wait(2000))) return -1;
    if (!Took(mutex_.Wait(2000))) return -1;
    // The server stores a 32-bit 0 or 1 at the start of kind_answer; the mask keeps the low half
    // of the 64-bit field.
    int32_t answer = static_cast<int32_t>(query->kind_answer & 0xFFFFFFFF);
    mutex_.Release();
    return answer;
  }

 private:
  // Runs in the child. Every third file (file00000, file00003 and so on) is flagged. A path-state
  // query answers 1 only if the path reads, the kind is not 0 and the path is flagged. Any other
  // code still has its code cleared and gets the answered event.
  [[noreturn]] void Serve() {
    std::unordered_set<std::u16string> flagged;
    for (int i = 0; i < kFiles; i += 3) flagged.insert(FilePath(i));
    OverlayQueryBlock* query = OverlayQueryIn(mapping_.data());
    for (;;) {
      if (!Took(posted_.Wait(kWaitInfinite))) _exit(2);
      if (!Took(mutex_.Wait(kWaitInfinite))) _exit(2);
      if (query->code == kOverlayQueryPathState) {
        std::u16string path;
        int32_t answer = ReadOverlayQueryPath(*query, &path) && query->kind_answer != 0 &&
                         flagged.count(path) != 0;
        std::memcpy(&query->kind_answer, &answer, sizeof answer);
      }
      query->code = kOverlayQueryNone;
      mutex_.Release();
      answered_.Set();
    }
  }

  // Created by Start and held for the Client's life; the server works on the copies it got at
  // fork.
  NamedMutex mutex_;
  NamedMutex poster_lock_;
  NamedEvent posted_;
  NamedEvent answered_;
  NamedMapping mapping_;
  // The value is -1 before fork, 0 in the child and the server's pid in the parent; only a
  // positive value is killed.
  pid_t server_ = -1;
};

// The seven handlers, made through the library as the shell makes them.
struct Handlers {
  std::vector<IShellIconOverlayIdentifierLite*> objects;

  // Opens the library from the program's own folder. For each overlay class it gets the factory,
  // makes one handler and releases the factory. A failure returns false, and the handlers made so
  // far stay in objects for the destructor to release.
  bool Load() {
    std::string folder;
    if (OwnProgramFolder(&folder) != kVeskOk) return false;
    void* library = dlopen((folder + "/libVeskSlEx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto* get = reinterpret_cast<DllGetClassObjectFn*>(dlsym(library, "DllGetClassObject"));
    if (get == nullptr) return false;
    for (const vesk::shellext::OverlayClass& overlay : vesk::shellext::kOverlayClasses) {
      IClassFactoryLite* factory = nullptr;
      if (get(&overlay.clsid, &kIidIClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
        return false;
      }
      void* object = nullptr;
      HRESULT hr = factory->CreateInstance(nullptr, kIidIShellIconOverlayIdentifier, &object);
      factory->Release();
      if (hr != S_OK) return false;
      objects.push_back(static_cast<IShellIconOverlayIdentifierLite*>(object));
    }
    return true;
  }
  ~Handlers() {
    for (auto* object : objects) object->Release();
  }
};

std::vector<std::u16string> Files(const char16_t* drive) {
  std::vector<std::u16string> files;
  for (int i = 0; i < kFiles; ++i) {
    std::u16string path = FilePath(i);
    path[0] = drive[0];
    files.push_back(std::move(path));
  }
  return files;
}

// Each iteration asks every handler about one path, cycling through the 10,000 files. The rate
// multiplies iterations by handlers, so it counts single queries as BM_BareRoundTrip does.
void RunHandlers(benchmark::State& state, const char16_t* drive) {
  TempIpcDir dir;  // the server inherits VESK_IPC_DIR
  Client client;
  Handlers handlers;
  if (!client.Start() || !handlers.Load()) {
    state.SkipWithError("cannot set up the client or the handlers");
    return;
  }
  std::vector<std::u16string> files = Files(drive);
  size_t next = 0;
  int64_t yes = 0;
  for (auto _ : state) {
    const std::u16string& path = files[next];
    next = (next + 1) % files.size();
    // S_OK answers are summed, and DoNotOptimize keeps the sum so the calls are not dropped.
    for (auto* handler : handlers.objects) yes += handler->IsMemberOf(path.c_str(), 0) == S_OK;
  }
  benchmark::DoNotOptimize(yes);
  state.counters["queries_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * handlers.objects.size()), benchmark::Counter::kIsRate);
}

void BM_SevenHandlers(benchmark::State& state) { RunHandlers(state, u"V"); }

void BM_SevenHandlersOffTheDrives(benchmark::State& state) { RunHandlers(state, u"W"); }

void BM_BareRoundTrip(benchmark::State& state) {
  TempIpcDir dir;
  Client client;
  if (!client.Start()) {
    state.SkipWithError("cannot set up the client");
    return;
  }
  std::vector<std::u16string> files = Files(u"V");
  size_t next = 0;
  int64_t kind = 0;
  int64_t yes = 0;
  for (auto _ : state) {
    // kind cycles 1, 2 … 6: from 0 it goes to 1 and from 6 back to 1. It is never 0, so only the
    // flagged set decides the answer.
    kind = kind % 6 + 1;
    yes += client.BareQuery(kind, files[next]);
    next = (next + 1) % files.size();
  }
  benchmark::DoNotOptimize(yes);
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The two rates the reporter compares each run for at least 2 seconds; the off-drives run uses the
// default time.
BENCHMARK(BM_SevenHandlers)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SevenHandlersOffTheDrives)->UseRealTime();

// Prints the usual table, then the handlers' rate over the bare round trip.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  // Keeps the queries-per-second of each single run or median aggregate by function name and skips
  // runs that failed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((!single && !median) || run.error_occurred) continue;
      auto rate = run.counters.find("queries_per_s");
      if (rate != run.counters.end()) rates_[run.run_name.function_name] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The ratio is printed only when both runs reported a rate, so not when a filter ran just one of
  // them.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto handlers = rates_.find("BM_SevenHandlers");
    auto bare = rates_.find("BM_BareRoundTrip");
    if (handlers == rates_.end() || bare == rates_.end()) return;
    std::printf("seven handlers %.0f queries/s, bare round trip %.0f queries/s, ratio %.2f "
                "(goal >= 0.60)\n",
                handlers->second, bare->second, handlers->second / bare->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unrecognized flags end the program with 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
