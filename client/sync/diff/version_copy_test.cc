/*
 * Tests the copy names from VersionCopyName and ConflictCopyName, and MakeVersionCopy on a file
 * whose chain holds a full copy and two deltas. UtcZone pins TZ to UTC so the stamp fields in the
 * names do not depend on the machine's zone. VersionCopyTest fixes the clock and builds versions 1
 * to 3, recording the diff count and row count that each test compares against.
 */
#include "client/sync/diff/version_copy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/queue/copy_names.h"

namespace vesk::client {
namespace {

// 5 March 2026, 14:07:09.045 UTC as FILETIME.
constexpr uint64_t kStampTime = platform::kFileTimeUnixEpoch +
                                1772719629ULL * platform::kFileTimeTicksPerSecond + 45 * 10000ULL;

// Saves TZ and sets it to UTC, calling tzset so the C time functions see the change. The
// destructor restores the saved value, or unsets TZ if there was none.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz, had_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The extension is split at the last dot ("a.b.tar" keeps "a.b" as base). A name without a dot
// just gets the suffix, and ".hidden" has an empty base.
TEST(CopyNamesTest, VersionAndConflictNames) {
  UtcZone utc;
  const CopyStamp stamp = CopyStampOf(kStampTime);
  struct Case {
    std::u16string name;
    std::u16string version_copy;
    std::u16string conflict_copy;
  };
  const Case cases[] = {
      {u"report.docx", u"report-V3-0305-14.07.09.045.docx", u"report-0305-14.07.09.045.docx"},
      {u"README", u"README-V3-0305-14.07.09.045", u"README-0305-14.07.09.045"},
      {u"a.b.tar", u"a.b-V3-0305-14.07.09.045.tar", u"a.b-0305-14.07.09.045.tar"},
      {u".hidden", u"-V3-0305-14.07.09.045.hidden", u"-0305-14.07.09.045.hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionCopyName(c.name, 3, stamp), c.version_copy);
    EXPECT_EQ(ConflictCopyName(c.name, stamp), c.conflict_copy);
  }
}

// A default CopyStamp is enough here, since only the lengths are checked. A 41-unit extension (a
// dot plus 40 units) keeps only its first 31 units.
TEST(CopyNamesTest, LongNamesAreCutToFit) {
  const CopyStamp stamp;
  const std::u16string long_base(300, u'x');
  const std::u16string long_extension = u"." + std::u16string(40, u'e');
  const std::u16string version_copy = VersionCopyName(long_base + u".txt", 12, stamp);
  EXPECT_EQ(version_copy.size(), kMaxVersionCopyNameUnits);
  EXPECT_EQ(version_copy.substr(version_copy.size() - 4), u".txt");
  const std::u16string conflict = ConflictCopyName(long_base + long_extension, stamp);
  EXPECT_EQ(conflict.size(), kMaxConflictCopyNameUnits);
  EXPECT_EQ(conflict.substr(conflict.size() - 31), long_extension.substr(0, 31));
  // A surrogate pair at the cut is never split.
  std::u16string pairs;
  for (int i = 0; i < 100; ++i) pairs += u"\U0001F600";
  const std::u16string cut = ConflictCopyName(pairs, stamp);
  const char16_t last_of_base = cut[cut.size() - 19];
  EXPECT_FALSE(last_of_base >= 0xD800 && last_of_base <= 0xDBFF);
}

class VersionCopyTest : public testing::DiffVolumeTest {
 protected:
  // The clock is set before the base SetUp runs. Each version number is set by hand before its
  // build, so the chain ends up holding versions 1, 2 and 3.
  void SetUp() override {
    clock_.SetFileTime(kStampTime);
    DiffVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    file_ = volume_->Create(volume_->root(), u"report.docx", false, 77);
    ASSERT_NE(file_, nullptr);
    // Three versions built here: a full copy and two deltas.
    versions_.push_back(testing::RandomBytes(600 * 1024, 31));
    versions_.push_back(testing::Edited(versions_[0], 1000, 32));
    versions_.push_back(testing::Edited(versions_[1], 400000, 33));
    for (uint32_t v = 1; v <= 3; ++v) {
      ASSERT_TRUE(testing::WriteAt(drive(), 0, +file_->inode_number, 0, versions_[v - 1]));
      file_->record->version = v;
      ASSERT_EQ(testing::BuildLocked(drive(), file_), kVeskOk);
    }
    ASSERT_EQ(testing::Chain(drive(), file_->record).size(), 3u);
    diffs_before_ = testing::DiffCount(diff_folder_);
    rows_before_ = volume_->Rows();
  }
  // The copies in the root besides the file.
  std::vector<Mcb*> Copies() {
    // Every child of the root except the original file.
    std::vector<Mcb*> out;
    for (Mcb* k = volume_->root()->first_child; k != nullptr; k = k->next_sibling) {
      if (k != file_) out.push_back(k);
    }
    return out;
  }

  // As a fixture member, utc_ keeps UTC in force for the whole of each test.
  UtcZone utc_;
  testing::FakeDrive drive_calls_;
  Mcb* file_ = nullptr;
  std::vector<std::vector<uint8_t>> versions_;
  size_t diffs_before_ = 0;
  int64_t rows_before_ = 0;
};

// Version 1 takes the one-entry plan (a direct copy), and version 2 applies one delta. Advancing
// the clock by one moves the second stamp from .045 to .046, so the two names differ.
TEST_F(VersionCopyTest, CopiesOfTheHeadAndOfALaterVersion) {
  for (uint32_t version : {1u, 2u}) {
    ASSERT_EQ(MakeVersionCopy(drive(), +file_->inode_number, version), kVeskOk);
    clock_.Advance(1);
  }
  std::vector<Mcb*> copies = Copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0]->name, u"report-V1-0305-14.07.09.045.docx");
  EXPECT_EQ(copies[1]->name, u"report-V2-0305-14.07.09.046.docx");
  for (size_t i = 0; i < copies.size(); ++i) {
    const core::InodeRecord* c = copies[i]->record;
    EXPECT_EQ(testing::ReadAll(drive(), 0, +copies[i]->inode_number), versions_[i]);
    EXPECT_NE(std::memcmp(c->guid, file_->record->guid, 16), 0);
    EXPECT_EQ(+c->file_id, 0u);
    EXPECT_EQ(+c->version, 1u);
    std::vector<core::InodeRecord*> chain = testing::Chain(drive(), c);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(+chain[0]->inode_number, +c->diff_inode);
    EXPECT_EQ(+chain[0]->sync_flags & (kSyncNeverSent | kSyncCreateQueued),
              kSyncNotOnServer | kSyncCreateQueued);  // sent like any new file
  }
  // Each copy keeps one rebuilt diff inode; the intermediate target is gone.
  EXPECT_EQ(testing::DiffCount(diff_folder_), diffs_before_ + 2);
  // Each copy adds one rebuilt diff inode, and the rows grow by four: two file creates and two
  // diff creates.
  EXPECT_EQ(volume_->Rows(), rows_before_ + 4);  // two creates, two diff creates
}

// Version 3 is the current one and version 4 is newer, so MakeCopy returns before any rebuild.
TEST_F(VersionCopyTest, CurrentOrNewerVersionMakesNothing) {
  for (uint32_t version : {3u, 4u}) {
    EXPECT_EQ(MakeVersionCopy(drive(), +file_->inode_number, version), kVeskOk);
  }
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(testing::DiffCount(diff_folder_), diffs_before_);
}

TEST_F(VersionCopyTest, IncompleteOrBrokenChainMakesNothing) {
  // Raising the master's version to 5 makes versions 3 and 4 count as older, so each check below
  // reaches RebuildPlan. No entry has version 4, a cleared fill position and flag make an entry
  // incomplete, and base version 9 breaks the chain link. Putting back base version 2 lets the
  // copy be made.
  file_->record->version = 5;
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file_->record);
  // A version the chain does not hold.
  EXPECT_EQ(MakeVersionCopy(drive(), +file_->inode_number, 4), kVeskOk);
  // A delta still downloading on the way.
  chain[1]->fill_position = 0;
  chain[1]->sync_flags &= ~kSyncDataComplete;
  EXPECT_EQ(MakeVersionCopy(drive(), +file_->inode_number, 3), kVeskOk);
  chain[1]->fill_position = kMadeHere;
  chain[1]->sync_flags |= kSyncDataComplete;
  // A delta on another base.
  chain[2]->base_version = 9;
  EXPECT_EQ(MakeVersionCopy(drive(), +file_->inode_number, 3), kVeskOk);
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(testing::DiffCount(diff_folder_), diffs_before_);
  chain[2]->base_version = 2;
  EXPECT_EQ(MakeVersionCopy(drive(), +file_->inode_number, 3), kVeskOk);
  ASSERT_EQ(Copies().size(), 1u);
  EXPECT_EQ(testing::ReadAll(drive(), 0, Copies()[0]->inode_number), versions_[2]);
}

}  // namespace
}  // namespace vesk::client
