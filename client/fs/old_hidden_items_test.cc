// Files an earlier driver hid under a prefix that is an ordinary name now:
// at mount only those move to the hidden name of now; a server item or a
// new file that merely carries the prefix keeps its name.
#include "client/volume/old_hidden_items.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "client/fs/fsd_name_test_support.h"
#include "platform/fsd_records.h"

namespace vesk::client::testing {
namespace {

using OldHiddenItemsTest = FsdNameFixture;

TEST_F(OldHiddenItemsTest, OnlyWhatAnEarlierDriverHidTakesTheHiddenNameOfNow) {
  const uint32_t sub = Made(Root(), u"sub", true);
  ASSERT_NE(sub, 0u);
  struct Case {
    const char* what;
    bool in_sub;
    std::u16string name;
    uint64_t file_id;
    uint32_t sync_flags;
    bool moved;
  };
  const Case cases[] = {
      {"hidden by an earlier driver", false, u".vesk-deleted-41", 0, 0x3, true},
      {"hidden by an earlier driver, in a folder", true, u".vesk-deleted-42", 0, 0x3, true},
      {"a server item of that name", false, u".vesk-deleted-43", 43, 0x200000, false},
      {"a new file of that name, its create queued", false, u".vesk-deleted-44", 0, 0x5, false},
      {"a local-only file of another name", false, u"scratch.tmp", 0, 0x13, false},
  };
  std::vector<uint32_t> inodes;
  for (const Case& c : cases) {
    const uint32_t inode = Made(c.in_sub ? sub : Root(), c.name);
    ASSERT_NE(inode, 0u) << c.what;
    core::InodeRecord* r = GetRecord(inode);
    r->file_id = c.file_id;
    r->sync_flags = c.sync_flags;
    inodes.push_back(inode);
  }
  EXPECT_EQ(MoveOldHiddenItems(kDrive), 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const uint32_t folder = c.in_sub ? sub : Root();
    std::u16string now(platform::kPendingDeletePrefix16);
    for (char d : std::to_string(inodes[i])) now.push_back(static_cast<char16_t>(d));
    const uint32_t at_old = At<uint32_t>(Find(folder, c.name).reply, 24);
    const uint32_t at_now = At<uint32_t>(Find(folder, now).reply, 24);
    if (c.moved) {
      EXPECT_EQ(at_old, 0xFFFFFFFFu);
      EXPECT_EQ(at_now, inodes[i]);
    } else {
      EXPECT_EQ(at_old, inodes[i]);
      EXPECT_EQ(at_now, 0xFFFFFFFFu);
    }
  }
}

}  // namespace
}  // namespace vesk::client::testing
