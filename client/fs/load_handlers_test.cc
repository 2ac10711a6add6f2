/*
 * Tests for the superblock and inode handlers, driven through a loopback driver channel. Each
 * helper lays out a request with its fields at the offsets the handler reads, sends it, and
 * returns the injected reply. The checks cover reply bytes and status, load counts, sync and flag
 * words, and the commands and calls the fixture logs. A load taken by LOAD_INODE stays until the
 * matching UNLOAD_INODE, so the tests send them in pairs. A second block covers the shared
 * routines on their own.
 */
#include <gtest/gtest.h>

#include "client/common/flag_word.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flags.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/fsd_test_support.h"

namespace vesk::client::testing {
namespace {

using core::testing::Value;

class LoadHandlersTest : public FsdFixture {
 protected:
  LoopbackDriverChannel::InjectedReply Load(uint32_t inode) {
    auto request = Request(28);
    // The inode goes at offset 24, where kuLoadInode reads it.
    Set<uint32_t>(request, 24, inode);
    return Send(kFsdLoadInode, request);
  }
  // The defaults, kind 1 and second word 0, are the only pair that runs the close work; any other
  // pair only gives back the load.
  LoopbackDriverChannel::InjectedReply Unload(uint32_t inode, uint32_t kind = 1,
                                              uint32_t second = 0) {
    auto request = Request(36);
    Set<uint32_t>(request, 24, inode);
    Set<uint32_t>(request, 28, kind);
    Set<uint32_t>(request, 32, second);
    return Send(kFsdUnloadInode, request);
  }
  LoopbackDriverChannel::InjectedReply Free(uint32_t inode) {
    auto request = Request(32);
    // FREE_INODE reads its inode at offset 28, not 24.
    Set<uint32_t>(request, 28, inode);
    return Send(kFsdFreeInode, request);
  }
  // An open and a last close, as the driver sends them.
  void OpenAndClose(uint32_t inode) {
    ASSERT_EQ(At<uint32_t>(Load(inode).reply, kFsdReplyStatusOffset), kNtSuccess);
    ASSERT_EQ(At<uint32_t>(Unload(inode).reply, kFsdReplyStatusOffset), kNtSuccess);
  }
};

TEST_F(LoadHandlersTest, LoadSuperReportsTheSuperblock) {
  core::SuperBlock* super = nullptr;
  ASSERT_EQ(veskLoadSuper(kDrive, 0, &super), kVeskOk);
  super->serial = 0xCAFE;
  auto r = Send(kFsdLoadSuper, Request(24));
  EXPECT_EQ(At<uint32_t>(r.reply, 24), Value(super->file_block_count));
  EXPECT_EQ(At<uint32_t>(r.reply, 28), Value(super->free_file_blocks));
  EXPECT_EQ(At<uint32_t>(r.reply, 32), Value(super->file_block_size));
  EXPECT_EQ(At<uint32_t>(r.reply, 36), 0x5257u);
  EXPECT_EQ(std::memcmp(&r.reply[40], super->volume_identity, 16), 0);
  // The label runs from byte 56 for 32 UTF-16 units (64 bytes), so it ends at 119; byte 120 keeps
  // the fixture's fill.
  EXPECT_EQ(r.reply[120], kReplyFill);  // not written
  EXPECT_EQ(At<uint32_t>(r.reply, 124), 0xCAFEu);
}

TEST_F(LoadHandlersTest, SaveSuperKeepsAtMost31Characters) {
  auto request = Request(120);
  // All 32 units are written, but the handler sets unit 31 to NUL, leaving a 31-character label.
  for (int i = 0; i < 32; ++i) Set<char16_t>(request, 56 + 2 * i, u'a' + (i % 26));
  EXPECT_EQ(At<uint32_t>(Send(kFsdSaveSuper, request).reply, kFsdReplyStatusOffset), kNtSuccess);
  core::SuperBlock* super = nullptr;
  ASSERT_EQ(veskLoadSuper(kDrive, 0, &super), kVeskOk);
  EXPECT_EQ(std::u16string(super->volume_label).size(), 31u);
}

TEST_F(LoadHandlersTest, LoadInodeFillsTheReplyAndKeepsItsLoad) {
  Mcb* file = NewItem(u"a.txt");
  const uint32_t inode = file->inode_number;
  file->record->size = 300000;
  file->record->write_time = 0x1111;
  file->record->creation_time = 0x2222;
  file->record->access_time = 0x3333;
  file->record->server_flags = kServerFirstBlockSynced | kServerReadOnly;
  ASSERT_EQ(veskExpandInode(kDrive, 0, inode, 2, 0), kVeskOk);
  const int16_t base = LoadCount(inode);
  auto r = Load(inode);
  EXPECT_EQ(r.reply_size, 88u);
  EXPECT_EQ(r.reply[24], Value(file->record->attributes));
  // 0x41 is the two flags set above taken together.
  EXPECT_EQ(At<uint32_t>(r.reply, 28), 0x41u);
  EXPECT_EQ(At<uint32_t>(r.reply, 32), inode);
  EXPECT_EQ(At<uint64_t>(r.reply, 40), 0x3333u);
  EXPECT_EQ(At<uint64_t>(r.reply, 48), 0x1111u);
  // Offsets 48 and 56 both carry write_time.
  EXPECT_EQ(At<uint64_t>(r.reply, 56), 0x1111u);
  EXPECT_EQ(At<uint64_t>(r.reply, 64), 0x2222u);
  EXPECT_EQ(At<uint64_t>(r.reply, 72), 300000u);
  // Two blocks times the fixture's client block size: the reply gives address_count *
  // ClientBlockSize().
  EXPECT_EQ(At<int64_t>(r.reply, 80), 2 * 0x40000);
  // The load is kept for the driver's open, so the count stays one up until the unload.
  EXPECT_EQ(LoadCount(inode), base + 1);
}

TEST_F(LoadHandlersTest, LoadCountBackToBaselineAfterEachPair) {
  Mcb* file = NewItem(u"pair.txt");
  const uint32_t inode = file->inode_number;
  const int16_t base = LoadCount(inode);
  struct Close {
    uint32_t kind;
    uint32_t second;
  };
  // Only {1, 0} does the close work, yet every pair must bring the load count back, since the
  // unload always gives up the open's load.
  for (Close c : {Close{1, 0}, Close{0, 0}, Close{2, 0}, Close{1, 1}}) {
    Load(inode);
    EXPECT_EQ(At<uint32_t>(Unload(inode, c.kind, c.second).reply, kFsdReplyStatusOffset),
              kNtSuccess);
    EXPECT_EQ(LoadCount(inode), base) << c.kind << "/" << c.second;
  }
}

TEST_F(LoadHandlersTest, CloseOfANewLocalFileQueuesOneCreate) {
  Mcb* file = NewItem(u"new.txt");
  const uint32_t inode = file->inode_number;
  const int64_t before = QueuedCommands();
  // file_id is 0, so the first close sets kSyncNotOnServer and kSyncCreateQueued under the spin
  // lock and queues one create command.
  OpenAndClose(inode);
  EXPECT_EQ(QueuedCommands(), before + 1);
  EXPECT_EQ(Value(file->record->sync_flags) & (kSyncNotOnServer | kSyncCreateQueued),
            kSyncNotOnServer | kSyncCreateQueued);
  // kSyncCreateQueued is already set, so the second close queues nothing.
  OpenAndClose(inode);
  EXPECT_EQ(QueuedCommands(), before + 1);
}

TEST_F(LoadHandlersTest, CloseOfAModifiedFilePostsTheDiffOnce) {
  struct Case {
    uint32_t diff_pending;
    bool posted;
  };
  // With diff_pending at 0 the compare-exchange wins and posts the diff. At 1 it fails, so nothing
  // is posted, but the close is still marked because that step comes first.
  for (Case c : {Case{0, true}, Case{1, false}}) {
    log_.calls.clear();
    Mcb* file = NewItem(c.diff_pending == 0 ? u"m0.txt" : u"m1.txt");
    const uint32_t inode = file->inode_number;
    file->record->file_id = 900 + inode;  // known to the server
    file->record->flag_word = kFlagDataToSend;
    file->record->version = 4;
    file->diff_pending = c.diff_pending;
    OpenAndClose(inode);
    EXPECT_EQ(Value(file->record->flag_word) & kFlagDataToSend, 0u);
    // The test expects the marked close to move version from 4 to 5 and base_version with it.
    EXPECT_EQ(Value(file->record->version), 5u);
    EXPECT_EQ(Value(file->record->base_version), 5u);
    EXPECT_EQ(file->diff_pending.load(), 1u);
    const bool posted = log_.Calls() == std::vector<std::string>{"diff " + std::to_string(inode)};
    EXPECT_EQ(posted, c.posted) << c.diff_pending;
  }
}

TEST_F(LoadHandlersTest, FailedDiffPostKeepsTheChangeForTheNextClose) {
  Mcb* file = NewItem(u"retry.txt");
  file->record->file_id = 5;
  file->record->flag_word = kFlagDataToSend;
  // A failed post sets diff_pending back to 0 and sets kFlagDataToSend again, so the next close
  // tries once more.
  log_.post_diff_answer = kVeskError;
  OpenAndClose(file->inode_number);
  EXPECT_EQ(file->diff_pending.load(), 0u);
  EXPECT_EQ(Value(file->record->flag_word) & kFlagDataToSend, kFlagDataToSend);
  log_.post_diff_answer = kVeskOk;
  OpenAndClose(file->inode_number);
  EXPECT_EQ(file->diff_pending.load(), 1u);
  EXPECT_EQ(Value(file->record->flag_word) & kFlagDataToSend, 0u);
}

// A file the server is never to hear of has no close work. Its handles may
// still have taken uses of the server lock before it became one (a document
// a program renamed under its temporary-file rule while open): each close
// gives its use back, or the new document that later takes the file's
// identity inherits them and the lock never goes. No release is sent: the
// server item is gone or going.
TEST_F(LoadHandlersTest, SyncedFileSkipsTheCloseWork) {
  Mcb* file = NewItem(u"synced.txt");
  // The test stores the whole kSyncNeverSent mask, since CloseWork compares every bit of it.
  file->record->sync_flags = kSyncNeverSent;
  file->record->flag_word = kFlagDataToSend;
  file->lock_owner = kClientId;
  file->lock_count = 2;
  OpenAndClose(file->inode_number);
  // The close work is skipped, so the flag word is untouched, but each close still hands back one
  // use of the lock.
  EXPECT_EQ(Value(file->record->flag_word), kFlagDataToSend);
  EXPECT_EQ(file->lock_count.load(), 1);
  OpenAndClose(file->inode_number);
  EXPECT_EQ(file->lock_count.load(), 0);
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(LoadHandlersTest, OwnersCloseCountsTheLockDownAndReleasesAtZero) {
  Mcb* file = NewItem(u"locked.txt");
  const uint32_t inode = file->inode_number;
  file->record->file_id = 77;
  file->lock_owner = kClientId;
  file->lock_count = 2;
  OpenAndClose(inode);
  EXPECT_EQ(file->lock_count.load(), 1);
  EXPECT_TRUE(log_.Calls().empty());
  // Only the count reaching zero sends the unlock.
  OpenAndClose(inode);
  EXPECT_EQ(file->lock_count.load(), 0);
  EXPECT_EQ(log_.Calls(), std::vector<std::string>{"unlock " + std::to_string(inode)});
  // Another client's lock is not ours to give back.
  log_.calls.clear();
  // The lock of another owner stays at its count, and nothing is sent.
  file->lock_owner = kClientId + 1;
  file->lock_count = 1;
  OpenAndClose(inode);
  EXPECT_EQ(file->lock_count.load(), 1);
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(LoadHandlersTest, CloseCountsClosesAfterAChange) {
  Mcb* file = NewItem(u"closes.txt");
  file->record->file_id = 3;
  // The test expects a pending move on its own to count as a change for close_counter.
  file->record->flag_word = kFlagMovePending;
  OpenAndClose(file->inode_number);
  EXPECT_EQ(file->close_counter.load(), 1u);
}

TEST_F(LoadHandlersTest, FreeDeletesOnlyAnUnnamedInode) {
  Mcb* named = NewItem(u"named.txt");
  const uint32_t named_inode = named->inode_number;
  // Named: refused, nothing changes.
  auto r = Free(named_inode);
  // A refused request returns only the 24-byte header.
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
  EXPECT_EQ(Value(GetRecord(named_inode)->state), core::kInodeInUse);
  EXPECT_EQ(McbOfInode(kDrive, 0, named_inode), named);

  // Unnamed (the driver removed its last entry): blocks, node and inode go.
  uint32_t free_before = GetFreeFileBlocks(kDrive);
  // A freshly created inode has no links and no folder: the unnamed case the handler accepts.
  const uint32_t orphan = veskCreateInode(kDrive, 0, 0);
  ASSERT_NE(orphan, core::kNoInode);
  ASSERT_EQ(veskExpandInode(kDrive, 0, orphan, 3, 0), kVeskOk);
  // Three blocks taken. After the free they must all come back, because the truncate runs before
  // the delete.
  EXPECT_EQ(GetFreeFileBlocks(kDrive), free_before - 3);
  r = Free(orphan);
  EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtSuccess);
  EXPECT_EQ(GetFreeFileBlocks(kDrive), free_before);
  core::InodeRecord* record = nullptr;
  EXPECT_NE(veskLoadInode(kDrive, 0, orphan, &record), kVeskOk);

  // Free now, and out of the table: the failure path.
  for (uint32_t bad : {orphan, 0xFFFFFFF0u}) {
    r = Free(bad);
    EXPECT_EQ(r.reply_size, 24u);
    EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
  }
  // Reused for a new, named file: refused.
  Mcb* reused = NewItem(u"reused.txt");
  // Checked only when the allocator hands the freed number back out.
  if (reused->inode_number == orphan) {
    EXPECT_EQ(At<uint32_t>(Free(orphan).reply, kFsdReplyStatusOffset), kNtUnsuccessful);
    EXPECT_EQ(McbOfInode(kDrive, 0, orphan), reused);
  }
}

TEST_F(LoadHandlersTest, BadInodeInLoadAndUnloadFails) {
  // Each of these must fail for both LOAD and UNLOAD with a header-only reply.
  for (uint32_t bad : {0u, 1u, 0x7FFFFFFFu}) {
    auto r = Load(bad);
    EXPECT_EQ(r.reply_size, 24u);
    EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
    r = Unload(bad);
    EXPECT_EQ(r.reply_size, 24u);
    EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
  }
}

}  // namespace
}  // namespace vesk::client::testing

namespace vesk::client::testing {
namespace {

using SharedRoutinesTest = FsdFixture;

TEST_F(SharedRoutinesTest, WritableFreeBlocksAndChangeMarks) {
  Mcb* file = NewItem(u"shared.txt");
  const uint32_t inode = file->inode_number;
  EXPECT_EQ(IsInodeWritable(kDrive, inode), 1);
  file->record->server_flags = kServerReadOnly;
  EXPECT_EQ(IsInodeWritable(kDrive, inode), 0);
  // A number outside the table counts as not writable.
  EXPECT_EQ(IsInodeWritable(kDrive, 0xFFFFFF00u), 0);

  core::SuperBlock* super = nullptr;
  ASSERT_EQ(veskLoadSuper(kDrive, 0, &super), kVeskOk);
  EXPECT_EQ(GetFreeFileBlocks(kDrive), core::testing::Value(super->free_file_blocks));
  // A drive with no volume reports 0 free blocks.
  EXPECT_EQ(GetFreeFileBlocks(3), 0u);  // no volume

  const uint32_t changes = file->change_counter.load();
  // Each call sets its bit and counts change_counter up by one: two calls, two counts.
  MarkInodeChanged(kDrive, file->record, kFlagDataToSend);
  MarkInodeChanged(kDrive, file->record, kFlagMovePending);
  EXPECT_EQ(core::testing::Value(file->record->flag_word) & (kFlagDataToSend | kFlagMovePending),
            kFlagDataToSend | kFlagMovePending);
  EXPECT_EQ(file->change_counter.load(), changes + 2);
}

}  // namespace
}  // namespace vesk::client::testing
