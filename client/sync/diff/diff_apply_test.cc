#include "client/sync/diff/diff_apply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "client/common/sync_flags.h"
#include "client/sync/delta/diff_file_writer.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/diff/diff_test_support.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using testing::ScriptedServer;

constexpr size_t kFileSize = 700 * 1024;
constexpr uint64_t kFileId = 4242;

class DiffApplyTest : public testing::DiffVolumeTest {
 protected:
  void SetUp() override {
    DiffVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    file_ = volume_->Create(volume_->root(), u"report.docx", false, kFileId);
    ASSERT_NE(file_, nullptr);
    path_ = std::u16string(1, static_cast<char16_t>(u'A' + drive())) + u":\\report.docx";
  }
  core::InodeRecord* master() const { return file_->record; }

  // A diff file the server announced and that has arrived whole.
  core::InodeRecord* Receive(uint32_t kind, const std::vector<uint8_t>& content, uint32_t version,
                             uint32_t base_version) {
    NewInodeFields f;
    f.file_id = 9000 + version;
    f.version = version;
    f.base_version = base_version;
    f.diff_type = kind;
    core::InodeRecord* d = CreateNamedDiffInode(drive(), &f);
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(testing::WriteAt(drive(), kDiffContainer, +d->inode_number, 0, content));
    d->master_inode = master()->inode_number;
    std::memcpy(d->master_guid, master()->guid, sizeof(d->master_guid));
    d->fill_position = d->address_count;
    d->sync_flags |= kSyncDataComplete;
    if (kind == kDiffFull) master()->diff_inode = d->inode_number;
    LinkDiffIntoChain(drive(), master(), d);
    return d;
  }
  // The delta diff file that makes `now` of `was`.
  static std::vector<uint8_t> DeltaFile(const std::vector<uint8_t>& was,
                                        const std::vector<uint8_t>& now) {
    delta::BufferSource old_file(was);
    delta::BufferSource new_file(now);
    delta::BufferSink out;
    uint64_t size = 0;
    EXPECT_EQ(delta::WriteDiffFile(new_file, old_file, out, &size), kVeskOk);
    return out.bytes();
  }
  [[nodiscard]] ResultCode Apply(core::InodeRecord* diff, uint32_t* version = nullptr,
                                 bool force = false) {
    uint32_t v = 0;
    uint32_t kind = 0;
    const ResultCode rc = ApplyRemoteDiffChain(drive(), diff, &v, &kind, force);
    if (version != nullptr) *version = v;
    return rc;
  }
  std::vector<uint8_t> Content() { return testing::ReadAll(drive(), 0, file_->inode_number); }

  // The master with the full copy of version 1 applied.
  std::vector<uint8_t> StartWithFullCopy() {
    std::vector<uint8_t> v1 = testing::RandomBytes(kFileSize, 11);
    core::InodeRecord* full = Receive(kDiffFull, v1, 1, 0);
    EXPECT_EQ(Apply(full), kVeskOk);
    return v1;
  }

  testing::FakeDrive drive_calls_;
  Mcb* file_ = nullptr;
  std::u16string path_;
};

TEST_F(DiffApplyTest, FullCopyThenDeltaChainGiveTheServersBytes) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  EXPECT_EQ(Content(), v1);
  EXPECT_NE(+master()->sync_flags & kSyncDataComplete, 0u);
  EXPECT_EQ(drive_calls_.deletes(), std::vector<std::u16string>{path_});

  const std::vector<uint8_t> v2 = testing::Edited(v1, 100000, 12);
  std::vector<uint8_t> v3 = testing::Edited(v2, 500000, 13);
  v3.resize(v3.size() - 70000);
  core::InodeRecord* d2 = Receive(kDiffDelta, DeltaFile(v1, v2), 2, 1);
  Receive(kDiffDelta, DeltaFile(v2, v3), 3, 2);
  uint32_t version = 0;
  ASSERT_EQ(Apply(d2, &version), kVeskOk);
  EXPECT_EQ(version, 3u);
  EXPECT_EQ(Content(), v3);
  EXPECT_EQ(+master()->size, v3.size());
  // One local base copy is left, holding the newest version.
  core::InodeRecord* base = nullptr;
  ASSERT_EQ(veskLoadInode(drive(), 1, +master()->diff_inode, &base), kVeskOk);
  EXPECT_EQ(veskUnloadInode(drive(), 1, master()->diff_inode), kVeskOk);
  EXPECT_EQ(+base->diff_type, kDiffLocalBase);
  EXPECT_EQ(+base->version, 3u);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 4u);  // full copy, two deltas, the base
  EXPECT_NE(+d2->sync_flags & kSyncApplied, 0u);
  // Applied once, a diff counts as done unless forced.
  EXPECT_EQ(Apply(d2), kVeskOk);
  EXPECT_EQ(Content(), v3);
}

