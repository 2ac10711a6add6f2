// A 256 KiB VeskMsgPeerPostData round trip on data3 between the client's side
// and the stand-in GUI program (a second process), against memcpy of the same
// bytes. The channel's figure includes the copy into the mapping, the GUI
// program's copy out, and both event hand-offs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/channel_round_trip.h"
#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"

namespace {

using vesk::bench::PostDataMessage;
using vesk::bench::SecondsSince;
using vesk::client::GuiChannels;

GuiChannels* g_channels = nullptr;
std::atomic<double> g_memcpy_bytes_per_second{0};

void BM_Memcpy(benchmark::State& state) {
  const std::string message = PostDataMessage();
  std::vector<char> target(message.size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(target.data(), message.data(), message.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  const double seconds = SecondsSince(start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  if (seconds > 0) g_memcpy_bytes_per_second = state.iterations() * message.size() / seconds;
}

void BM_Data3RoundTrip(benchmark::State& state) {
  const double bytes_per_second = vesk::bench::RunData3RoundTrips(state, *g_channels);
  if (bytes_per_second > 0) {
    state.counters["MB/s"] = bytes_per_second / 1e6;
    if (g_memcpy_bytes_per_second > 0) {
      state.counters["ratio_to_memcpy"] = bytes_per_second / g_memcpy_bytes_per_second;
    }
  }
}

// Registered in this order so that memcpy's figure exists when the channel's
// ratio is worked out.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Data3RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/vesk-channel-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("VESK_IPC_DIR", dir.c_str(), 1);
  setenv("VESK_QUIET", "1", 1);
  unsetenv("VESK_SIM_SCRIPT");
  vesk::client::GuiChannelTimeouts timeouts;
  vesk::client::GuiProgram program(timeouts);
  vesk::client::GuiDispatcher dispatcher;
  GuiChannels channels(&program, &dispatcher, timeouts);
  int status = 0;
  if (channels.Init() != kVeskOk || !program.IsReady()) {
    std::fprintf(stderr, "the GUI program did not come up\n");
    status = 1;
  } else {
    g_channels = &channels;
    benchmark::RunSpecifiedBenchmarks();
  }
  channels.Exit();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
