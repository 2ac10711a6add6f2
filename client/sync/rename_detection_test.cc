/*
 * Tests the diff set with a test clock and a queue volume. The fixture makes folder docs holding
 * report.doc (file id 900) and ~wrl0001.tmp, and keeps the document's full path in `path_`. Find()
 * asks what was deleted at that path on behalf of the temporary file, as a rename of the temporary
 * file onto the path would.
 */
#include "client/sync/rename_detection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "client/sync/queue_test_support.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"

namespace vesk::client {
namespace {

using testing::QueueTestClock;
using testing::QueueVolume;
using testing::ScriptedServer;

class RenameDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    volume_ = std::make_unique<QueueVolume>(&server_);
    ASSERT_TRUE(volume_->ok());
    folder_ = v().Create(v().root(), u"docs", true);
    document_ = v().Create(folder_, u"report.doc", false, 900);
    temp_ = v().Create(folder_, u"~wrl0001.tmp");
    ASSERT_TRUE(folder_ && document_ && temp_);
    ASSERT_EQ(GetMcbPath(v().drive(), 0, core::kRootInode, document_, &path_), kVeskOk);
  }
  void TearDown() override {
    volume_.reset();
    platform::SetClock(nullptr);
  }

  QueueVolume& v() { return *volume_; }
  core::InodeRecord* Find() { return DiffSetFindDeleted(v().drive(), temp_->record, path_); }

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
  // Exactly kDiffSetWindowMs later is still inside the window; the case at 771 shows that one
  // millisecond more is not.
  clock_.Advance(kDiffSetWindowMs);  // the window's last millisecond
  EXPECT_EQ(Find(), document_->record);
  // The first lookup took the record, so a second lookup finds nothing.
  EXPECT_EQ(Find(), nullptr);  // a record is taken once
}

TEST_F(RenameDetectionTest, TheDeletedDocumentIsFoundInTheDiffFolder) {
  Mcb* diff_folder = v().DiffFolder();
  // The Diff folder's node shares only the guid with the document, so the match can rest on
  // nothing else.
  Mcb* moved = v().Create(diff_folder, u"0123456789abcdef", false, 0, 0, 1);
  std::memcpy(moved->record->guid, document_->record->guid, 16);
  RemoveMcb(v().drive(), 0, document_);  // no longer beside the temporary file
  ASSERT_EQ(DiffSetAddDelete(v().drive(), moved->record, path_), kVeskOk);
  EXPECT_EQ(Find(), moved->record);
}

TEST_F(RenameDetectionTest, TheOlderRecordOfAPathIsTakenFirst) {
  Mcb* second = v().Create(folder_, u"report-2.doc");
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  // A rename record from the same path is also a candidate, and records come back oldest first.
  ASSERT_EQ(DiffSetAddRename(v().drive(), second->record, path_, u"report.tmp"), kVeskOk);
  EXPECT_EQ(Find(), document_->record);
  EXPECT_EQ(Find(), second->record);
  EXPECT_EQ(Find(), nullptr);
}

TEST_F(RenameDetectionTest, ARecordWhoseFileIsGoneAnswersNoneAndIsConsumed) {
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  Guid guid;
  std::memcpy(&guid, document_->record->guid, sizeof(guid));
  RemoveMcb(v().drive(), 0, document_);
  // The guid no longer matches any node, so the lookup answers null. The direct take below shows
  // the record was consumed anyway.
  EXPECT_EQ(Find(), nullptr);
  std::optional<std::string> left;
  ASSERT_EQ(v().store().DiffSetTakeByName(path_, clock_.TickCount64(), &left), kVeskOk);
  EXPECT_FALSE(left);
}

TEST_F(RenameDetectionTest, ARecordPastTheWindowIsNotSeen) {
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  clock_.Advance(kDiffSetWindowMs + 1);
  EXPECT_EQ(Find(), nullptr);
}

TEST_F(RenameDetectionTest, RecordsOfAnEarlierRunAreGone) {
  ASSERT_EQ(DiffSetAddDelete(v().drive(), document_->record, path_), kVeskOk);
  StopCmdQueue(v().context());
  // Restarting the queue leaves no record from the earlier start.
  ASSERT_EQ(StartCmdQueue(v().context()), kVeskOk);
  EXPECT_EQ(Find(), nullptr);
}

TEST_F(RenameDetectionTest, ADriveWithoutQueueRecordsAndFindsNothing) {
  // Drives 3 and 30 have no queue in this volume, so both records fail; a null inode fails even on
  // a drive that has a queue.
  EXPECT_EQ(DiffSetAddDelete(3, document_->record, path_), kVeskError);
  EXPECT_EQ(DiffSetAddRename(30, document_->record, path_, u"x"), kVeskError);
  EXPECT_EQ(DiffSetFindDeleted(3, temp_->record, path_), nullptr);
  EXPECT_EQ(DiffSetAddDelete(v().drive(), nullptr, path_), kVeskError);
}

}  // namespace
}  // namespace vesk::client
