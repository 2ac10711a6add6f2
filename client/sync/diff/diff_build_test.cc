#include "client/sync/diff/diff_build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/common/flag_word.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/delta/container_delta.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_queue.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/diff_inode.h"

namespace vesk::client {
namespace {

constexpr size_t kFileSize = 600 * 1024;  // three chain blocks

class DiffBuildTest : public testing::DiffVolumeTest {
 protected:
  // A file with `bytes` written through the driver's path.
  Mcb* NewFile(const std::vector<uint8_t>& bytes) {
    Mcb* node = volume_->Create(volume_->root(), u"report.docx");
    EXPECT_NE(node, nullptr);
    EXPECT_TRUE(testing::WriteAt(drive(), 0, +node->inode_number, 0, bytes));
    return node;
  }
  // Only create-diff-file commands are queued here.
  int64_t CreateDiffRows() { return volume_->Rows(); }
};

TEST_F(DiffBuildTest, FirstSecondAndThirdChange) {
  std::vector<uint8_t> v1 = testing::RandomBytes(kFileSize, 1);
  Mcb* file = NewFile(v1);
  core::InodeRecord* m = file->record;

  // First change: a full copy heads the chain and the master reads from it.
  ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), m);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(+chain[0]->diff_type, kDiffFull);
  EXPECT_EQ(+m->diff_inode, +chain[0]->inode_number);
  EXPECT_EQ(+chain[0]->sync_flags & (kSyncNotOnServer | kSyncCreateQueued),
            kSyncNotOnServer | kSyncCreateQueued);
  EXPECT_EQ(testing::ReadAll(drive(), 1, +chain[0]->inode_number), v1);
  EXPECT_EQ(testing::ReadAll(drive(), 0, +m->inode_number), v1);
  EXPECT_EQ(CreateDiffRows(), 1);

  // Second change: a delta against the full copy, and a new local base.
  std::vector<uint8_t> v2 = v1;
  std::vector<uint8_t> edit = testing::RandomBytes(4096, 2);
  std::copy(edit.begin(), edit.end(), v2.begin() + 300000);
  ASSERT_TRUE(testing::WriteAt(drive(), 0, +m->inode_number, 300000, edit));
  m->version = 2;
  ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  chain = testing::Chain(drive(), m);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(+chain[1]->diff_type, kDiffDelta);
  EXPECT_EQ(+chain[1]->version, 2u);
  EXPECT_EQ(+chain[1]->base_version, +chain[0]->version);
  EXPECT_LT(+chain[1]->size, 64u * 1024);
  EXPECT_EQ(testing::ApplyToBytes(drive(), v1, +chain[1]->inode_number), v2);
  const uint32_t base = m->diff_inode;
  ASSERT_NE(base, +chain[0]->inode_number);
  core::InodeRecord* base_record = nullptr;
  ASSERT_EQ(veskLoadInode(drive(), 1, base, &base_record), kVeskOk);
  EXPECT_EQ(veskUnloadInode(drive(), 1, base), kVeskOk);
  EXPECT_EQ(+base_record->diff_type, kDiffLocalBase);
  EXPECT_EQ(+base_record->sync_flags & kSyncNeverSent, kSyncNeverSent);
  EXPECT_EQ(testing::ReadAll(drive(), 1, base), v2);
  EXPECT_EQ(testing::ReadAll(drive(), 0, +m->inode_number), v2);
  EXPECT_EQ(CreateDiffRows(), 2);

  // Third change (the file also grows): another delta; the base is updated
  // in place.
  std::vector<uint8_t> v3 = v2;
  std::vector<uint8_t> tail = testing::RandomBytes(5000, 3);
  v3.insert(v3.end(), tail.begin(), tail.end());
  ASSERT_TRUE(testing::WriteAt(drive(), 0, +m->inode_number, v2.size(), tail));
  m->version = 3;
  ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  chain = testing::Chain(drive(), m);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(+chain[2]->base_version, 2u);
  EXPECT_EQ(testing::ApplyToBytes(drive(), v2, +chain[2]->inode_number), v3);
  EXPECT_EQ(+m->diff_inode, base);
  EXPECT_EQ(testing::ReadAll(drive(), 1, base), v3);
  EXPECT_EQ(testing::ReadAll(drive(), 0, +m->inode_number), v3);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 4u);  // head, two deltas, one base
}

