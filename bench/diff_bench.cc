// The diff inodes of a 256 MiB file with a 4 KiB edit, on a formatted
// volume in a temporary folder ($TMPDIR):
//   diff/local_build    BuildFileDiff of the edited file (a delta, its
//                       create-diff-file command, the base copy refreshed)
//   diff/engine         WriteDiffFile alone (ComputeBlockDelta and the
//                       writing of the delta diff file) on the same inodes
//   diff/remote_apply   a received delta applied to the master (a new base
//                       copy rebuilt from the old one, then linked)
//   diff/plain_copy     the whole file copied through VeskCore
// Goals: local_build within 1.5x of engine; remote_apply within 2x of
// plain_copy.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "client/common/sync_flags.h"
#include "client/sync/delta/container_delta.h"
#include "client/sync/delta/diff_file_writer.h"
#include "client/sync/diff/diff_apply.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/volume/diff_inode.h"

namespace vesk::client {
namespace {

constexpr uint64_t kFileBytes = 256ULL << 20;
constexpr uint32_t kVolumeBlocks = 4096;  // 1 GiB per container
constexpr size_t kEditBytes = 4096;
constexpr uint8_t kSlot = 11;

using testing::FakeDrive;
using testing::QueueTestClock;
using testing::QueueVolume;
using testing::ScriptedServer;

// One volume with the 256 MiB file whose full copy was built and accepted.
class BenchVolume {
 public:
  BenchVolume() {
    platform::SetClock(&clock_);
    volume_ = std::make_unique<QueueVolume>(&server_, kSlot, testing::kTestGroupId,
                                            testing::kTestGroupUuid, kVolumeBlocks);
    if (!volume_->ok() || volume_->DiffFolder() == nullptr) return;
    file_ = volume_->Create(volume_->root(), u"big.bin");
    if (file_ == nullptr) return;
    std::vector<uint8_t> piece(4 << 20);
    std::mt19937 random(1);
    for (uint64_t at = 0; at < kFileBytes; at += piece.size()) {
      for (uint8_t& b : piece) b = static_cast<uint8_t>(random());
      if (!testing::WriteAt(drive(), 0, file_->inode_number, at, piece)) return;
    }
    master()->version = 1;
    if (testing::BuildLocked(drive(), file_) != kVeskOk) return;
    testing::Chain(drive(), master())[0]->sync_flags &= ~0x5u;
    ok_ = true;
  }
  ~BenchVolume() {
    volume_.reset();
    platform::SetClock(nullptr);
  }

  bool ok() const { return ok_; }
  int32_t drive() const { return volume_->drive(); }
  Mcb* file() const { return file_; }
  core::InodeRecord* master() const { return file_->record; }
  QueueVolume& volume() { return *volume_; }

  // A 4 KiB edit at a random place, written as the driver writes.
  bool Edit() {
    std::vector<uint8_t> bytes(kEditBytes);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
    const uint64_t at = (random_() % (kFileBytes / kEditBytes)) * kEditBytes;
    ++master()->version;
    return testing::WriteAt(drive(), 0, file_->inode_number, at, bytes);
  }
  // Keeps the command store from growing without end.
  [[nodiscard]] ResultCode ForgetCommands() {
    return volume_->store().DeleteFileCommands(testing::Guid32Of(master()));
  }

