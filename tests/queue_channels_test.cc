// The volume's stored commands through the real channels: the queue
// processor's thread sends them to the stand-in GUI program, which relays
// them to the simulated server, each in its own process. Commands reach the
// server in the order their files need, and a GUI program that dies while a
// command is on its way costs neither the command nor a second delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/sync/queue/cmd_builders.h"
#include "client/volume/mcb_tree.h"
#include "platform/testing/temp_ipc_dir.h"
#include "proto/VeskCmd.pb.h"
#include "tests/linked_client.h"
#include "tests/scenario/scenario_server.h"
#include "tests/sim_harness.h"

namespace vesk::client {
namespace {

using testing::LinkedClient;
using testing::WaitUntil;

// The codes of "received <client>": the requests of the client's current
// link, in order.
std::vector<int> Received(const scenario::ScenarioServer& server) {
  std::istringstream words(server.Control("received tester"));
  std::string word;
  words >> word;
  std::vector<int> codes;
  int code = 0;
  while (words >> code) codes.push_back(code);
  return codes;
}

class QueueChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<LinkedClient>(server_, testing::LinkedClientOptions{harness_.dir()});
    ASSERT_TRUE(client_->Link());
    ASSERT_TRUE(client_->OpenVolume(volume_dir_.path(), true));
  }
  void TearDown() override { client_.reset(); }

  testing::QueueVolume& v() { return client_->volume(); }
  int64_t ServerId(const std::string& path) { return testing::ServerId(server_, path); }
  uint64_t FileId(Mcb* node) { return testing::LockedFileId(node); }

  scenario::ScenarioServer server_;
  vesk::testing::SimHarness harness_;
  platform::testing::TempDir volume_dir_;
  std::unique_ptr<LinkedClient> client_;
};

TEST_F(QueueChannelsTest, CommandsReachTheServerInOrderAndSurviveTheGuiProgramsDeath) {
  // A file's create queued before its folder's, then its rename: the file
  // waits for its folder, the rename for its file.
  Mcb* folder = v().Create(v().root(), u"docs", true);
  Mcb* file = v().Create(folder, u"a.txt");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  ASSERT_EQ(v().QueueCreate(folder), kVeskOk);
  RenameMcb(v().drive(), kMainContainer, file->record, u"b.txt");  // as the driver renames
  ASSERT_EQ(v().QueueRename(file, u"b.txt"), kVeskOk);
  ASSERT_TRUE(WaitUntil([&] { return ServerId("docs/b.txt") > 0; }));
  ASSERT_TRUE(WaitUntil([&] { return v().Rows() == 0; }));
  EXPECT_EQ(client_->sent().codes(),
            (std::vector<int32_t>{CMD_CreateFile, CMD_CreateFile, CMD_RenameFile}));
  EXPECT_EQ(Received(server_), (std::vector<int>{CMD_CreateFile, CMD_CreateFile, CMD_RenameFile}));
  EXPECT_EQ(FileId(folder), static_cast<uint64_t>(ServerId("docs")));
  EXPECT_EQ(FileId(file), static_cast<uint64_t>(ServerId("docs/b.txt")));
  EXPECT_EQ(ServerId("docs/a.txt"), -1);

  // The GUI program dies holding control1 as the delete arrives; the
  // processor keeps the delete, and the program started again delivers it.
  ASSERT_EQ(harness_.Control("die-holding control1"), "ok");
  client_->sent().Clear();
  ASSERT_EQ(v().QueueDelete(file), kVeskOk);
  ASSERT_TRUE(WaitUntil([&] { return ServerId("docs/b.txt") == -1; }, 120000));
  ASSERT_TRUE(WaitUntil([&] { return v().Rows() == 0; }));
  EXPECT_GE(harness_.Starts(), 2);
  EXPECT_GE(client_->sent().codes().size(), 2u) << "the first send died with the program";
  const std::vector<int> received = Received(server_);
  EXPECT_EQ(std::count(received.begin(), received.end(), CMD_DeleteFile), 1);
  EXPECT_EQ(server_.Control("count demo"), "count 1");  // the folder
}

}  // namespace
}  // namespace vesk::client
