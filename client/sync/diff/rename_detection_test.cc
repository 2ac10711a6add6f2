#include "client/sync/queue/rename_detection.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_queue.h"
#include "client/sync/queue/cmd_queue_store.h"
#include "client/sync/queue/queue_processor.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using testing::QueueTestClock;
using testing::QueueVolume;
using testing::ScriptedServer;

class RenameDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    InitDelayedWorkQueue();  // not started: the test runs the due items
    volume_ = std::make_unique<QueueVolume>(&server_);
    ASSERT_TRUE(volume_->ok());
    folder_ = v().Create(v().root(), u"docs", true);
    document_ = v().Create(folder_, u"report.doc", false, 900);
    temp_ = v().Create(folder_, u"~wrl0001.tmp");
    ASSERT_TRUE(folder_ && document_ && temp_);
    ASSERT_EQ(GetMcbPath(v().drive(), 0, core::kRootInode, document_, &path_), kVeskOk);
  }
  void TearDown() override {
    ProcessWorkQueue().Stop();
    volume_.reset();
    platform::SetClock(nullptr);
  }

  QueueVolume& v() { return *volume_; }
  core::InodeRecord* Find() { return DiffSetFindDeleted(v().drive(), temp_->record, path_); }

  // The document deleted by a program whose deletes keep a copy: recorded,
  // then gone from the tree.
  void DeleteDocument() {
    ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
    RemoveMcb(v().drive(), 0, document_);
  }
  // A restart of the volume's queue in the mount's order: the queue starts
  // before the group is published.
  void RestartQueue() {
    StopCmdQueue(v().context());
    v().context()->GroupID.store(0);
    ASSERT_EQ(StartCmdQueue(v().context()), kVeskOk);
    v().context()->GroupID.store(testing::kTestGroupId);
  }
  // A fresh volume and work queue, for the next row of a table.
  void Again() {
    server_.Clear();
    TearDown();
    SetUp();
  }
  // Runs the work items due once the rename window is over, then sends
  // what they queued; the codes the server received.
  std::vector<int32_t> SentAfterTheWindow() {
    EXPECT_FALSE(ProcessWorkQueue().RunOneDueItem());  // nothing decided within the window
    clock_.Advance(kDiffSetWindowMs + 2000);
    while (ProcessWorkQueue().RunOneDueItem()) {
    }
    v().Drain(QueueProcessorPass);
    return server_.codes();
  }

  QueueTestClock clock_;
  ScriptedServer server_;
  std::unique_ptr<QueueVolume> volume_;
  Mcb* folder_ = nullptr;
  Mcb* document_ = nullptr;
  Mcb* temp_ = nullptr;
  std::u16string path_;
};

TEST_F(RenameDetectionTest, TheSavePatternFindsTheDeletedDocumentBesideTheTemporaryFile) {
  EXPECT_EQ(path_, u"J:\\docs\\report.doc");
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  clock_.Advance(kDiffSetWindowMs);  // the window's last millisecond
  EXPECT_EQ(Find(), document_->record);
  EXPECT_EQ(Find(), nullptr);  // a record is taken once
}

TEST_F(RenameDetectionTest, TheDeletedDocumentIsFoundInTheDiffFolder) {
  Mcb* diff_folder = v().DiffFolder();
  Mcb* moved = v().Create(diff_folder, u"0123456789abcdef", false, 0, 0, 1);
  std::memcpy(moved->record->guid, document_->record->guid, 16);
  RemoveMcb(v().drive(), 0, document_);  // no longer beside the temporary file
  ASSERT_EQ(DiffSetAddDelete(v().drive(), moved->record, path_), kVeskOk);
  EXPECT_EQ(Find(), moved->record);
}

TEST_F(RenameDetectionTest, TheOlderRecordOfAPathIsTakenFirst) {
  Mcb* second = v().Create(folder_, u"report-2.doc");
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  ASSERT_EQ(DiffSetAddRename(v().drive(), second->record, path_, u"report.tmp"), kVeskOk);
  EXPECT_EQ(Find(), document_->record);
  EXPECT_EQ(Find(), second->record);
  EXPECT_EQ(Find(), nullptr);
}

// The lookup uses the record up, but the server's delete is still to be
// decided (a file deleted while open keeps no copy and is gone at its last
// close): the deletion stays on record, so that a stop before the decision
// still decides it at the next start, and the decision still sends it.
TEST_F(RenameDetectionTest, ARecordWhoseFileIsGoneAnswersNoneAndItsDeleteStaysToDecide) {
  const std::string guid_text = testing::Guid32Of(document_->record);
  Guid guid;
  std::memcpy(&guid, document_->record->guid, sizeof(guid));
  DeleteDocument();
  EXPECT_EQ(Find(), nullptr);
  std::optional<std::string> left;
  ASSERT_EQ(v().store().DiffSetTakeByName(path_, clock_.TickCount64(), &left), kVeskOk);
  EXPECT_FALSE(left);
  const std::vector<Guid> undecided = UndecidedDeletions(v().drive());
  ASSERT_EQ(undecided.size(), 1u);
  EXPECT_EQ(std::memcmp(&undecided[0], &guid, sizeof(guid)), 0);
  ASSERT_EQ(SentAfterTheWindow(), std::vector<int32_t>{CMD_DeleteFile});
  EXPECT_EQ(server_.requests()[0].head->fileid(), 900);
  EXPECT_EQ(server_.requests()[0].head->fileuuid(), guid_text);
  EXPECT_TRUE(UndecidedDeletions(v().drive()).empty());
}