// A file emptied or shortened on another device: the received copy has
// fewer blocks than the file's chain. Blocks past the copy's end hold
// nothing of it, so a write there later (the file grown again here) must
// find blocks of the file's own, not a copy that lacks them.
TEST_F(DiffApplyTest, AShorterCopyLeavesNoBlockPastItsEndToTheCopy) {
  for (const size_t size : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(size);
    StartWithFullCopy();  // three blocks
    const std::vector<uint8_t> shorter = testing::RandomBytes(size, 21);
    core::InodeRecord* full = Receive(kDiffFull, shorter, master()->version + 1, 0);
    ASSERT_EQ(Apply(full), kVeskOk);
    EXPECT_EQ(Content(), shorter);
    // Appended across the copy's end, into the second block.
    const std::vector<uint8_t> tail = testing::RandomBytes(300000, 22);
    std::vector<uint8_t> grown = shorter;
    grown.insert(grown.end(), tail.begin(), tail.end());
    ASSERT_TRUE(testing::WriteAt(drive(), 0, file_->inode_number, size, tail));
    EXPECT_EQ(Content(), grown);
    // The next case starts from a file with no change of its own.
    TearDown();
    SetUp();
  }
}

TEST_F(DiffApplyTest, DeltaWaitsForAHeadStillDownloading) {
  std::vector<uint8_t> v1 = testing::RandomBytes(kFileSize, 14);
  core::InodeRecord* full = Receive(kDiffFull, v1, 1, 0);
  full->fill_position = 1;  // one block of three
  full->sync_flags &= ~kSyncDataComplete;
  core::InodeRecord* d2 = Receive(kDiffDelta, DeltaFile(v1, testing::Edited(v1, 0, 15)), 2, 1);
  EXPECT_EQ(Apply(d2), kVeskPending);
  EXPECT_EQ(+d2->sync_flags & kSyncApplied, 0u);
  EXPECT_TRUE(drive_calls_.deletes().empty());
}

TEST_F(DiffApplyTest, FileInUseIsRetriedLater) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  const std::vector<uint8_t> v2 = testing::Edited(v1, 4096, 16);
  core::InodeRecord* d2 = Receive(kDiffDelta, DeltaFile(v1, v2), 2, 1);
  drive_calls_.Open(path_);
  EXPECT_EQ(Apply(d2), kVeskDeny);
  EXPECT_EQ(Content(), v1);
  drive_calls_.Close(path_);
  EXPECT_EQ(Apply(d2, nullptr, true), kVeskOk);
  EXPECT_EQ(Content(), v2);
}

// The apply of a full copy that comes after a newer delta was applied over
// it (its first try met the file in use, or a second item for it was
// queued) leaves the newer content: the file never goes back a version.
class DiffApplyLateFullCopyTest : public DiffApplyTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(DiffApplyLateFullCopyTest, DoesNotUndoANewerDelta) {
  const bool applied_first = GetParam();
  const std::vector<uint8_t> v1 = testing::RandomBytes(kFileSize, 21);
  core::InodeRecord* full = Receive(kDiffFull, v1, 1, 0);
  if (applied_first) {
    ASSERT_EQ(Apply(full), kVeskOk);
  } else {
    drive_calls_.Open(path_);
    ASSERT_EQ(Apply(full), kVeskDeny);
    drive_calls_.Close(path_);
  }
  const std::vector<uint8_t> v2 = testing::Edited(v1, 300000, 22);
  core::InodeRecord* d2 = Receive(kDiffDelta, DeltaFile(v1, v2), 2, 1);
  ASSERT_EQ(Apply(d2), kVeskOk);
  ASSERT_EQ(Content(), v2);
  EXPECT_NE(Apply(full, nullptr, true), kVeskOk);  // the retry, forced as the work item does
  EXPECT_EQ(Content(), v2);
  EXPECT_EQ(+master()->size, v2.size());
}

