#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "client/sync/queue/queue_processor.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/volume/mcb_tree.h"
#include "core/vesk_core.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using testing::ScriptedServer;

class CreateAnswerRaceTest : public testing::QueueVolumeTest {
 protected:
  int Drain() { return v().Drain(QueueProcessorPass); }
};

// A rename over the file while its create is out: the driver holds the
// file's node lock while it takes the node out of the tree, and the answer
// found the node just before. The server's new item must go all the same,
// or it holds the name with no content for any device.
TEST_F(CreateAnswerRaceTest,
       AFileReplacedWhileItsCreateAnswerWaitedForItsLockIsDeletedOnTheServer) {
  Mcb* file = v().Create(v().root(), u"replaced.txt");
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  std::thread driver;
  server_.SetScript([&](const ScriptedServer::Request& r) {
    if (r.code == CMD_CreateFile) {
      EXPECT_EQ(veskAcquireSpinLock(&file->spin_lock, 1, "test", __LINE__), 1);
      const int32_t held_by_pass = file->use_count.load();
      driver = std::thread([this, file, held_by_pass] {
        // Once the answer holds the node too it waits for the lock: the
        // node then leaves the tree under it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (file->use_count.load() <= held_by_pass && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(file->use_count.load(), held_by_pass);
        RemoveMcb(v().drive(), 0, file);
        veskReleaseSpinLock(&file->spin_lock, "test", __LINE__);
      });
    }
    return server_.Accept(r);
  });
  ::testing::internal::CaptureStderr();
  Drain();
  ::testing::internal::GetCapturedStderr();
  if (driver.joinable()) driver.join();
  ASSERT_EQ(server_.codes(), (std::vector<int32_t>{CMD_CreateFile, CMD_DeleteFile}));
  EXPECT_EQ(server_.requests()[1].head->fileid(), server_.last_id());
}

}  // namespace
}  // namespace vesk::client