TEST_F(DiffBuildTest, UnchangedCloseMakesNoDiff) {
  Mcb* file = NewFile(testing::RandomBytes(kFileSize, 4));
  ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  ASSERT_EQ(testing::DiffCount(diff_folder_), 1u);
  // The same bytes written again change nothing.
  ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, 0, testing::RandomBytes(100, 4)));
  ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 1u);
  EXPECT_EQ(testing::Chain(drive(), file->record).size(), 1u);
}

TEST_F(DiffBuildTest, ShorterFileIsAChange) {
  std::vector<uint8_t> v1 = testing::RandomBytes(kFileSize, 5);
  Mcb* file = NewFile(v1);
  ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  file->record->size = 100000;
  ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file->record);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(testing::ApplyToBytes(drive(), v1, +chain[1]->inode_number),
            std::vector<uint8_t>(v1.begin(), v1.begin() + 100000));
}

// The driver's delete keeps a copy of the file's first bytes: the build
// takes the master's lock itself, lends it the size asked for and gives the
// master its own size back.
TEST_F(DiffBuildTest, ABuildOfAGivenSizeLendsTheSizeAndLeavesTheLockFree) {
  std::vector<uint8_t> v1 = testing::RandomBytes(kFileSize, 7);
  Mcb* file = NewFile(v1);
  core::InodeRecord* m = file->record;

  ASSERT_EQ(BuildFileDiffOfSize(drive(), m, 200000), kVeskOk);
  EXPECT_EQ(+m->size, kFileSize);
  EXPECT_EQ(file->spin_lock, 0u);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), m);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(+chain[0]->size, 200000u);
  const std::vector<uint8_t> first(v1.begin(), v1.begin() + 200000);
  EXPECT_EQ(testing::ReadAll(drive(), 1, +chain[0]->inode_number), first);
  EXPECT_EQ(CreateDiffRows(), 1);

  // A shorter size later is a change against that copy.
  m->version = 2;
  ASSERT_EQ(BuildFileDiffOfSize(drive(), m, 100000), kVeskOk);
  EXPECT_EQ(+m->size, kFileSize);
  EXPECT_EQ(file->spin_lock, 0u);
  chain = testing::Chain(drive(), m);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(testing::ApplyToBytes(drive(), first, +chain[1]->inode_number),
            std::vector<uint8_t>(v1.begin(), v1.begin() + 100000));
}

// The record handed over names the file by number and GUID: when the
// number now holds another file, nothing is built.
TEST_F(DiffBuildTest, ABuildOfAGivenSizeForAReusedNumberBuildsNothing) {
  Mcb* file = NewFile(testing::RandomBytes(kFileSize, 8));
  core::InodeRecord other = *file->record;
  other.guid[0] ^= 0xFF;
  EXPECT_EQ(BuildFileDiffOfSize(drive(), &other, 1000), kVeskError);
  EXPECT_EQ(file->spin_lock, 0u);
  EXPECT_EQ(+file->record->diff_inode, core::kNoInode);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 0u);
  EXPECT_EQ(CreateDiffRows(), 0);
}

// Closes while the item waits only raise the version; one build runs, and
// the pending counter is back at 0 after it.
TEST_F(DiffBuildTest, ThreeClosesWhileTheItemWaitsMakeOneBuild) {
  InitDelayedWorkQueue();
  std::vector<uint8_t> bytes = testing::RandomBytes(kFileSize, 6);
  Mcb* file = NewFile(bytes);
  const uint32_t version = file->record->version;
  for (int i = 0; i < 3; ++i) {
    bytes[i * 1000] ^= 0xFF;
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, 0, bytes));
    testing::CloseWrittenFile(drive(), file);
    EXPECT_EQ(file->diff_pending.load(), 1u);
  }
  EXPECT_EQ(+file->record->version, version + 3);
  ASSERT_TRUE(StartDelayedWorkQueue());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (file->diff_pending.load() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  StopDelayedWorkQueue();
  EXPECT_EQ(file->diff_pending.load(), 0u);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file->record);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(+chain[0]->version, version + 3);
  EXPECT_EQ(testing::ReadAll(drive(), 0, +file->inode_number), bytes);
}

