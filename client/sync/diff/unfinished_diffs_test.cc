#include "client/sync/diff/unfinished_diffs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/delta/container_delta.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/queue_processor.h"
#include "client/volume/diff_inode.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

constexpr size_t kFileSize = 600 * 1024;  // three chain blocks

// The process ends at a moment of a diff build; at the next start
// DropUnfinishedDiffs runs before anything else, and the master's next build
// then queues exactly one diff holding the closed version, which the master
// and the diff read back.
class UnfinishedDiffsTest : public testing::DiffVolumeTest {
 public:  // for the table's setups
  uint32_t slot() const { return static_cast<uint32_t>(drive()); }

  // A diff inode as a build makes it: marked as being built.
  core::InodeRecord* MarkedDiff(Mcb* file, uint32_t kind) {
    core::InodeRecord* d =
        CreateDiffFileInode(drive(), file->record, kind, nullptr, kSyncDiffBeingBuilt);
    EXPECT_NE(d, nullptr);
    return d;
  }
};

struct Moment {
  const char* name;
  bool earlier_change;  // a full copy was sent before this change
  int deleted;          // what DropUnfinishedDiffs deletes
  // What the killed build left, for the master `file`.
  std::function<void(UnfinishedDiffsTest&, Mcb* file)> left;
  bool accepted = false;  // the server took the diff's create before the end
};

TEST_F(UnfinishedDiffsTest, WhatAKilledBuildLeftIsClearedAndTheVersionIsSentOnce) {
  const Moment moments[] = {
      {"a full copy half made", false, 1,
       [](UnfinishedDiffsTest& t, Mcb* file) {
         core::InodeRecord* d = t.MarkedDiff(file, kDiffFull);
         ASSERT_EQ(veskCopyInode(t.slot(), kMainContainer, file->inode_number, kDiffContainer,
                                 d->inode_number, testing::VolumeCipher(t.drive())),
                   kVeskOk);
         d->size = 4096;  // the copy stopped early
       }},
      {"a full copy made, its create not stored", false, 0,
       [](UnfinishedDiffsTest& t, Mcb* file) {
         core::InodeRecord* d = t.MarkedDiff(file, kDiffFull);
         ASSERT_EQ(veskBuildDiffInode(t.slot(), file->record, d, testing::VolumeCipher(t.drive())),
                   kVeskOk);
       }},
      {"a full copy linked into the chain, its create not stored", false, 0,
       [](UnfinishedDiffsTest& t, Mcb* file) {
         core::InodeRecord* d = t.MarkedDiff(file, kDiffFull);
         ASSERT_EQ(veskBuildDiffInode(t.slot(), file->record, d, testing::VolumeCipher(t.drive())),
                   kVeskOk);
         LinkDiffIntoChain(t.drive(), file->record, d);
         SetSyncFlags(d, kSyncNotOnServer | kSyncCreateQueued);
       }},
      {"a full copy the server accepted, its mark still on", false, 0,
       [](UnfinishedDiffsTest& t, Mcb* file) {
         core::InodeRecord* d = t.MarkedDiff(file, kDiffFull);
         d->version = file->record->version;
         ASSERT_EQ(veskBuildDiffInode(t.slot(), file->record, d, testing::VolumeCipher(t.drive())),
                   kVeskOk);
         LinkDiffIntoChain(t.drive(), file->record, d);
         d->file_id = 7001;  // answered; the pass deleted its row
       },
       true},
      {"a delta written and linked, its create not stored", true, 1,
       [](UnfinishedDiffsTest& t, Mcb* file) {
         core::InodeRecord* d = t.MarkedDiff(file, kDiffDelta);
         uint64_t size = 0;
         ASSERT_EQ(delta::WriteDiffFile(t.slot(), file->inode_number, file->record->diff_inode,
                                        d->inode_number, testing::VolumeCipher(t.drive()), &size),
                   kVeskOk);
         ASSERT_GT(size, 0u);
         LinkDiffIntoChain(t.drive(), file->record, d);
       }},
      {"a base copy half made", true, 1,
       [](UnfinishedDiffsTest& t, Mcb* file) {
         core::InodeRecord* d = t.MarkedDiff(file, kDiffLocalBase);
         ASSERT_EQ(veskCopyInode(t.slot(), kMainContainer, file->inode_number, kDiffContainer,
                                 d->inode_number, testing::VolumeCipher(t.drive())),
                   kVeskOk);
       }},
  };
  int serial = 0;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + serial));
    const std::vector<uint8_t> first = testing::RandomBytes(kFileSize, 20 + serial);
    const std::vector<uint8_t> closed = testing::Edited(first, 300000, 40 + serial);
    ++serial;
    Mcb* file = volume_->Create(volume_->root(), name);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, 0,
                                 moment.earlier_change ? first : closed));
    if (moment.earlier_change) {
      testing::CloseWrittenFile(drive(), file);
      ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
      ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, 0, closed));
    }
    testing::CloseWrittenFile(drive(), file);
    const size_t diffs_before = testing::DiffCount(diff_folder_);
    const size_t chain_before = testing::Chain(drive(), file->record).size();
    const int64_t rows_before = volume_->Rows();
    ASSERT_NO_FATAL_FAILURE(moment.left(*this, file));

    EXPECT_EQ(DropUnfinishedDiffs(drive()), moment.deleted);
    EXPECT_EQ(DropUnfinishedDiffs(drive()), 0) << "a second start finds nothing";
    EXPECT_EQ(testing::DiffCount(diff_folder_), diffs_before + 1 - moment.deleted);
    EXPECT_NE(file->record->sync_flags & kSyncDiffWanted, 0u) << "the version is still wanted";
    EXPECT_EQ(testing::ReadAll(drive(), 0, +file->inode_number), closed);

    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
    const std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file->record);
    ASSERT_EQ(chain.size(), chain_before + 1);
    // One create for the closed version, unless the server has it.
    const int64_t rows_after = rows_before + (moment.accepted ? 0 : 1);
    EXPECT_EQ(volume_->Rows(), rows_after);
    EXPECT_EQ(+chain.back()->version, +file->record->version);
    // A diff the server has is uploaded by the rescan, which passes one
    // marked as not on the server.
    EXPECT_EQ((chain.back()->sync_flags & kSyncNotOnServer) != 0, !moment.accepted);
    EXPECT_EQ(file->record->sync_flags & kSyncDiffWanted, 0u);
    for (const core::InodeRecord* d : chain) EXPECT_EQ(d->sync_flags & kSyncDiffBeingBuilt, 0u);
    EXPECT_EQ(testing::ReadAll(drive(), 0, +file->inode_number), closed);
    if (moment.earlier_change) {
      EXPECT_EQ(testing::ApplyToBytes(drive(), first, chain.back()->inode_number), closed);
    } else {
      EXPECT_EQ(testing::ReadAll(drive(), kDiffContainer, chain.back()->inode_number), closed);
    }
    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
    EXPECT_EQ(volume_->Rows(), rows_after) << "nothing more to send";
  }
}