TEST_F(RenameDetectionTest, ARecordPastTheWindowIsNotSeen) {
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  clock_.Advance(kDiffSetWindowMs + 1);
  EXPECT_EQ(Find(), nullptr);
}

TEST_F(RenameDetectionTest, RecordsOfAnEarlierRunAreGone) {
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  StopCmdQueue(v().context());
  ASSERT_EQ(StartCmdQueue(v().context()), kVeskOk);
  EXPECT_EQ(Find(), nullptr);
}

TEST_F(RenameDetectionTest, ADriveWithoutQueueRecordsAndFindsNothing) {
  EXPECT_EQ(DiffSetAddDelete(3, document_->record, path_), kVeskError);
  EXPECT_EQ(DiffSetAddRename(30, document_->record, path_, u"x"), kVeskError);
  EXPECT_EQ(DiffSetFindDeleted(3, temp_->record, path_), nullptr);
  EXPECT_EQ(DiffSetAddDelete(v().drive(), nullptr, path_), kVeskError);
}

// A document deleted (its copy kept for rename detection) must still leave
// the server when no rename takes its identity; a record purged by a later
// lookup changes nothing.
TEST_F(RenameDetectionTest, ADeletionNoRenameTakesReachesTheServerAfterTheWindow) {
  for (const bool purged : {false, true}) {
    SCOPED_TRACE(purged);
    const std::string guid = testing::Guid32Of(document_->record);
    DeleteDocument();
    if (purged) {
      clock_.Advance(kDiffSetWindowMs + 1);
      EXPECT_EQ(Find(), nullptr);
    }
    ASSERT_EQ(SentAfterTheWindow(), std::vector<int32_t>{CMD_DeleteFile});
    EXPECT_EQ(server_.requests()[0].head->fileid(), 900);
    EXPECT_EQ(server_.requests()[0].head->fileuuid(), guid);
    EXPECT_EQ(v().Rows(), 0);
    Again();
  }
}