// The process ends while a close's update item waits: the item goes with
// it, but the record still tells that a diff is wanted, and the rescan after
// the restart posts the item again (once, however often it runs). Its build
// makes the full copy of the closed version; after it nothing is wanted.
TEST_F(DiffBuildTest, AChangeWhoseItemWentWithTheProcessIsBuiltAfterTheRescan) {
  InitDelayedWorkQueue();
  const std::vector<uint8_t> bytes = testing::RandomBytes(kFileSize, 8);
  Mcb* file = NewFile(bytes);
  testing::CloseWrittenFile(drive(), file);
  EXPECT_NE(file->record->sync_flags & kSyncDiffWanted, 0u);
  StopDelayedWorkQueue();  // the waiting item is released unrun
  file->diff_pending = 0;  // as a new process's node starts
  InitDelayedWorkQueue();

  RescanDiffFolder(drive());
  RescanDiffFolder(drive());
  EXPECT_EQ(file->diff_pending.load(), 1u);
  clock_.Advance(kUpdateDiffDelayMs);
  EXPECT_TRUE(ProcessWorkQueue().RunOneDueItem());
  EXPECT_FALSE(ProcessWorkQueue().RunOneDueItem()) << "one item for the file";
  EXPECT_EQ(file->diff_pending.load(), 0u);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file->record);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(+chain[0]->diff_type, kDiffFull);
  EXPECT_EQ(+chain[0]->version, +file->record->version);
  EXPECT_EQ(file->record->sync_flags & kSyncDiffWanted, 0u);
  EXPECT_EQ(testing::ReadAll(drive(), kDiffContainer, chain[0]->inode_number), bytes);

  RescanDiffFolder(drive());
  clock_.Advance(kUpdateDiffDelayMs);
  EXPECT_FALSE(ProcessWorkQueue().RunOneDueItem()) << "nothing is wanted any more";
  StopDelayedWorkQueue();
}

// A build that does not get to queue its diff (here the Diff folder is not
// to be had; a process ended in the middle of the build is the same) leaves
// the closed version wanted, so that the next rescan builds it again; once
// the diff is queued nothing is wanted any more. For the first change (full
// copy) and a later one (delta).
TEST_F(DiffBuildTest, AChangeWhoseBuildDidNotFinishIsBuiltAfterTheRescan) {
  const std::vector<uint8_t> bytes = testing::RandomBytes(kFileSize, 9);
  const std::vector<uint8_t> edit = testing::RandomBytes(4096, 10);
  for (const bool later_change : {false, true}) {
    SCOPED_TRACE(later_change ? "a later change" : "the first change");
    InitDelayedWorkQueue();
    Mcb* file = volume_->Create(volume_->root(), later_change ? u"later.docx" : u"first.docx");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, 0, bytes));
    std::vector<uint8_t> closed = bytes;
    if (later_change) {
      ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
      ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, 200000, edit));
      std::copy(edit.begin(), edit.end(), closed.begin() + 200000);
    }
    const size_t chain_before = testing::Chain(drive(), file->record).size();
    const int64_t rows_before = CreateDiffRows();
    testing::CloseWrittenFile(drive(), file);

    DriveContext* context = GetDriveContext(drive());
    ASSERT_NE(context, nullptr);
    const int32_t folder = context->special_folders[kSpecialDiffFolder].load();
    context->special_folders[kSpecialDiffFolder] = kNoSpecialFolder;
    clock_.Advance(kUpdateDiffDelayMs);
    EXPECT_TRUE(ProcessWorkQueue().RunOneDueItem());
    context->special_folders[kSpecialDiffFolder] = folder;
    EXPECT_EQ(testing::Chain(drive(), file->record).size(), chain_before);
    EXPECT_NE(file->record->sync_flags & kSyncDiffWanted, 0u) << "the version is still wanted";

    RescanDiffFolder(drive());
    clock_.Advance(kUpdateDiffDelayMs);
    EXPECT_TRUE(ProcessWorkQueue().RunOneDueItem());
    const std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file->record);
    ASSERT_EQ(chain.size(), chain_before + 1);
    EXPECT_EQ(+chain.back()->version, +file->record->version);
    EXPECT_EQ(+chain.back()->sync_flags & kSyncDiffWanted, 0u);
    EXPECT_EQ(CreateDiffRows(), rows_before + 1);
    EXPECT_EQ(file->record->sync_flags & kSyncDiffWanted, 0u);
    EXPECT_EQ(testing::ReadAll(drive(), 0, +file->inode_number), closed);
    if (!later_change) {
      EXPECT_EQ(testing::ReadAll(drive(), kDiffContainer, chain.back()->inode_number), closed);
    } else {
      EXPECT_EQ(testing::ApplyToBytes(drive(), bytes, chain.back()->inode_number), closed);
    }
    RescanDiffFolder(drive());
    clock_.Advance(kUpdateDiffDelayMs);
    EXPECT_FALSE(ProcessWorkQueue().RunOneDueItem()) << "nothing is wanted any more";
    StopDelayedWorkQueue();
  }
}

