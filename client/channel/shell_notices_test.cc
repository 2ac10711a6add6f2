/*
 * Runs the shell notices against a recorder installed in SetUp and removed in TearDown. Each test
 * checks the event, flags and both paths of every notice, and which items are opened first.
 */
#include "client/channel/shell_notices.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/shell_notify.h"
#include "platform/testing/shell_notify_recorder.h"

namespace vesk::client {
namespace {

using platform::ShellNotifyRecorder;
using Notice = ShellNotifyRecorder::Notice;

class ShellNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetShellNotifier(&recorder_); }
  void TearDown() override { platform::SetShellNotifier(nullptr); }
  ShellNotifyRecorder recorder_;
};

TEST_F(ShellNoticesTest, RenameNamesOldPathInSameFolder) {
  EXPECT_EQ(NotifyShellChange(u"X:\\a\\c", platform::kShcneRenameItem, u"b"), 0);
  EXPECT_EQ(NotifyShellChange(u"X:\\a", platform::kShcneRenameFolder, u"old"), 0);
  const std::vector<Notice> expected = {
      {0x1, 0x1005, u"X:\\a\\b", u"X:\\a\\c"},
      {0x20000, 0x1005, u"X:\\old", u"X:\\a"},
  };
  EXPECT_EQ(recorder_.Notices(), expected);
}

TEST_F(ShellNoticesTest, RenameOldPathIsCappedAt260Units) {
  const std::u16string old_name(400, u'n');
  NotifyShellChange(u"X:\\a\\c", platform::kShcneRenameItem, old_name);
  ASSERT_EQ(recorder_.Notices().size(), 1u);
  const std::u16string old_path = recorder_.Notices()[0].path1;
  // The 400-unit name is cut so the whole old path, folder prefix included, is exactly 260 units.
  EXPECT_EQ(old_path.size(), kMaxNoticePath);
  EXPECT_EQ(old_path.substr(0, 5), u"X:\\a\\");
}

TEST_F(ShellNoticesTest, EventTable) {
  struct Case {
    uint32_t event;
    bool sent;
  };
  const Case cases[] = {
      {0x2, true},     {0x4, true},    {0x8, true},         {0x10, true},
      {0x800, true},   {0x1000, true}, {0x2000, true},      {0x40, false},
      {0x8000, false}, {0x0, false},   {0x80000000, false},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case keeps one event's notices and touches out of the next case's
    // counts.
    ShellNotifyRecorder recorder;
    platform::SetShellNotifier(&recorder);
    EXPECT_EQ(NotifyShellChange(u"X:\\f", c.event, u""), c.sent ? 0 : 1) << c.event;
    if (c.sent) {
      const std::vector<Notice> expected = {{c.event, 0x2005, u"X:\\f", u""}};
      EXPECT_EQ(recorder.Notices(), expected) << c.event;
    } else {
      EXPECT_TRUE(recorder.Notices().empty()) << c.event;
    }
    // Only an update of an item opens it first.
    EXPECT_EQ(recorder.Touches().size(), c.event == 0x2000 ? 1u : 0u) << c.event;
    // Put back before the local recorder is destroyed, so the notifier never points at a dead
    // recorder.
    platform::SetShellNotifier(&recorder_);
  }
}

TEST_F(ShellNoticesTest, RefreshIsRenameOntoItself) {
  NotifyShellRefresh(u"X:\\a\\b");
  // Unlike a real rename, the refresh uses the no-wait flags.
  const std::vector<Notice> expected = {{0x1, 0x2005, u"X:\\a\\b", u"X:\\a\\b"}};
  EXPECT_EQ(recorder_.Notices(), expected);
}

}  // namespace
}  // namespace vesk::client
