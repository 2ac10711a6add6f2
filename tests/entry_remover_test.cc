// The linked client's stand-in for the drive's deletes: a file replaced by
// a full copy that arrived whole keeps its inode and its name, as on a real
// drive, so that files made afterwards are made as usual; any other delete
// removes the entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_apply.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/volume/mcb_lookup.h"
#include "tests/linked_client.h"

namespace vesk::client {
namespace {

constexpr size_t kFileSize = 700 * 1024;

class EntryRemoverTest : public testing::DiffVolumeTest {
 protected:
  void SetUp() override {
    DiffVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    remover_ = std::make_unique<testing::EntryRemover>(drive());
    SetDriveItemRemover(remover_.get());
    file_ = volume_->Create(volume_->root(), u"report.docx", false, 4242);
    ASSERT_NE(file_, nullptr);
    path_ = std::u16string(1, static_cast<char16_t>(u'A' + drive())) + u":\\report.docx";
  }
  void TearDown() override {
    SetDriveItemRemover(nullptr);
    DiffVolumeTest::TearDown();
  }
  core::InodeRecord* master() const { return file_->record; }

  // The full copy of version 1, arrived whole in the Diff folder.
  core::InodeRecord* ReceiveFullCopy(const std::vector<uint8_t>& content) {
    NewInodeFields f;
    f.file_id = 9001;
    f.version = 1;
    f.diff_type = kDiffFull;
    core::InodeRecord* d = CreateNamedDiffInode(drive(), &f);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return nullptr;
    EXPECT_TRUE(testing::WriteAt(drive(), kDiffContainer, +d->inode_number, 0, content));
    d->master_inode = master()->inode_number;
    std::memcpy(d->master_guid, master()->guid, sizeof(d->master_guid));
    d->fill_position = d->address_count;
    d->sync_flags |= kSyncDataComplete;
    master()->diff_inode = d->inode_number;
    LinkDiffIntoChain(drive(), master(), d);
    return d;
  }

  std::unique_ptr<testing::EntryRemover> remover_;
  Mcb* file_ = nullptr;
  std::u16string path_;
};

TEST_F(EntryRemoverTest, AFullCopyReplacesTheFileInPlaceAndLaterFilesAreMade) {
  const std::vector<uint8_t> v1 = testing::RandomBytes(kFileSize, 11);
  core::InodeRecord* full = ReceiveFullCopy(v1);
  ASSERT_NE(full, nullptr);
  const uint32_t inode = file_->inode_number;
  uint32_t version = 0;
  uint32_t kind = 0;
  ASSERT_EQ(ApplyRemoteDiffChain(drive(), full, &version, &kind, false), kVeskOk);

  // The same inode under the same name, in use and holding the copy.
  EXPECT_EQ(FindMcbByDrivePath(drive(), kMainContainer, path_), file_);
  core::InodeRecord* record = nullptr;
  ASSERT_EQ(veskLoadInode(drive(), kMainContainer, inode, &record), kVeskOk);
  EXPECT_EQ(+record->state, core::kInodeInUse);
  EXPECT_EQ(veskUnloadInode(drive(), kMainContainer, inode), kVeskOk);
  EXPECT_EQ(testing::ReadAll(drive(), kMainContainer, inode), v1);
  EXPECT_EQ(+master()->sync_flags & kSyncReplacing, 0u);

  // A file made next in the same folder is made and written.
  Mcb* next = volume_->Create(volume_->root(), u"next.bin");
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->inode_number, inode);
  const std::vector<uint8_t> bytes = testing::RandomBytes(300 * 1024, 12);
  EXPECT_TRUE(testing::WriteAt(drive(), kMainContainer, next->inode_number, 0, bytes));
  EXPECT_EQ(testing::ReadAll(drive(), kMainContainer, next->inode_number), bytes);
  EXPECT_EQ(testing::ReadAll(drive(), kMainContainer, inode), v1);
}

TEST_F(EntryRemoverTest, OnlyTheReplacingMarkKeepsTheEntry) {
  struct Case {
    const char* what;
    bool replacing;
    bool stays;
  };
  const Case cases[] = {
      {"the client's delete of a file it replaces", true, true},
      {"an ordinary delete", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mcb* file = volume_->Create(volume_->root(), u"item.txt");
    ASSERT_NE(file, nullptr);
    const std::u16string path =
        std::u16string(1, static_cast<char16_t>(u'A' + drive())) + u":\\item.txt";
    if (c.replacing) file->record->sync_flags |= kSyncReplacing;
    EXPECT_EQ(remover_->DeleteFileAt(path), DriveCallResult::kOk);
    uint32_t inode = 0;
    Mcb* node = nullptr;
    EXPECT_EQ(FindInodeByPath(drive(), kMainContainer, u"\\item.txt", &inode, &node), c.stays);
    if (c.stays) {
      // Cleared as the replacer clears it; then deleted for the next case.
      file->record->sync_flags &= ~kSyncReplacing;
      EXPECT_EQ(remover_->DeleteFileAt(path), DriveCallResult::kOk);
    }
  }
}

}  // namespace
}  // namespace vesk::client
