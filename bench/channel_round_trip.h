// The 256 KiB VeskMsgPeerPostData round trip on data3 that the channel and
// transfer benchmarks share: the message, and the rate of sending it back
// to back.
#ifndef VESK_BENCH_CHANNEL_ROUND_TRIP_H_
#define VESK_BENCH_CHANNEL_ROUND_TRIP_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/channel/gui_channels.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::bench {

inline constexpr size_t kRoundTripBlock = 256 * 1024;

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string PostDataMessage() {
  vesk::VeskMsgPeerPostData m;
  m.mutable_cmdhead()->set_cmdtype(vesk::MSG_PeerPostData);
  m.mutable_cmdhead()->set_msgtype(vesk::MSG_TYPE_Rpc);
  m.set_offset(7 * static_cast<int64_t>(kRoundTripBlock));
  std::string data(kRoundTripBlock, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  m.set_data(data);
  return m.SerializeAsString();
}

// Runs the benchmark's loop of data3 round trips; the bytes per second, 0
// when a send failed (the state is marked).
inline double RunData3RoundTrips(benchmark::State& state, client::GuiChannels& channels) {
  const std::string message = PostDataMessage();
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (channels.Send(message.data(), message.size(), &reply, client::kGuiData3) != kVeskOk) {
      state.SkipWithError("send failed");
      return 0;
    }
  }
  const double seconds = SecondsSince(start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  return seconds > 0 ? state.iterations() * message.size() / seconds : 0;
}

}  // namespace vesk::bench

#endif  // VESK_BENCH_CHANNEL_ROUND_TRIP_H_