INSTANTIATE_TEST_SUITE_P(FullCopyFirstAppliedOrRefused, DiffApplyLateFullCopyTest,
                         ::testing::Bool());

// An edit closed just before the delta lands: the build it asked for is
// still pending, so the delta waits and the edit survives.
TEST_F(DiffApplyTest, EditClosedJustBeforeTheDeltaSurvives) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  const std::vector<uint8_t> mine = testing::Edited(v1, 8192, 17);
  ASSERT_TRUE(testing::WriteAt(drive(), 0, +file_->inode_number, 8192,
                               std::vector<uint8_t>(mine.begin() + 8192, mine.begin() + 12288)));
  core::InodeRecord* d2 = Receive(kDiffDelta, DeltaFile(v1, testing::Edited(v1, 0, 18)), 2, 1);
  EXPECT_EQ(Apply(d2), kVeskPending);  // still open for writing
  file_->diff_pending = 1;             // closed: the build waits 3 s
  master()->flag_word &= ~kFlagDataToSend;
  clock_.Advance(1000);
  EXPECT_EQ(Apply(d2), kVeskPending);
  EXPECT_EQ(Content(), mine);
}

// An application opens, writes and closes the file after the apply has
// looked for local changes and before the drive holds the file: the
// received content must not overwrite that write. Nothing is replaced,
// nothing is left in the Diff folder, and the apply is asked again once the
// write's build has run (which then decides whether it is a conflict).
TEST_F(DiffApplyTest, AWriteBeforeTheHoldIsNeverOverwritten) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  std::vector<uint8_t> mine = v1;
  const std::vector<uint8_t> edit = testing::RandomBytes(4096, 22);
  std::copy(edit.begin(), edit.end(), mine.begin() + 8192);
  struct Case {
    const char* gap;
    bool closed;
    bool full_copy;
  };
  for (const Case& c : {Case{"written", false, false}, Case{"written and closed", true, false},
                        Case{"written, full copy", false, true},
                        Case{"written and closed, full copy", true, true}}) {
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file_->inode_number, 0, v1)) << c.gap;
    master()->flag_word &= ~kFlagDataToSend;
    file_->diff_pending = 0;
    const std::vector<uint8_t> theirs = testing::Edited(v1, 300000, 23);
    const uint32_t version = master()->version + 10;
    core::InodeRecord* received =
        c.full_copy ? Receive(kDiffFull, theirs, version, 0)
                    : Receive(kDiffDelta, DeltaFile(v1, theirs), version, 1);  // over the full copy
    const size_t diffs_before = testing::DiffCount(diff_folder_);
    drive_calls_.before_replace = [&] {
      ASSERT_TRUE(testing::WriteAt(drive(), 0, +file_->inode_number, 8192, edit));
      if (c.closed) {
        ASSERT_TRUE(MarkWrittenFileClosed(master()));
        file_->diff_pending = 1;
      }
    };
    EXPECT_EQ(Apply(received), kVeskPending) << c.gap;
    drive_calls_.before_replace = nullptr;
    EXPECT_EQ(Content(), mine) << c.gap;
    EXPECT_EQ(testing::DiffCount(diff_folder_), diffs_before) << c.gap;
    EXPECT_EQ(+received->sync_flags & kSyncApplied, 0u) << c.gap;
    EXPECT_EQ(+master()->sync_flags & kSyncReplacing, 0u) << c.gap;
  }
}

TEST_F(DiffApplyTest, FirstDeltaThatDoesNotFitTheBaseFails) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  core::InodeRecord* d = Receive(kDiffDelta, DeltaFile(v1, testing::Edited(v1, 0, 19)), 8, 7);
  EXPECT_EQ(Apply(d), kVeskError);
  EXPECT_EQ(Content(), v1);

  // Through the work item: no "done" state for the master either.
  master()->sync_flags &= ~kSyncDataComplete;
  RemoteUpdateDiffItem* item = AllocWorkItemOf<RemoteUpdateDiffItem>();
  item->item.drive_index = drive();
  item->group_id = testing::kTestGroupId;
  item->diff_file_id = static_cast<int64_t>(d->file_id);
  item->diff_inode = d->inode_number;
  RemoteUpdateDiffFunc(&item->item);
  EXPECT_EQ(+master()->sync_flags & kSyncDataComplete, 0u);
}