// The process ends just after a full copy's create is stored, before the
// build takes the copy's mark away. At the next start the copy keeps its
// mark, and the queue may send the create (the server takes it) before the
// master's next build runs, or after; a further start may come between. The
// server gets the create once, and the copy is never again taken for one
// the server lacks (which would hold its upload back and turn the next
// version from elsewhere into a conflict).
TEST_F(UnfinishedDiffsTest, AFullCopyWhoseCreateWasStoredIsSentOnce) {
  constexpr uint64_t kMasterId = 77;
  struct Order {
    const char* name;
    bool sent_before_build;  // the queue sends the create before the build
    bool start_between;      // one more start after the create was sent
  };
  const Order orders[] = {
      {"sent, then built", true, false},
      {"sent, started again, then built", true, true},
      {"built, then sent", false, false},
  };
  int serial = 0;
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    server_.Clear();
    const std::u16string name = u"s" + std::u16string(1, static_cast<char16_t>(u'a' + serial));
    const std::vector<uint8_t> bytes = testing::RandomBytes(kFileSize, 60 + serial);
    ++serial;
    Mcb* file = volume_->Create(volume_->root(), name, false, kMasterId + serial);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, 0, bytes));
    testing::CloseWrittenFile(drive(), file);
    const int64_t rows_before = volume_->Rows();
    // The build as the kill left it: linked, its create stored, still marked.
    core::InodeRecord* d = MarkedDiff(file, kDiffFull);
    ASSERT_NE(d, nullptr);
    d->version = file->record->version;
    d->base_version = file->record->base_version;
    ASSERT_EQ(veskBuildDiffInode(slot(), file->record, d, testing::VolumeCipher(drive())), kVeskOk);
    LinkDiffIntoChain(drive(), file->record, d);
    SetSyncFlags(d, kSyncNotOnServer | kSyncCreateQueued);
    ASSERT_EQ(QueueCreateDiffFileCmd(drive(), d), kVeskOk);
    ASSERT_EQ(volume_->Rows(), rows_before + 1);

    EXPECT_EQ(DropUnfinishedDiffs(drive()), 0);
    if (order.sent_before_build) {
      volume_->Drain(QueueProcessorPass);
      ASSERT_NE(+d->file_id, 0u) << "the server took the create";
      if (order.start_between) {
        EXPECT_EQ(DropUnfinishedDiffs(drive()), 0);
      }
    }
    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
    volume_->Drain(QueueProcessorPass);

    EXPECT_EQ(volume_->Rows(), rows_before);
    size_t creates = 0;
    for (const auto& r : server_.requests()) creates += r.code == CMD_CreateDiffFile ? 1 : 0;
    EXPECT_EQ(creates, 1u) << "one create of the copy reaches the server";
    EXPECT_NE(+d->file_id, 0u);
    EXPECT_EQ(d->sync_flags & (kSyncDiffBeingBuilt | kSyncNotOnServer), 0u)
        << "a copy the server holds is not marked as one it lacks";
    EXPECT_EQ(file->record->sync_flags & kSyncDiffWanted, 0u);
    EXPECT_EQ(testing::Chain(drive(), file->record).size(), 1u);
    EXPECT_EQ(DropUnfinishedDiffs(drive()), 0) << "a later start finds nothing";
    EXPECT_EQ(testing::Chain(drive(), file->record).size(), 1u);
  }
}

}  // namespace
}  // namespace vesk::client
