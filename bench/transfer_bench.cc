// A large file moved between a client and the simulated server through the
// stand-in GUI program: downloaded into the client's diff inode by the
// transfer scheduler. The client's side runs in this process on a temporary
// volume (as the linked-client tests run it); the GUI program and the
// server are processes of their own. Against memcpy of the same bytes and
// the channel's 256 KiB data3 round trip, the ceiling of any transfer.
//
// VESK_TRANSFER_BENCH_MIB sets the file's size in MiB (256 by default).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/channel_round_trip.h"
#include "client/channel/gui_handlers.h"
#include "client/sync/diff/diff_lists.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/remote/remote_settings.h"
#include "client/sync/transfer/peer_messages.h"
#include "client/sync/transfer/transfers.h"
#include "platform/testing/temp_ipc_dir.h"
#include "tests/linked_client.h"
#include "tests/scenario/scenario_server.h"
#include "tests/sim_harness.h"

namespace {

using vesk::bench::SecondsSince;
using vesk::client::ProcessTransfers;
using vesk::client::testing::LinkedClient;

int DownloadLimitMs() {
  const char* text = getenv("VESK_TRANSFER_BENCH_LIMIT_S");
  return text != nullptr ? atoi(text) * 1000 : 900000;
}

vesk::scenario::ScenarioServer* g_server = nullptr;
LinkedClient* g_client = nullptr;
uint64_t g_file_bytes = 0;
std::atomic<double> g_memcpy_rate{0};
std::atomic<double> g_channel_rate{0};

uint64_t FileMiB() {
  const char* text = getenv("VESK_TRANSFER_BENCH_MIB");
  if (text == nullptr) return 256;
  const long value = strtol(text, nullptr, 10);
  return value > 0 && value <= 4096 ? static_cast<uint64_t>(value) : 256;
}

void ReportRate(benchmark::State& state, double bytes_per_second) {
  state.counters["MB/s"] = bytes_per_second / 1e6;
  if (g_channel_rate > 0) state.counters["ratio_to_channel"] = bytes_per_second / g_channel_rate;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> source(g_file_bytes, 'v');
  std::vector<char> target(g_file_bytes);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
    seconds += SecondsSince(start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_bytes));
  if (seconds > 0) {
    g_memcpy_rate = state.iterations() * static_cast<double>(g_file_bytes) / seconds;
    state.counters["MB/s"] = g_memcpy_rate / 1e6;
  }
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const double rate = vesk::bench::RunData3RoundTrips(state, g_client->channels());
  if (rate > 0) {
    g_channel_rate = rate;
    state.counters["MB/s"] = rate / 1e6;
    if (g_memcpy_rate > 0) state.counters["ratio_to_memcpy"] = rate / g_memcpy_rate;
  }
}

// Waits until the scheduler took a download and then has none left (a
// complete download leaves the list); *queued is when it was first seen.
bool WaitForDownloads(std::chrono::steady_clock::time_point* queued) {
  bool seen = false;
  return vesk::client::testing::WaitUntil(
      [&seen, queued] {
        const bool any = !ProcessTransfers().Downloads().empty();
        if (any && !seen) *queued = std::chrono::steady_clock::now();
        seen = seen || any;
        return seen && !any;
      },
      DownloadLimitMs());
}