 private:
  QueueTestClock clock_;
  ScriptedServer server_;
  std::unique_ptr<QueueVolume> volume_;
  Mcb* file_ = nullptr;
  std::mt19937 random_{2};
  bool ok_ = false;
};

void LocalBuild(benchmark::State& state) {
  BenchVolume v;
  // The first delta makes the base copy; the loop measures the steady state.
  if (!v.ok() || !v.Edit() || testing::BuildLocked(v.drive(), v.file()) != kVeskOk) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const bool edited = v.ForgetCommands() == kVeskOk && v.Edit();
    state.ResumeTiming();
    if (!edited || testing::BuildLocked(v.drive(), v.file()) != kVeskOk) {
      state.SkipWithError("build failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(LocalBuild)->Name("diff/local_build")->Iterations(20)->Unit(benchmark::kMillisecond);

void Engine(benchmark::State& state) {
  BenchVolume v;
  if (!v.ok() || !v.Edit() || testing::BuildLocked(v.drive(), v.file()) != kVeskOk) {
    state.SkipWithError("setup failed");
    return;
  }
  const uint32_t slot = static_cast<uint32_t>(v.drive());
  for (auto _ : state) {
    state.PauseTiming();
    const bool edited = v.Edit();
    core::InodeRecord* out = CreateDiffFileInode(v.drive(), v.master(), kDiffDelta, nullptr);
    state.ResumeTiming();
    uint64_t size = 0;
    if (!edited || out == nullptr ||
        delta::WriteDiffFile(slot, v.file()->inode_number, v.master()->diff_inode,
                             out->inode_number, testing::VolumeCipher(v.drive()),
                             &size) != kVeskOk ||
        size == 0) {
      state.SkipWithError("delta failed");
      return;
    }
    state.PauseTiming();
    if (DeleteDiffInode(v.drive(), out->inode_number) != kVeskOk) {
      state.SkipWithError("cleanup failed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(Engine)->Name("diff/engine")->Iterations(20)->Unit(benchmark::kMillisecond);

void RemoteApply(benchmark::State& state) {
  BenchVolume v;
  FakeDrive drive_calls;
  if (!v.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  // The delta of a 4 KiB edit, as the server sends it.
  std::vector<uint8_t> was = testing::ReadAll(v.drive(), 0, v.file()->inode_number);
  std::vector<uint8_t> now = was;
  now[kFileBytes / 2] ^= 0xFF;
  std::vector<uint8_t> delta_file;
  {
    delta::BufferSource old_file(was);
    delta::BufferSource new_file(now);
    delta::BufferSink out;
    uint64_t size = 0;
    if (delta::WriteDiffFile(new_file, old_file, out, &size) != kVeskOk) {
      state.SkipWithError("delta failed");
      return;
    }
    delta_file = out.bytes();
  }
  was.clear();
  now.clear();
  for (auto _ : state) {
    state.PauseTiming();
    NewInodeFields f;
    f.diff_type = kDiffDelta;
    core::InodeRecord* base = nullptr;
    if (veskLoadInode(kSlot, 1, v.master()->diff_inode, &base) != kVeskOk) {
      state.SkipWithError("base copy missing");
      return;
    }
    f.base_version = base->version;
    if (veskUnloadInode(kSlot, 1, v.master()->diff_inode) != kVeskOk) {
      state.SkipWithError("base copy not released");
      return;
    }
    f.version = f.base_version + 1;
    core::InodeRecord* received = CreateNamedDiffInode(v.drive(), &f);
    const bool written = received != nullptr &&
                         testing::WriteAt(v.drive(), 1, received->inode_number, 0, delta_file);
    if (written) {
      received->master_inode = v.file()->inode_number;
      std::memcpy(received->master_guid, v.master()->guid, 16);
      received->sync_flags |= kSyncDataComplete;
    }
    state.ResumeTiming();
    if (!written || RemoteUpdateLocalDiff(v.drive(), v.master(), received) != kVeskOk) {
      state.SkipWithError("apply failed");
      return;
    }
    state.PauseTiming();
    if (DeleteDiffInode(v.drive(), received->inode_number) != kVeskOk) {
      state.SkipWithError("cleanup failed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(RemoteApply)->Name("diff/remote_apply")->Iterations(10)->Unit(benchmark::kMillisecond);

void PlainCopy(benchmark::State& state) {
  BenchVolume v;
  if (!v.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    NewInodeFields f;
    core::InodeRecord* target = CreateNamedDiffInode(v.drive(), &f);
    state.ResumeTiming();
    if (target == nullptr ||
        veskCopyInode(kSlot, 1, v.master()->diff_inode, 1, target->inode_number,
                      testing::VolumeCipher(v.drive())) != kVeskOk) {
      state.SkipWithError("copy failed");
      return;
    }
    state.PauseTiming();
    if (DeleteDiffInode(v.drive(), target->inode_number) != kVeskOk) {
      state.SkipWithError("cleanup failed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(PlainCopy)->Name("diff/plain_copy")->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::client

BENCHMARK_MAIN();