// The process ended while a file was written: its close never came (or came
// too late to mark it). At the next start the write counts as closed, and
// the rescan builds the diff of what the file holds; a file not written is
// left alone.
TEST_F(DiffBuildTest, AWriteThatNeverGotItsCloseIsBuiltAfterTheRestart) {
  InitDelayedWorkQueue();
  const std::vector<uint8_t> bytes = testing::RandomBytes(kFileSize, 11);
  Mcb* file = NewFile(bytes);  // written, not closed
  Mcb* untouched = volume_->Create(volume_->root(), u"untouched.txt");
  ASSERT_NE(untouched, nullptr);
  const uint32_t version = file->record->version;

  CloseWritesLeftOpen(drive());
  EXPECT_EQ(+file->record->version, version + 1);
  EXPECT_NE(file->record->sync_flags & kSyncDiffWanted, 0u);
  EXPECT_EQ(untouched->record->sync_flags & kSyncDiffWanted, 0u);
  RescanDiffFolder(drive());
  clock_.Advance(kUpdateDiffDelayMs);
  EXPECT_TRUE(ProcessWorkQueue().RunOneDueItem());
  EXPECT_FALSE(ProcessWorkQueue().RunOneDueItem()) << "one build, for the written file";
  const std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file->record);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(testing::ReadAll(drive(), kDiffContainer, chain[0]->inode_number), bytes);
  EXPECT_EQ(CreateDiffRows(), 1);

  CloseWritesLeftOpen(drive());  // a second start changes nothing
  EXPECT_EQ(+file->record->version, version + 1);
  StopDelayedWorkQueue();
}

// An item of another GUID (the inode was reused) builds nothing and leaves
// the new file's counter alone; a refused post gives the counter back.
// A version's delta is queued, then the process ends while the base copy is
// brought up to it (or the copy fails): the base stays at the version
// before. The next version must not go as a delta against that base, which
// names a version the server has moved past (and would be refused as a
// collision): it goes as a full copy that becomes the base. With a full
// copy as the base, and with a local base copy, which then goes.
TEST_F(DiffBuildTest, AVersionAfterARefreshCutShortGoesAsAFullCopy) {
  for (const int normal_builds : {1, 2}) {
    SCOPED_TRACE(normal_builds == 1 ? "the full copy is the base" : "a base copy is the base");
    const size_t diffs_before = testing::DiffCount(diff_folder_);
    std::vector<uint8_t> bytes = testing::RandomBytes(kFileSize, 30 + normal_builds);
    Mcb* file = volume_->Create(volume_->root(), normal_builds == 1 ? u"cut1.docx" : u"cut2.docx");
    ASSERT_NE(file, nullptr);
    core::InodeRecord* m = file->record;
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +m->inode_number, 0, bytes));
    uint32_t seed = 40;
    auto change = [&] {
      const std::vector<uint8_t> edit = testing::RandomBytes(4096, ++seed);
      std::copy(edit.begin(), edit.end(), bytes.begin() + 4096 * seed);
      ASSERT_TRUE(testing::WriteAt(drive(), 0, +m->inode_number, 4096 * seed, edit));
    };
    testing::CloseWrittenFile(drive(), file);
    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
    for (int i = 1; i < normal_builds; ++i) {
      ASSERT_NO_FATAL_FAILURE(change());
      testing::CloseWrittenFile(drive(), file);
      ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
    }
    const uint32_t base_before = m->diff_inode;
    ASSERT_NE(base_before, core::kNoInode);

    // The cut build: its delta queued, the base left as it was.
    ASSERT_NO_FATAL_FAILURE(change());
    testing::CloseWrittenFile(drive(), file);
    core::InodeRecord* cut = CreateDiffFileInode(drive(), m, kDiffDelta, nullptr);
    ASSERT_NE(cut, nullptr);
    uint64_t size = 0;
    ASSERT_EQ(delta::WriteDiffFile(static_cast<uint32_t>(drive()), m->inode_number, m->diff_inode,
                                   cut->inode_number, testing::VolumeCipher(drive()), &size),
              kVeskOk);
    {
      LoadedCoreInode base(drive(), kDiffContainer, m->diff_inode);
      ASSERT_NE(base.get(), nullptr);
      cut->base_version = base.get()->version;
    }
    cut->master_size = m->size;
    cut->version = m->version;
    LinkDiffIntoChain(drive(), m, cut);
    ASSERT_EQ(QueueCreateDiffFileCmd(drive(), cut), kVeskOk);
    ClearSyncFlags(m, kSyncDiffWanted);
    const uint32_t sent = cut->version;
    const int64_t rows = CreateDiffRows();

    ASSERT_NO_FATAL_FAILURE(change());
    testing::CloseWrittenFile(drive(), file);
    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);

    const std::vector<core::InodeRecord*> chain = testing::Chain(drive(), m);
    ASSERT_FALSE(chain.empty());
    const core::InodeRecord* next = chain.back();
    EXPECT_EQ(+next->version, +m->version);
    EXPECT_GT(+next->version, sent);
    EXPECT_GE(+next->base_version, sent) << "built on what the server holds";
    EXPECT_EQ(+next->diff_type, kDiffFull);
    EXPECT_EQ(testing::ReadAll(drive(), kDiffContainer, next->inode_number), bytes);
    EXPECT_EQ(+m->diff_inode, +next->inode_number) << "the full copy is the base now";
    EXPECT_EQ(testing::ReadAll(drive(), 0, +m->inode_number), bytes);
    EXPECT_EQ(CreateDiffRows(), rows + 1);
    EXPECT_EQ(m->sync_flags & kSyncDiffWanted, 0u);
    EXPECT_EQ(testing::DiffCount(diff_folder_) - diffs_before, chain.size())
        << "no base copy is left beside the chain";

    // The version after goes as a delta against the new base again.
    ASSERT_NO_FATAL_FAILURE(change());
    testing::CloseWrittenFile(drive(), file);
    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
    const std::vector<core::InodeRecord*> after = testing::Chain(drive(), m);
    ASSERT_EQ(after.size(), chain.size() + 1);
    EXPECT_EQ(+after.back()->diff_type, kDiffDelta);
    EXPECT_EQ(+after.back()->base_version, +next->version);
  }
}

