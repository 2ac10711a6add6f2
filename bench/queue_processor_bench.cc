// The queue processor against the simulated server, beside the bare store
// loop of queue_bench, in the same run and folder: 10,000 creates drained
// through vesk::client::QueueProcessorPass (each one a fetch, an inode match and refresh,
// a round trip to the server with its durable write, the answer applied and
// the row deleted) against 10,000 store-fetch-delete loops of bare SQLite.
// Prints commands per second of each and the ratio processor / bare.
//
// The folder is $VESK_BENCH_DIR when set, else the system's temporary
// folder (which may be memory-backed: set VESK_BENCH_DIR to a disk folder).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_queue.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/queue_processor.h"
#include "client/volume/tree_test_support.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "sim/server/sim_server.h"

namespace {

using vesk::CMD_Mount;
using vesk::VeskCmdCode;
using vesk::VeskCmdMount;
using vesk::client::CoreInodeSource;
using vesk::client::DriveContext;
using vesk::client::Mcb;
using vesk::client::QueueHooks;
namespace platform = vesk::platform;
namespace sim = vesk::sim;

constexpr int kCommands = 10000;
constexpr uint8_t kSlot = 11;

// Keeps the pushes of the session (the mount names the group and its root).
class KeepPushes : public sim::PushSink {
 public:
  void Push(uint8_t, std::string message) override { pushes.push_back(std::move(message)); }
  void Drop() override {}
  std::vector<std::string> pushes;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const char* base = std::getenv("VESK_BENCH_DIR");
  std::string pattern =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "vesk_queue_processor_bench_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string folder = pattern;
  setenv("TMPDIR", folder.c_str(), 1);  // the volume's containers go there too

  double processor_rate = 0;
  {
    std::filesystem::create_directories(folder + "/server");
    sim::SimServer server(folder + "/server");
    KeepPushes sink;
    int64_t session = 0;
    if (server.Attach("demo", "bench", false, &sink, &session) != kVeskOk) return 1;
    VeskCmdMount mount;
    for (const std::string& push : sink.pushes) {
      VeskCmdCode code;
      if (ReadCmdCode(push.data(), push.size(), &code) == kVeskOk && code == CMD_Mount) {
        if (vesk::ParseMessage(push.data(), push.size(), &mount) != kVeskOk) return 1;
      }
    }
    if (mount.groupid() == 0) return 1;

    vesk::client::testing::TreeVolume volume(kSlot, kCommands + 1024);
    if (!volume.ok()) return 1;
    DriveContext* context = vesk::client::GetDriveContext(kSlot);
    std::snprintf(context->GroupUUID, sizeof(context->GroupUUID), "%s", mount.groupuuid().c_str());
    volume.root()->record->file_id = static_cast<uint64_t>(mount.rootid());
    QueueHooks hooks;
    hooks.send = [&](const void* data, size_t length, std::string* reply) {
      sim::ServerAnswer answer = server.Handle(session, sim::kLinkControl1,
                                               std::string(static_cast<const char*>(data), length));
      server.AnswerSent();
      if (answer.kind != sim::ServerAnswer::Kind::kReply) return kVeskError;
      *reply = std::move(answer.reply);
      return kVeskOk;
    };
    vesk::client::SetQueueHooks(std::move(hooks));
    if (vesk::client::StartCmdQueue(context) != kVeskOk) return 1;
    vesk::client::PublishDriveContext(context, static_cast<uint32_t>(mount.groupid()));

    CoreInodeSource inodes(kSlot);
    for (int i = 0; i < kCommands; ++i) {
      const std::u16string name = u"f" + platform::Utf8ToUtf16(std::to_string(i));
      Mcb* file = volume.Create(volume.root(), name, false);
      if (file == nullptr) return 1;
      Guid guid;
      if (VeskCreateGuid(&guid) != kVeskOk) return 1;
      std::memcpy(file->record->guid, &guid, sizeof(guid));  // the record is packed
      if (vesk::client::QueueCreateFileCmdOn(*context, inodes, *file->record, name) != kVeskOk)
        return 1;
    }
    // Every create waits vesk::client::kCreateFileDelayMs after it was stored.
    std::this_thread::sleep_for(std::chrono::milliseconds(vesk::client::kCreateFileDelayMs + 100));

    const auto start = std::chrono::steady_clock::now();
    while (context->cmd_queue->queue_semaphore.TryAcquire())
      vesk::client::QueueProcessorPass(context);
    const double seconds = Seconds(start);
    int64_t left = -1;
    if (context->cmd_queue->store.CountQueuedCommands(&left) != kVeskOk) left = -1;
    std::string count = server.Control("count demo");
    std::printf("processor: %d commands in %.3f s, %.0f commands/s (rows left %lld, server %s)\n",
                kCommands, seconds, kCommands / seconds, static_cast<long long>(left),
                count.c_str());
    processor_rate = kCommands / seconds;
    context->GroupID.store(0);
    vesk::client::StopCmdQueue(context);
    vesk::client::SetQueueHooks(QueueHooks());
  }

  double bare_rate = 0;
  {
    vesk::bench::BareQueue bare(folder + "/bare.dat");
    if (!bare.ok()) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
      if (!bare.RoundTrip()) return 1;
    }
    const double seconds = Seconds(start);
    bare_rate = kCommands / seconds;
    std::printf("bare store loop: %d commands in %.3f s, %.0f commands/s\n", kCommands, seconds,
                bare_rate);
  }
  std::printf("ratio processor / bare: %.2f\n", processor_rate / bare_rate);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