// Another device writes a new file; the client learns of it, makes its diff
// inode and downloads every block. Timed from the end of the other device's
// write (the server stores the file, then sends its notice and answers the
// control line; the write itself is the counter server_write_ms). The time
// from the notice until the diff inode is queued for download (the diff
// list, the diff inode) is part of the download and also the counter
// queued_ms.
void BM_Download(benchmark::State& state) {
  int round = 0;
  double total = 0;
  double queued_total = 0;
  double write_total = 0;
  for (auto _ : state) {
    const std::string path = "bench" + std::to_string(round++) + ".bin";
    const auto written = std::chrono::steady_clock::now();
    const bool ok = g_server->Control("write demo " + path + " " + std::to_string(g_file_bytes) +
                                      " " + std::to_string(round)) == "ok";
    const auto start = std::chrono::steady_clock::now();
    write_total += std::chrono::duration<double>(start - written).count();
    auto queued = start;
    if (!ok || !WaitForDownloads(&queued)) {
      std::fprintf(
          stderr, "file %s; downloads %zu; %s\n",
          g_client->Find(u"\\" + std::u16string(path.begin(), path.end())) ? "known" : "unknown",
          ProcessTransfers().Downloads().size(), g_server->Control("received tester").c_str());
      state.SkipWithError("the download did not finish");
      return;
    }
    const double seconds = SecondsSince(start);
    queued_total += std::chrono::duration<double>(queued - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_bytes));
  if (total > 0) ReportRate(state, state.iterations() * static_cast<double>(g_file_bytes) / total);
  state.counters["queued_ms"] = queued_total * 1000 / static_cast<double>(state.iterations());
  state.counters["server_write_ms"] = write_total * 1000 / static_cast<double>(state.iterations());
}

// Waits until the upload list took an entry and then has none left; *queued
// is when the entry was first seen.
bool WaitForUploads(std::chrono::steady_clock::time_point* queued) {
  bool seen = false;
  return vesk::client::testing::WaitUntil(
      [&seen, queued] {
        const bool any = !ProcessTransfers().UploadsIdle();
        if (any && !seen) *queued = std::chrono::steady_clock::now();
        seen = seen || any;
        return seen && !any;
      },
      DownloadLimitMs());
}

// Writes as the driver would, a megabyte per call.
bool WriteInChunks(int32_t drive, uint32_t inode, const std::vector<uint8_t>& bytes) {
  constexpr size_t kChunk = 1024 * 1024;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    const std::vector<uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!vesk::client::testing::WriteAt(drive, 0, inode, at, chunk)) return false;
  }
  return true;
}

// The client writes a new file in its priority folder and closes it. The
// upload is timed from the moment the upload list took the diff inode until
// the list is empty again (the upload thread's blocks); the time from the
// close until then (the diff build and the diff file's creation at the
// server) is the counter diff_build_ms.
void BM_Upload(benchmark::State& state) {
  vesk::client::testing::QueueVolume& volume = g_client->volume();
  const int32_t drive = volume.drive();
  vesk::client::Mcb* folder = g_client->Find(u"\\Priority");
  const std::vector<uint8_t> bytes = vesk::client::testing::RandomBytes(g_file_bytes, 5);
  int round = 0;
  double total = 0;
  double build_total = 0;
  for (auto _ : state) {
    const std::u16string name = u"up" + std::u16string(1, u'0' + round++ % 10) + u".bin";
    vesk::client::Mcb* file = volume.Create(folder, name);
    if (file == nullptr || volume.QueueCreate(file) != kVeskOk ||
        !vesk::client::testing::WaitUntil(
            [file] { return vesk::client::testing::LockedFileId(file) != 0; }) ||
        !WriteInChunks(drive, file->inode_number, bytes)) {
      state.SkipWithError("the file was not made");
      return;
    }
    const auto closed = std::chrono::steady_clock::now();
    auto start = closed;
    vesk::client::testing::CloseWrittenFile(drive, file);
    if (!WaitForUploads(&start)) {
      std::fprintf(stderr, "uploads %zu; %s\n", ProcessTransfers().Uploads().size(),
                   g_server->Control("received tester").c_str());
      state.SkipWithError("the upload did not finish");
      return;
    }
    const double seconds = SecondsSince(start);
    build_total += std::chrono::duration<double>(start - closed).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_bytes));
  if (total > 0) ReportRate(state, state.iterations() * static_cast<double>(g_file_bytes) / total);
  state.counters["diff_build_ms"] = build_total * 1000 / static_cast<double>(state.iterations());
}