TEST_F(RenameDetectionTest, ADeletionARenameTookSendsNoDelete) {
  uint8_t guid[16];
  std::memcpy(guid, document_->record->guid, sizeof(guid));
  DeleteDocument();
  clock_.Advance(1000);
  ASSERT_EQ(Find(), nullptr);  // the record is taken; the document is no longer in the tree
  // The temporary file takes the document's identity, as the rename handler
  // does on a match.
  std::memcpy(temp_->record->guid, guid, sizeof(guid));
  temp_->record->file_id = 900;
  EXPECT_EQ(SentAfterTheWindow(), std::vector<int32_t>{});
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(RenameDetectionTest, AFileTheServerNeverHeardOfSendsNoDelete) {
  for (const uint32_t flag : {0x1u, 0x2u}) {
    SCOPED_TRACE(flag);
    document_->record->sync_flags |= flag;
    DeleteDocument();
    EXPECT_EQ(SentAfterTheWindow(), std::vector<int32_t>{});
    EXPECT_EQ(v().Rows(), 0);
    Again();
  }
}

// A process killed or stopped within the window loses the work item that
// decides the delete; the next start decides it from the deletion record
// and the kept copy, which carries the server's id.
TEST_F(RenameDetectionTest, ADeletionLeftUndecidedByAStopIsDecidedAtTheNextStart) {
  enum class Before {
    kNothing,
    kLookupPastTheWindow,
    kRenameTookIt,
    kDecided,
    kCopyNeverSent,
    kRescan,
    kDecidedThenRescan
  };
  struct Case {
    const char* name;
    Before before;
    std::vector<int32_t> sent_after_restart;
  };
  const Case cases[] = {
      {"no rename came", Before::kNothing, {CMD_DeleteFile}},
      {"a lookup past the window came", Before::kLookupPastTheWindow, {CMD_DeleteFile}},
      {"a rename took the identity", Before::kRenameTookIt, {}},
      {"decided before the stop", Before::kDecided, {}},
      {"the server never had it", Before::kCopyNeverSent, {}},
      // A tree refresh rescans the Diff folder, which drops the copies of
      // deletes already decided; the copy of one still undecided stays.
      {"a rescan of the Diff folder came", Before::kRescan, {CMD_DeleteFile}},
      {"decided, then a rescan came", Before::kDecidedThenRescan, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t guid[16];
    std::memcpy(guid, document_->record->guid, sizeof(guid));
    const std::string guid_text = testing::Guid32Of(document_->record);
    // The kept copy, as the delete handler leaves it in the Diff folder.
    Mcb* kept = v().Create(v().DiffFolder(), u"0123456789abcdef", false,
                           c.before == Before::kCopyNeverSent ? 0 : 900, 900, 1);
    std::memcpy(kept->record->guid, guid, sizeof(guid));
    kept->record->sync_flags |= kSyncMarkedForDeletion | kSyncNeverSent;
    DeleteDocument();
    clock_.Advance(1000);
    if (c.before == Before::kRenameTookIt) {
      ASSERT_EQ(Find(), kept->record);  // the record is taken
      std::memcpy(temp_->record->guid, guid, sizeof(guid));
      temp_->record->file_id = 900;
    }
    if (c.before == Before::kLookupPastTheWindow) {
      // Before the decision's margin is over; the lookup purges old records.
      clock_.Advance(kDiffSetWindowMs);
      ASSERT_EQ(Find(), nullptr);
    }
    if (c.before == Before::kDecided || c.before == Before::kDecidedThenRescan) {
      ASSERT_EQ(SentAfterTheWindow(), std::vector<int32_t>{CMD_DeleteFile});
      server_.Clear();
    }
    if (c.before == Before::kRescan || c.before == Before::kDecidedThenRescan) {
      RescanDiffFolder(v().drive());
      const bool copy_stays = c.before == Before::kRescan;
      EXPECT_EQ(FindMcbByFileUuid(v().drive(), kDiffContainer, GuidOf(guid)) != nullptr,
                copy_stays);
    }

    // The stop: the pending work item is lost with the process.
    ProcessWorkQueue().Stop();
    InitDelayedWorkQueue();
    RestartQueue();
    v().Drain(QueueProcessorPass);
    EXPECT_EQ(server_.codes(), c.sent_after_restart);
    if (!c.sent_after_restart.empty()) {
      EXPECT_EQ(server_.requests()[0].head->fileid(), 900);
      EXPECT_EQ(server_.requests()[0].head->fileuuid(), guid_text);
      EXPECT_EQ(server_.requests()[0].head->groupid(), static_cast<int32_t>(testing::kTestGroupId));
    }
    EXPECT_EQ(v().Rows(), 0);
    // Nothing is decided twice: neither a work item nor a second start sends
    // anything more.
    server_.Clear();
    clock_.Advance(kDiffSetWindowMs + 2000);
    while (ProcessWorkQueue().RunOneDueItem()) {
    }
    RestartQueue();
    v().Drain(QueueProcessorPass);
    EXPECT_EQ(server_.codes(), std::vector<int32_t>{});
    Again();
  }
}

// A start that cannot queue the delete of a deletion left undecided (the
// store refuses the row: a full disk) keeps its record, and with it the
// kept copy that holds the server's id, which a rescan of the Diff folder
// would drop otherwise; no rename of that run takes it, no lookup purges
// it, and the start after decides it.
TEST_F(RenameDetectionTest, ADeleteAStartCannotQueueIsDecidedAtTheNextStart) {
  uint8_t guid[16];
  std::memcpy(guid, document_->record->guid, sizeof(guid));
  const std::string guid_text = testing::Guid32Of(document_->record);
  Mcb* kept = v().Create(v().DiffFolder(), u"0123456789abcdef", false, 900, 900, 1);
  std::memcpy(kept->record->guid, guid, sizeof(guid));
  kept->record->sync_flags |= kSyncMarkedForDeletion | kSyncNeverSent;
  DeleteDocument();
  clock_.Advance(1000);
  ProcessWorkQueue().Stop();  // the stop: the decision's work item is lost
  InitDelayedWorkQueue();

  std::string path;
  ASSERT_EQ(CmdQueueDbPath(v().context()->fs_params.container_folder, &path), kVeskOk);
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  db.exec(
      "CREATE TRIGGER disk_full BEFORE INSERT ON veskcmd_queue "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  ::testing::internal::CaptureStderr();
  RestartQueue();
  ::testing::internal::GetCapturedStderr();
  db.exec("DROP TRIGGER disk_full;");
  v().Drain(QueueProcessorPass);
  EXPECT_EQ(server_.codes(), std::vector<int32_t>{});
  RescanDiffFolder(v().drive());
  EXPECT_NE(FindMcbByFileUuid(v().drive(), kDiffContainer, GuidOf(guid)), nullptr);
  EXPECT_EQ(Find(), nullptr);
  clock_.Advance(kDiffSetWindowMs + kDiffSetDeletionKeepMs + 1);
  EXPECT_EQ(Find(), nullptr);

  RestartQueue();
  v().Drain(QueueProcessorPass);
  ASSERT_EQ(server_.codes(), std::vector<int32_t>{CMD_DeleteFile});
  EXPECT_EQ(server_.requests()[0].head->fileid(), 900);
  EXPECT_EQ(server_.requests()[0].head->fileuuid(), guid_text);
  EXPECT_EQ(v().Rows(), 0);
}

}  // namespace
}  // namespace vesk::client
