#include "client/sync/queue/lost_creates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/inode_load.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/queue/queue_processor.h"
#include "client/sync/queue/queue_test_support.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using testing::ScriptedServer;

class LostCreatesTest : public testing::QueueVolumeTest {
 protected:
  // The mark a close or mkdir sets before it stores the create's row.
  static void MarkQueued(Mcb* node) { node->record->sync_flags |= kSyncCreateQueued; }
  // A restart in the mount's order: the queue starts, the group is
  // published, then the lost creates are looked for.
  void Remount() {
    StopCmdQueue(v().context());
    v().context()->GroupID.store(0);
    ASSERT_EQ(StartCmdQueue(v().context()), kVeskOk);
    v().context()->GroupID.store(testing::kTestGroupId);
    EXPECT_EQ(QueueLostCreates(v().drive()), kVeskOk);
  }
  // The GUIDs of the creates the server received, in order.
  std::vector<std::string> CreatesSent() {
    clock_.Advance(kCreateFileDelayMs + 1000);
    v().Drain(QueueProcessorPass);
    std::vector<std::string> out;
    for (const ScriptedServer::Request& r : server_.requests()) {
      EXPECT_EQ(r.code, CMD_CreateFile);
      out.push_back(r.head->fileuuid());
    }
    return out;
  }
  static std::string Uuid(const Mcb* node) {
    Guid guid;
    std::memcpy(&guid, node->record->guid, sizeof(guid));
    return UuidToStr32(guid);
  }
};

// A process ended between a new item's mark and its create's row: at the
// next mount the item is announced (a folder before what it holds), once;
// an item whose row outlived the process, one the server knows and one not
// yet closed (its close queues it) are left as they are.
TEST_F(LostCreatesTest, AnItemMarkedQueuedWithoutItsRowIsAnnouncedAfterTheMount) {
  Mcb* folder = v().Create(v().root(), u"made", true);
  Mcb* inside = v().Create(folder, u"inside.txt");
  Mcb* with_row = v().Create(v().root(), u"with-row.txt");
  Mcb* known = v().Create(v().root(), u"known.txt", false, 700);
  Mcb* unclosed = v().Create(v().root(), u"unclosed.txt");
  ASSERT_TRUE(folder && inside && with_row && known && unclosed);
  for (Mcb* node : {inside, folder, with_row, known}) MarkQueued(node);
  CoreInodeSource inodes(v().drive());
  ASSERT_EQ(QueueCreateFileCmdOn(*v().context(), inodes, *with_row->record, u"with-row.txt"),
            kVeskOk);

  Remount();
  EXPECT_EQ(v().Rows(), 3);
  const std::vector<std::string> sent = CreatesSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Uuid(with_row));
  EXPECT_EQ(sent[1], Uuid(folder));
  EXPECT_EQ(sent[2], Uuid(inside));
  for (Mcb* node : {folder, inside, with_row}) EXPECT_NE(uint64_t{node->record->file_id}, 0u);
  EXPECT_EQ(v().Rows(), 0);

  Remount();
  EXPECT_EQ(v().Rows(), 0) << "nothing is announced twice";
  EXPECT_EQ(CreatesSent().size(), 3u);
}

}  // namespace
}  // namespace vesk::client