// The priority folder, known to the server, and room for the uploads.
bool MakePriorityFolder(LinkedClient& client) {
  vesk::client::testing::QueueVolume& volume = client.volume();
  vesk::client::Mcb* folder = volume.Create(volume.root(), u"Priority", true);
  if (folder == nullptr || volume.QueueCreate(folder) != kVeskOk ||
      !vesk::client::testing::WaitUntil(
          [folder] { return vesk::client::testing::LockedFileId(folder) != 0; })) {
    return false;
  }
  // The server learns it is the priority folder (special, priority kind):
  // it leaves the upload of its files to their owner.
  if (g_server->Control("flags demo Priority set 8200") != "ok") return false;
  vesk::client::DriveContext* context = vesk::client::GetDriveContext(volume.drive());
  context->special_folders[vesk::client::kSpecialPriorityFolder] =
      static_cast<int32_t>(folder->inode_number);
  context->quota_mib = 1 << 20;
  return true;
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChannelRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_file_bytes = FileMiB() * 1024 * 1024;
  if (getenv("VESK_TRANSFER_BENCH_VERBOSE") == nullptr) setenv("VESK_QUIET", "1", 1);
  vesk::scenario::ScenarioServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "the simulated server did not start\n");
    return 1;
  }
  g_server = &server;
  int status = 0;
  {
    vesk::testing::SimHarness harness;
    vesk::platform::testing::TempDir volume_dir;
    vesk::client::testing::LinkedClientOptions options{harness.dir()};
    // Room for each file twice (master and diff inode) in every round, with
    // a margin: the download and the upload share the volume.
    options.file_blocks = static_cast<uint32_t>(g_file_bytes / (256 * 1024) * 8 + 64);
    LinkedClient client(server, options);
    client.dispatcher().UpdateHandlers([](vesk::client::GuiHandlers& h) {
      h.peer_query_file = [](const vesk::client::PeerQueryFileArgs& a) {
        vesk::client::OnMsgPeerQueryFile(a);
      };
      h.peer_get_data = [](const vesk::client::PeerGetDataArgs& a) {
        vesk::client::OnMsgPeerGetData(a);
      };
      h.peer_post_data = [](const vesk::client::PeerPostDataArgs& a) {
        vesk::client::OnMsgPeerPostData(a);
      };
    });
    // A file another device wrote is fetched as its diff files.
    vesk::client::SetFileDiffsRequest([](int32_t drive, int64_t file_id, const Guid& guid,
                                         int32_t local_version, int32_t request_type,
                                         uint32_t inode_no) {
      if (local_version < 0) return kVeskError;
      return vesk::client::GetFileDiffs(drive, file_id, guid, static_cast<uint32_t>(local_version),
                                        request_type, inode_no);
    });
    vesk::client::SetPeerSender(
        [&client](int channel, const void* data, size_t length, std::string* reply) {
          return client.channels().Send(data, length, reply, channel);
        });
    const bool linked =
        client.Link() &&
        client.OpenVolume(volume_dir.path(), true, nullptr, [](vesk::client::QueueHooks* hooks) {
          hooks->should_transfer_now = [](int32_t drive, uint32_t master_inode) {
            return vesk::client::ShouldTransferNow(drive, master_inode);
          };
          hooks->queue_transfer = [](int32_t drive, vesk::core::InodeRecord* diff, bool download) {
            vesk::client::QueueTransfer(drive, diff, download);
          };
          hooks->wake_downloads = [] { ProcessTransfers().WakeDownloads(); };
        });
    // Diff inodes live in the second container's Diff folder.
    if (!linked || client.volume().DiffFolder() == nullptr || !MakePriorityFolder(client) ||
        !vesk::client::StartTransferThreads()) {
      std::fprintf(stderr, "the client did not link up\n");
      status = 1;
    } else {
      g_client = &client;
      benchmark::RunSpecifiedBenchmarks();
      vesk::client::StopTransferThreads();
    }
    g_client = nullptr;
    vesk::client::SetPeerSender(nullptr);
    vesk::client::SetFileDiffsRequest(nullptr);
  }
  benchmark::Shutdown();
  g_server = nullptr;
  return status;
}
