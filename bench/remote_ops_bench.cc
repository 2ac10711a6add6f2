// Remote creates: 10,000 creates from the server into one folder of a volume
// that holds 100,000 items, through the notification builder and the work
// queue, against the same names made directly with InternalCreateInode in
// the same run. The counters give both times and their ratio; the lookup of
// the parent by its server id must not walk the whole tree each time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/common/guid_text.h"
#include "client/sync/remote/remote_namespace.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/tree_test_support.h"

namespace {

using vesk::client::Mcb;
using vesk::client::testing::TreeVolume;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;  // 100,000 items in all
constexpr int kCreates = 10000;
constexpr uint32_t kGroup = 31;
constexpr int64_t kRemoteFolderId = 900001;
constexpr uint8_t kSlot = 12;

// Widens each byte to one char16_t, which holds only because every prefix and number here is
// ASCII.
std::u16string Name(const char* prefix, int i) {
  const std::string s = prefix + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_RemoteCreatesAgainstDirectCreates(benchmark::State& state) {
  // Room for 100 folders of 1000 files each, the 10,000 remote and 10,000 direct creates, and 64
  // spare: 100 × 1001 + 20,000 + 64 = 120,164.
  TreeVolume v(kSlot, kFolders * (kFilesPerFolder + 1) + 2 * kCreates + 64);
  if (!v.ok()) std::abort();
  // One counter feeds the setup, both create loops and the message file ids, so no two items share
  // a server id. The setup alone uses ids 1 to 100,100.
  uint64_t next_id = 1;
  for (int f = 0; f < kFolders; ++f) {
    Mcb* folder = v.Create(v.root(), Name("folder", f), true, 0, next_id++);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      if (v.Create(folder, Name("item", i), false, 0, next_id++) == nullptr) std::abort();
    }
  }
  // The remote folder's server id is the parent_id of every message below, which is how the
  // handler finds it. The direct folder gets the next id.
  Mcb* remote_folder = v.Create(v.root(), u"remote", true, 0, kRemoteFolderId);
  Mcb* direct_folder = v.Create(v.root(), u"direct", true, 0, kRemoteFolderId + 1);
  if (remote_folder == nullptr || direct_folder == nullptr) std::abort();

  vesk::client::DriveContext* context = vesk::client::GetDriveContext(kSlot);
  std::snprintf(context->GroupUUID, sizeof(context->GroupUUID), "%s",
                "aabbccdd-0011-2233-4455-66778899aabb");
  // Published under kGroup, the group_id each message carries.
  vesk::client::PublishDriveContext(context, kGroup);
  vesk::client::DelayedWorkQueue& queue = vesk::client::ProcessWorkQueue();
  queue.Init();

  // Iterations(1) runs this body once, and the capacity above budgets exactly one pass of each
  // create loop.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCreates; ++i) {
      vesk::client::MsgCreateFileArgs args;
      args.head.client_uuid = "99999999-8888-7777-6666-555555555555";
      args.head.group_id = static_cast<int32_t>(kGroup);
      args.head.file_id = static_cast<int64_t>(next_id++);
      Guid guid;
      if (VeskCreateGuid(&guid) != kVeskOk) std::abort();
      args.head.file_uuid = vesk::client::UuidToStr36(guid);
      args.parent_id = kRemoteFolderId;
      args.file_name = Name("new", i);
      args.fs_flags = 0x20;
      vesk::client::OnMsgCreateFile(args);
    }
    // Each message is expected to leave exactly one due work item. Any other count aborts.
    int ran = 0;
    while (queue.RunOneDueItem()) ++ran;
    const double remote_ms = MsSince(start);
    if (ran != kCreates) std::abort();

    start = std::chrono::steady_clock::now();
    // The same names go into a sibling folder of equal size, so both runs work on lookups in a
    // folder that grows from 0 to 10,000 entries.
    for (int i = 0; i < kCreates; ++i) {
      vesk::client::NewInodeFields fields;
      fields.file_id = next_id++;
      if (VeskCreateGuid(&fields.guid) != kVeskOk) std::abort();
      if (vesk::client::InternalCreateInode(kSlot, 0, direct_folder->record, Name("new", i),
                                            fields) == nullptr) {
        std::abort();
      }
    }
    const double direct_ms = MsSince(start);
    state.counters["remote_ms"] = remote_ms;
    state.counters["direct_ms"] = direct_ms;
    // Above 1 means the notification path is slower than the direct create.
    state.counters["ratio"] = remote_ms / direct_ms;
  }
  // Stops the queue first, then clears the group, the reverse of the setup order.
  queue.Stop();
  context->GroupID.store(0);
}
BENCHMARK(BM_RemoteCreatesAgainstDirectCreates)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