TEST_F(DiffBuildTest, ItemForAReusedInodeBuildsNothing) {
  Mcb* file = NewFile(testing::RandomBytes(1000, 7));
  UpdateDiffItem* u = AllocWorkItemOf<UpdateDiffItem>();
  u->item.drive_index = drive();
  u->group_id = testing::kTestGroupId;
  u->master_inode = file->inode_number;
  u->master_guid[0] = static_cast<uint8_t>(file->record->guid[0] ^ 1);
  file->diff_pending = 1;
  UpdateDiffFunc(&u->item);
  EXPECT_EQ(file->diff_pending.load(), 1u);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 0u);

  Guid guid;
  std::memcpy(&guid, file->record->guid, sizeof(guid));
  EXPECT_FALSE(PostUpdateDiff(drive(), +file->inode_number, guid));  // no queue running
  EXPECT_EQ(file->diff_pending.load(), 0u);
}

// A version reaches the server with the blocks of its diff, not with the
// create's answer: a file saved over a deleted one builds a delta against
// the deleted version only when the server holds that version, and a delta
// against a version whose blocks never left (the client stopped between
// the answer and the upload) leaves every other drive a file it cannot read.
TEST_F(DiffBuildTest, OnlyAVersionWhoseBlocksWereSentIsHeldByTheServer) {
  struct Row {
    const char* what;
    const char16_t* name;
    bool accepted;
    bool blocks_sent;
    bool held;
  };
  const Row rows[] = {
      {"create queued", u"queued.txt", false, false, false},
      {"create accepted, blocks still to send", u"accepted.txt", true, false, false},
      {"create accepted, blocks sent", u"sent.txt", true, true, true},
  };
  uint32_t seed = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Mcb* file = volume_->Create(volume_->root(), row.name);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(
        testing::WriteAt(drive(), 0, +file->inode_number, 0, testing::RandomBytes(5000, ++seed)));
    core::InodeRecord* m = file->record;
    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
    std::vector<core::InodeRecord*> chain = testing::Chain(drive(), m);
    ASSERT_EQ(chain.size(), 1u);
    core::InodeRecord* full = chain[0];
    ASSERT_NE(LoadFlagWord(full) & kFlagDataToSend, 0u) << "a new copy has blocks to send";
    if (row.accepted) {
      full->file_id = 1000 + seed;
      ClearSyncFlags(full, kSyncNotOnServer | kSyncCreateQueued);
    }
    if (row.blocks_sent) ClearFlagWordBits(full, kFlagDataToSend);
    EXPECT_EQ(ServerHoldsVersion(drive(), *m, m->version), row.held);
  }
}

}  // namespace
}  // namespace vesk::client
