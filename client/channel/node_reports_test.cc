/*
 * Checks that the node forms of the shell notices name the node's full drive path, built under the
 * tree lock, and that a node taken out of the tree sends nothing.
 */
#include "client/channel/node_reports.h"

#include <gtest/gtest.h>

#include <string>

#include "client/volume/tree_test_support.h"
#include "platform/shell_notify.h"
#include "platform/testing/shell_notify_recorder.h"

namespace vesk::client {
namespace {

using platform::ShellNotifyRecorder;
using Notice = ShellNotifyRecorder::Notice;

TEST(NodeReportsTest, NoticesNameTheNodesDrivePath) {
  testing::TreeVolume volume(23);  // drive X
  ASSERT_TRUE(volume.ok());
  ShellNotifyRecorder recorder;
  platform::SetShellNotifier(&recorder);
  Mcb* folder = volume.Create(volume.root(), u"a", true);
  Mcb* file = volume.Create(folder, u"c", false);
  EXPECT_EQ(NotifyShellChange(23, platform::kShcneRenameItem, file, u"b"), 0);
  EXPECT_EQ(NotifyShellChange(23, platform::kShcneCreate, file, u""), 0);
  EXPECT_EQ(NotifyShellChange(23, 0x40, file, u""), 1);  // not a handled event
  NotifyShellRefresh(23, folder);
  // A node no longer in the tree has no path and sends nothing.
  Mcb* gone = volume.Create(folder, u"gone", false);
  // The hold keeps the node alive after RemoveMcb, so it stays readable but detached, and NodePath
  // finds no path for it.
  HoldMcb(23, 0, gone);
  RemoveMcb(23, 0, gone);
  EXPECT_EQ(NotifyShellChange(23, platform::kShcneDelete, gone, u""), 1);
  ReleaseMcb(23, 0, gone);
  platform::SetShellNotifier(nullptr);
  // Three notices only: the unhandled event and the removed node add none, and the folder's
  // refresh is a rename onto itself with the no-wait flags.
  const std::vector<Notice> expected = {
      {0x1, 0x1005, u"X:\\a\\b", u"X:\\a\\c"},
      {0x2, 0x2005, u"X:\\a\\c", u""},
      {0x1, 0x2005, u"X:\\a", u"X:\\a"},
  };
  EXPECT_EQ(recorder.Notices(), expected);
}

}  // namespace
}  // namespace vesk::client
