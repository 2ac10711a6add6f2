// The queue processor against the simulated server, in one process: the
// server's ids reach the inodes, commands reach the server in order, and the
// server's bad replies (no status, another command's code, status 7) keep the
// command for a retry instead of losing or misapplying it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/sync/queue/queue_processor.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/queue/queue_thread_support.h"
#include "client/volume/mcb_tree.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "sim/server/sim_server.h"

namespace vesk::client {
namespace {

using testing::QueueTestClock;
using testing::QueueVolume;
using testing::ScriptedServer;

// Keeps every message the server pushes on attach, so SetUp can pick the mount command out of them
// afterwards; a drop is ignored.
class KeepPushes : public sim::PushSink {
 public:
  void Push(uint8_t, std::string message) override { pushes.push_back(std::move(message)); }
  void Drop() override {}
  std::vector<std::string> pushes;
};

class QueueProcessorServerTest : public ::testing::Test {
 protected:
  // The clock is set before the server is made, and the volume is built only after a mount push
  // has been found, because it needs that group's id and uuid. The root's file_id is set to the
  // server's root id so that created items get that parent on the server.
  void SetUp() override {
    platform::SetClock(&clock_);
    server_ = std::make_unique<sim::SimServer>(dir_.path());
    ASSERT_EQ(server_->Attach("demo", "pc1", false, &sink_, &session_), kVeskOk);
    for (const std::string& push : sink_.pushes) {
      VeskCmdCode code;
      if (ReadCmdCode(push.data(), push.size(), &code) == kVeskOk && code == CMD_Mount) {
        ASSERT_EQ(ParseMessage(push.data(), push.size(), &mount_), kVeskOk);
      }
    }
    // A zero group id here means no push carried a mount command, and nothing below would be
    // valid.
    ASSERT_NE(mount_.groupid(), 0);
    volume_ = std::make_unique<QueueVolume>(&unused_, 9, static_cast<uint32_t>(mount_.groupid()),
                                            *UuidStr32To36(mount_.groupuuid()));
    ASSERT_TRUE(volume_->ok());
    v().root()->record->file_id = static_cast<uint64_t>(mount_.rootid());
    v().SetHooks([this](QueueHooks* hooks) {
      // Each queued command goes straight to the server's handler on control link 1, in this
      // thread, and the reply comes back synchronously.
      hooks->send = [this](const void* data, size_t length, std::string* reply) {
        sim::ServerAnswer answer = server_->Handle(
            session_, sim::kLinkControl1, std::string(static_cast<const char*>(data), length));
        // Any answer that is not a reply reads as a failed send, which leaves the command in the
        // queue.
        if (answer.kind != sim::ServerAnswer::Kind::kReply) return kVeskError;
        server_->AnswerSent();
        *reply = std::move(answer.reply);
        return kVeskOk;
      };
    });
  }
  // The volume goes first because its send hook calls into server_. The clock is cleared last,
  // after everything that might read it is gone.
  void TearDown() override {
    volume_.reset();
    server_.reset();
    platform::SetClock(nullptr);
  }

  QueueVolume& v() { return *volume_; }
  // At most `limit` passes of the queue processor; the result is whatever the volume's Drain
  // reports, compared to the pass count below.
  int Drain(int limit = 100) { return v().Drain(QueueProcessorPass, limit); }
  // The server's own item count for the account, taken before and after a test so
  // created-then-deleted items can be seen to leave no trace.
  std::string Count() { return server_->Control("count demo"); }

  QueueTestClock clock_;
  platform::testing::TempDir dir_;
  std::unique_ptr<sim::SimServer> server_;
  KeepPushes sink_;
  int64_t session_ = 0;
  VeskCmdMount mount_;
  ScriptedServer unused_;
  std::unique_ptr<QueueVolume> volume_;
};

// Create and rename are both queued before any drain, so the server must learn the item under its
// final name "b.txt". The id it assigns is then written back to the record.
TEST_F(QueueProcessorServerTest, CreateRenameAndDeleteReachTheServerInOrder) {
  const std::string before = Count();
  Mcb* file = v().Create(v().root(), u"a.txt");
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  // The record is renamed before the rename is queued, the same order the driver uses.
  RenameMcb(v().drive(), kMainContainer, file->record, u"b.txt");  // as the driver renames
  ASSERT_EQ(v().QueueRename(file, u"b.txt"), kVeskOk);
  Drain();
  const uint64_t id = core::testing::Value(file->record->file_id);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(server_->Control("id demo b.txt"), "id " + std::to_string(id));
  ASSERT_EQ(v().QueueDelete(file), kVeskOk);
  Drain();
  EXPECT_EQ(server_->Control("id demo b.txt"), "error no such item");
  EXPECT_EQ(Count(), before);
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorServerTest, RepliesWithoutAVerdictKeepTheCreateUntilTheServerAnswers) {
  // Each fault spoils a single reply to command 12, one variant each: missing status, another
  // command's code, or busy.
  const char* const faults[] = {"fault 12 nostatus 1", "fault 12 code 14 1", "fault 12 busy 1"};
  int index = 0;
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    Mcb* file = v().Create(v().root(), u"f" + platform::Utf8ToUtf16(std::to_string(index++)));
    ASSERT_EQ(v().QueueCreate(file), kVeskOk);
    // Moves the clock past the create delay so the create is due on the very first pass.
    clock_.Advance(kCreateFileDelayMs);
    ASSERT_EQ(server_->Control(fault), "ok");
    const uint64_t slept = clock_.slept_ms();
    EXPECT_EQ(Drain(1), 1);
    // The retry path is shown by that one pass sleeping exactly kQueueRetryMs.
    EXPECT_EQ(clock_.slept_ms() - slept, kQueueRetryMs);
    EXPECT_EQ(core::testing::Value(file->record->file_id), 0u);
    EXPECT_EQ(v().Rows(), 1);
    Drain();  // the fault was for one request: the next send goes through
    EXPECT_NE(core::testing::Value(file->record->file_id), 0u);
    EXPECT_EQ(v().Rows(), 0);
  }
}

}  // namespace
}  // namespace vesk::client
