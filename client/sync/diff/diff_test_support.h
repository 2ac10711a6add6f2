// A volume for the tests of the diff inodes: the command threads' test
// volume with its Diff folder and the drive's remover faked, and helpers to
// write and read files and to close them the way the driver's close does.
#ifndef VESK_CLIENT_SYNC_DIFF_TEST_SUPPORT_H_
#define VESK_CLIENT_SYNC_DIFF_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "client/sync/delta/block_source.h"
#include "client/sync/delta/container_block_source.h"
#include "client/sync/delta/diff_file_reader.h"
#include "client/sync/diff/diff_build.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_subtree.h"
#include "core/vesk_core.h"

namespace vesk::client::testing {

// The drive's file calls, faked: an open count per path (the drive keeps
// one for every open handle) and scripted delete answers.
class FakeDrive : public DriveItemRemover {
 public:
  FakeDrive() { SetDriveItemRemover(this); }
  ~FakeDrive() override { SetDriveItemRemover(nullptr); }

  bool RemoveDirectory(std::u16string_view) override { return true; }
  bool DeleteFile(std::u16string_view path) override {
    return DeleteFileAt(path) == DriveCallResult::kOk;
  }
  void SetNormalAttributes(std::u16string_view) override {}
  DriveCallResult OpenExclusive(std::u16string_view path) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (opens_[std::u16string(path)] > 0) return DriveCallResult::kInUse;
    ++opens_[std::u16string(path)];
    return DriveCallResult::kOk;
  }
  void CloseExclusive(std::u16string_view path) override { Close(path); }
  DriveCallResult ReplaceFileContent(std::u16string_view path,
                                     const std::function<void()>& replace) override {
    if (before_replace) before_replace();
    return DriveItemRemover::ReplaceFileContent(path, replace);
  }
  DriveCallResult DeleteFileAt(std::u16string_view path) override {
    std::lock_guard<std::mutex> guard(lock_);
    deletes_.emplace_back(path);
    if (opens_[std::u16string(path)] > 0) return DriveCallResult::kInUse;
    return delete_answer_;
  }

  // Runs as a replacement begins, before the drive holds the file: what an
  // application does in the gap between an apply's checks and the hold.
  std::function<void()> before_replace;

  // An application's open of the file.
  void Open(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(lock_);
    ++opens_[std::u16string(path)];
  }
  void Close(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(lock_);
    --opens_[std::u16string(path)];
  }
  void AnswerDeletes(DriveCallResult answer) {
    std::lock_guard<std::mutex> guard(lock_);
    delete_answer_ = answer;
  }
  std::vector<std::u16string> deletes() {
    std::lock_guard<std::mutex> guard(lock_);
    return deletes_;
  }

 private:
  std::mutex lock_;
  std::map<std::u16string, int> opens_;
  std::vector<std::u16string> deletes_;
  DriveCallResult delete_answer_ = DriveCallResult::kOk;
};

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// `bytes` with 4 KiB of other bytes at `at`.
inline std::vector<uint8_t> Edited(std::vector<uint8_t> bytes, size_t at, uint32_t seed) {
  const std::vector<uint8_t> edit = RandomBytes(4096, seed);
  std::copy(edit.begin(), edit.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

inline CipherHandle* VolumeCipher(int32_t drive) { return GetDriveContext(drive)->cipher; }

// Writes `bytes` at `offset` of inode `inode`, as the driver's write does
// (which marks a master written since its last diff).
inline bool WriteAt(int32_t drive, int32_t container, uint32_t inode, uint64_t offset,
                    const std::vector<uint8_t>& bytes) {
  uint32_t done = 0;
  if (container == kMainContainer) {
    LoadedCoreInode record(drive, container, inode);
    if (record.get() != nullptr) record.get()->flag_word |= kFlagDataToSend;
  }
  return veskWriteInode(static_cast<uint32_t>(drive), static_cast<uint32_t>(container), inode,
                        static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                        static_cast<uint32_t>(bytes.size()), bytes.data(), &done, 1,
                        VolumeCipher(drive), 1) == kVeskOk &&
         done == bytes.size();
}

// The whole content of an inode, read as the driver reads it.
inline std::vector<uint8_t> ReadAll(int32_t drive, int32_t container, uint32_t inode) {
  delta::ContainerBlockSource source(
      {static_cast<uint32_t>(drive), static_cast<uint32_t>(container), inode}, VolumeCipher(drive));
  std::vector<uint8_t> out(source.Size());
  size_t done = 0;
  if (!out.empty() && source.Read(0, out.data(), out.size(), &done) != kVeskOk) out.clear();
  out.resize(done);
  return out;
}

// The driver's close of a written file: the version rises, and an update
// item is posted unless one is pending.
inline void CloseWrittenFile(int32_t drive, Mcb* node) {
  core::InodeRecord* r = node->record;
  if (!MarkWrittenFileClosed(r)) return;
  if (node->diff_pending.load() == 0) {
    ++node->diff_pending;
    Guid guid;
    std::memcpy(&guid, r->guid, sizeof(guid));
    PostUpdateDiff(drive, r->inode_number, guid);
  }
}

// BuildFileDiff as the update item runs it, under the master's lock.
[[nodiscard]] inline ResultCode BuildLocked(int32_t drive, Mcb* node) {
  HeldNode held(drive, kMainContainer, [&] { return node; });
  held.Lock("test", __LINE__);
  return BuildFileDiff(drive, node->record);
}

// The diff inodes of the master's chain, oldest first.
inline std::vector<core::InodeRecord*> Chain(int32_t drive, const core::InodeRecord* master) {
  std::vector<core::InodeRecord*> out;
  uint32_t link = master->version_chain;
  while (!IsEndOfChain(link) && out.size() < 100) {
    core::InodeRecord* r = nullptr;
    if (veskLoadInode(static_cast<uint32_t>(drive), kDiffContainer, link, &r) != kVeskOk) break;
    EXPECT_EQ(veskUnloadInode(static_cast<uint32_t>(drive), kDiffContainer, link), kVeskOk);
    out.push_back(r);
    link = r->next_diff;
  }
  return out;
}

// The Diff folder's children.
inline size_t DiffCount(Mcb* folder) {
  size_t n = 0;
  for (Mcb* k = folder->first_child; k != nullptr; k = k->next_sibling) n += k->detached() ? 0 : 1;
  return n;
}

// Rebuilds the file the delta diff file `diff` makes of `base`.
inline std::vector<uint8_t> ApplyToBytes(int32_t drive, const std::vector<uint8_t>& base,
                                         uint32_t diff) {
  delta::BufferSource from(base);
  delta::ContainerBlockSource changes({static_cast<uint32_t>(drive), kDiffContainer, diff},
                                      VolumeCipher(drive));
  delta::BufferSink out;
  uint64_t size = 0;
  if (delta::ApplyDiffFile(from, changes, out, {}, &size) != kVeskOk) return {};
  return out.bytes();
}

// The fixture the diff tests share: a test volume with its Diff folder, on
// the test clock.
class DiffVolumeTest : public QueueVolumeTest {
 protected:
  void SetUp() override {
    QueueVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    diff_folder_ = volume_->DiffFolder();
    ASSERT_NE(diff_folder_, nullptr);
  }

 public:  // for tables of cases that set the volume up
  Mcb* diff_folder_ = nullptr;
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_SYNC_DIFF_TEST_SUPPORT_H_
