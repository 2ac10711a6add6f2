// Mount and unmount of a volume holding 1k, 10k and 100k items, on the
// loopback driver: the mount opens the containers, loads both trees, starts
// the command queue and merges the default folders; the unmount of an idle
// volume releases the letter, drains, stops the queue and frees the trees.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "client/app/volume_module.h"
#include "client/fs/loopback_driver_channel.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_mount.h"
#include "client/volume/volume_services.h"
#include "client/volume/volume_table.h"
#include "client/volume/volume_unmount.h"
#include "core/core_test_support.h"
#include "platform/text.h"

namespace {

using namespace vesk::client;

constexpr int32_t kDrive = 5;
constexpr int kItemsPerFolder = 100;

// Builds a volume of `items` items once and then unmounts it. Its containers stay in the temporary
// folder, and the benchmarks remount them with the same args.
struct Fixture {
  vesk::core::testing::TempFolder folder;
  LoopbackDriverChannel driver;
  MountArgs args;

  explicit Fixture(int items) {
    if (CreateVolumeTable() != kVeskOk) std::abort();
    GetClientState()->block_size = kClientBlockSize;
    std::filesystem::create_directories(folder.path() + "/drives/F");
    // The drive root is set with overwrite, so each fixture points at its own temporary folder.
    setenv("VESK_DRIVE_ROOT", (folder.path() + "/drives").c_str(), 1);
    SetActiveDriverChannel(&driver);
    InstallVolumeServices();
    args.drive_no = kDrive;
    args.group_id = 42;
    args.group_uuid = "0123456789abcdef0123456789abcdef";
    args.group_name = u"bench";
    args.root_id = 1;
    args.root_uuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    args.disk_size_mib = 1024;
    args.container_path = vesk::platform::Utf8ToUtf16(folder.path());
    if (OnCmdMount(args) != kVeskOk) std::abort();
    NewInodeFields dir;
    dir.attributes = vesk::core::kAttributeDirectory;
    NewInodeFields file;
    Mcb* parent = nullptr;
    // At every 100th index a folder "d<i>" is made under the root and i is advanced, so the folder
    // takes one item's place. For example, 1,000 items give folders d0, d100 … d900 and 990 files:
    // f1 to f99, f101 and so on.
    for (int i = 0; i < items; ++i) {
      if (i % kItemsPerFolder == 0) {
        parent = InternalCreateInode(kDrive, 0, TreeRoot(kDrive, 0)->record,
                                     u"d" + vesk::platform::Utf8ToUtf16(std::to_string(i)), dir);
        if (parent == nullptr) std::abort();
        ++i;
      }
      if (InternalCreateInode(kDrive, 0, parent->record,
                              u"f" + vesk::platform::Utf8ToUtf16(std::to_string(i)),
                              file) == nullptr) {
        std::abort();
      }
    }
    if (UnmountVolume(kDrive, true, false) != kVeskOk) std::abort();
  }
  ~Fixture() {
    // The result is dropped, since a destructor has no way to report it.
    [[maybe_unused]] const ResultCode rc = UnmountVolume(kDrive, true, false);  // may be unmounted
    SetActiveDriverChannel(nullptr);
    SetVolumeServices(VolumeServices{});
  }
};

// Keeps one fixture at a time. A new item count clears the old fixture first, so it is destroyed
// before the next volume is built.
Fixture& FixtureFor(int items) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  if (fixtures.count(items) == 0) {
    fixtures.clear();  // one volume on disk at a time
    fixtures[items] = std::make_unique<Fixture>(items);
  }
  return *fixtures[items];
}

// Times only the mount; the unmount that resets for the next iteration is paused. Items per second
// counts every item of each mount.
void BM_Mount(benchmark::State& state) {
  Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (OnCmdMount(f.args) != kVeskOk) std::abort();
    state.PauseTiming();
    if (UnmountVolume(kDrive, true, false) != kVeskOk) state.SkipWithError("unmount failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reverse of BM_Mount: the mount is paused and only the unmount of the idle volume is timed.
void BM_IdleUnmount(benchmark::State& state) {
  Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (OnCmdMount(f.args) != kVeskOk) std::abort();
    state.ResumeTiming();
    if (UnmountVolume(kDrive, true, false) != kVeskOk) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Five iterations per count, because each iteration mounts a whole volume.
BENCHMARK(BM_Mount)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_IdleUnmount)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