TEST_F(DiffApplyTest, CorruptDeltaLeavesNoBaseBehind) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  std::vector<uint8_t> bad = DeltaFile(v1, testing::Edited(v1, 0, 20));
  bad[3] = 'x';  // the length digits
  core::InodeRecord* d = Receive(kDiffDelta, bad, 2, 1);
  const size_t before = testing::DiffCount(diff_folder_);
  EXPECT_EQ(Apply(d), kVeskError);
  EXPECT_EQ(testing::DiffCount(diff_folder_), before);
  EXPECT_EQ(Content(), v1);
}

TEST_F(DiffApplyTest, DeleteNotFoundIsAFailure) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  core::InodeRecord* d = Receive(kDiffDelta, DeltaFile(v1, testing::Edited(v1, 0, 21)), 2, 1);
  drive_calls_.AnswerDeletes(DriveCallResult::kNotFound);
  const size_t before = testing::DiffCount(diff_folder_);
  EXPECT_EQ(Apply(d), kVeskError);
  EXPECT_EQ(testing::DiffCount(diff_folder_), before);
  EXPECT_EQ(Content(), v1);
  EXPECT_EQ(+master()->sync_flags & kSyncReplacing, 0u);
}

// A delta that does not fit the base the delta before it left is a
// collision: the file becomes a conflict copy, and the entry that takes the
// server's identity asks for the server's diff files again. Their list
// names the collided delta, which gives way to the entry's own diff inode,
// made under the same number. The mark that the collided delta is done
// must not land on that inode: marked, it is taken as applied, never put
// into the entry, and the entry keeps no content.
TEST_F(DiffApplyTest, TheDoneMarkOfACollidedDeltaStaysOffTheInodeMadeAfterIt) {
  const std::vector<uint8_t> v1 = StartWithFullCopy();
  const std::vector<uint8_t> v2 = testing::Edited(v1, 100000, 22);
  core::InodeRecord* d2 = Receive(kDiffDelta, DeltaFile(v1, v2), 2, 1);
  // Made over version 5, which this client never had.
  core::InodeRecord* d6 = Receive(kDiffDelta, DeltaFile(v2, testing::Edited(v2, 0, 23)), 6, 5);
  const uint32_t collided = d6->inode_number;
  Guid collided_guid;
  std::memcpy(&collided_guid, d6->guid, sizeof(collided_guid));
  server_.SetScript([&](const ScriptedServer::Request& r) -> std::optional<std::string> {
    if (r.code != CMD_GetDiffFiles) return server_.Accept(r);
    VeskCmdGetDiffFiles request;
    EXPECT_EQ(ParseMessage(r.bytes.data(), r.bytes.size(), &request), kVeskOk);
    return testing::MakeReply<VeskRetGetDiffFiles>(
        r.code, VESK2_SUCCESS, 0, [&](VeskRetGetDiffFiles* reply) {
          VeskDiffFilePacket* packet = reply->add_files();
          packet->set_masterinodeno(request.masterfiles(0).inodeno());
          VeskFile* f = packet->add_difffiles();
          f->set_uuid(UuidToStr32(collided_guid));
          f->set_id(9006);
          f->set_size(1000);
          f->set_version(6);
          f->set_orgversion(5);
          f->set_difftype(static_cast<int32_t>(kDiffDelta));
        });
  });

  EXPECT_EQ(Apply(d2), kVeskError);
  Mcb* entry = nullptr;
  for (Mcb* k = volume_->root()->first_child; k != nullptr; k = k->next_sibling) {
    if (k->name == u"report.docx") entry = k;
  }
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry, file_) << "no collision";
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), entry->record);
  ASSERT_EQ(chain.size(), 1u);
  ASSERT_EQ(std::memcmp(chain[0]->guid, &collided_guid, sizeof(collided_guid)), 0);
  ASSERT_EQ(+chain[0]->inode_number, collided) << "the number was not made again";
  EXPECT_EQ(+chain[0]->sync_flags & kSyncApplied, 0u);
}

}  // namespace
}  // namespace vesk::client
