// Request and reply between two processes: the client's channel pattern
// (a mapping, a mutex, a call event and a return event) against a Unix
// socketpair ping-pong, with the same payloads in the same run. Prints round
// trips per second and, at the end, the ratio of the two (goal: the channel
// within 2x of the socketpair, a ratio of 0.5 or more).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/channel_pattern.h"
#include "platform/testing/temp_ipc_dir.h"

namespace {

using vesk::platform::testing::ChannelClient;
using vesk::platform::testing::ChannelServer;
using vesk::platform::testing::TempIpcDir;

constexpr size_t kMappingSize = 1 << 20;

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, data, n);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  TempIpcDir dir;  // the child inherits VESK_IPC_DIR
  ChannelClient client;
  if (!client.Create("benchchannel", kMappingSize)) {
    state.SkipWithError("cannot create the channel");
    return;
  }
  pid_t server = fork();
  if (server == 0) {
    ChannelServer s;
    bool ok = s.Open("benchchannel") &&
              s.Serve([](std::string_view request) { return std::string(request); });
    _exit(ok ? 0 : 1);
  }
  std::string request(payload, 'q');
  std::string reply;
  for (auto _ : state) {
    if (!client.Call(request, &reply, 10000) || reply.size() != payload) {
      state.SkipWithError("call failed");
      break;
    }
  }
  client.StopServer();
  waitpid(server, nullptr, 0);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SocketpairRoundTrip(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("no socketpair");
    return;
  }
  pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    std::vector<char> buffer(payload);
    // Echo each request until the other end closes.
    while (ReadAll(fds[1], buffer.data(), payload) && WriteAll(fds[1], buffer.data(), payload)) {
    }
    _exit(0);
  }
  close(fds[1]);
  std::string request(payload, 'q');
  std::vector<char> reply(payload);
  for (auto _ : state) {
    if (!WriteAll(fds[0], request.data(), payload) || !ReadAll(fds[0], reply.data(), payload)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  close(fds[0]);
  waitpid(server, nullptr, 0);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A 16-byte request is the size of a bridge request; 4 KiB a small message;
// 256 KiB a block of file data.
BENCHMARK(BM_ChannelRoundTrip)->Arg(16)->Arg(4096)->Arg(256 << 10)->UseRealTime();
BENCHMARK(BM_SocketpairRoundTrip)->Arg(16)->Arg(4096)->Arg(256 << 10)->UseRealTime();

// Prints the usual table, then channel / socketpair round trips per payload.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // One run, or the median of repetitions when there are several.
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((!single && !median) || run.error_occurred) continue;
      auto rate = run.counters.find("round_trips_per_s");
      if (rate == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;  // e.g. BM_ChannelRoundTrip
      const long size = std::atol(run.run_name.args.c_str());
      rates_[size][name] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, by_kind] : rates_) {
      auto channel = by_kind.find("BM_ChannelRoundTrip");
      auto socketpair = by_kind.find("BM_SocketpairRoundTrip");
      if (channel == by_kind.end() || socketpair == by_kind.end()) continue;
      std::printf(
          "payload %7ld bytes: channel %9.0f round trips/s, socketpair %9.0f round trips/s, "
          "ratio %.2f (goal >= 0.50)\n",
          size, channel->second, socketpair->second, channel->second / socketpair->second);
    }
  }

 private:
  std::map<long, std::map<std::string, double>> rates_;  // payload size, benchmark
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
