/*
 * Tests MemQueueDrain against a scripted server and a test clock, on a volume holding one file,
 * locked.doc, with server id 321. They cover the ordering of lock takes and delayed releases, the
 * dropping of an unwanted release, the delivery of lock and access-list answers to the hooks, and
 * the retry of an entry that got no answer.
 */
#include "client/sync/queue/mem_queue_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/sync/queue/queue_test_support.h"
#include "client/sync/queue/queue_thread_support.h"
#include "client/volume/client_state.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using testing::MakeReply;
using testing::ScriptedServer;

// Reads a request back as a file-lock command; the test fails if the bytes do not parse.
VeskCmdFileLock Parse(const ScriptedServer::Request& request) {
  VeskCmdFileLock message;
  EXPECT_EQ(ParseMessage(request.bytes.data(), request.bytes.size(), &message), kVeskOk);
  return message;
}

class MemQueueThreadTest : public testing::QueueVolumeTest {
 protected:
  void SetUp() override {
    QueueVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    // The fourth argument gives the file server id 321, which the hook checks below expect to see.
    file_ = v().Create(v().root(), u"locked.doc", false, 321);
  }
  // One drain per wake-up, as the thread runs them.
  int Drain(int limit = 100) { return v().Drain(MemQueueDrain, limit); }
  // A lock of 1 queues a take of the file's server lock, and 0 queues a release.
  [[nodiscard]] ResultCode Lock(int32_t lock) {
    return QueueFileLockCmdOn(*v().context(), 0, *file_->record, lock, 4711);
  }
  bool Empty() {
    MutexLock guard(v().queue()->mem_queue_lock);
    return ListIsEmpty(&v().queue()->mem_queue);
  }

  Mcb* file_ = nullptr;
};

TEST_F(MemQueueThreadTest, TakesGoFirstAndAReleaseWaitsOutItsDelay) {
  ASSERT_EQ(Lock(0), kVeskOk);  // release: back, 5000 ms
  ASSERT_EQ(QueueFileSecurityCmdOn(*v().context(), 0, *file_->record, u"V:\\locked.doc"), kVeskOk);
  ASSERT_EQ(Lock(1), kVeskOk);  // take: front
  // The queue order is release, security, take. A send order of take, security, release shows the
  // take went to the front, and the release was held past its delay while the security entry
  // behind it went first.
  uint64_t release_sent_at = 0;
  const uint64_t queued_at = clock_.TickCount64();
  server_.SetScript([&](const ScriptedServer::Request& r) {
    if (r.code == CMD_FileLock && Parse(r).lock() == 0) release_sent_at = clock_.TickCount64();
    return server_.Accept(r);
  });

  Drain();
  EXPECT_EQ(server_.codes(), (std::vector<int32_t>{CMD_FileLock, CMD_FileSecurity, CMD_FileLock}));
  EXPECT_EQ(Parse(server_.requests()[0]).lock(), 1);
  EXPECT_GE(release_sent_at - queued_at, kLockReleaseDelayMs);
  EXPECT_TRUE(Empty());
}

TEST_F(MemQueueThreadTest, AReleaseNoLongerWantedIsDroppedUnsent) {
  std::vector<std::tuple<int32_t, int64_t, uint32_t>> asked;
  v().SetHooks([&](QueueHooks* hooks) {
    hooks->can_release_server_lock = [&](int32_t drive, int64_t file_id, uint32_t inode) {
      asked.emplace_back(drive, file_id, inode);
      return false;  // the file was opened for writing again
    };
  });
  ASSERT_EQ(Lock(0), kVeskOk);
  // Makes the release due, so only the hook's answer can keep it from being sent.
  clock_.Advance(kLockReleaseDelayMs);
  Drain();
  EXPECT_TRUE(server_.codes().empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_tuple(v().drive(), int64_t{321}, file_->inode_number));
  // The dropped entry is not put back.
  EXPECT_TRUE(Empty());
}

TEST_F(MemQueueThreadTest, LockAnswersReachTheirOwners) {
  std::vector<std::pair<int64_t, int64_t>> replies;
  std::vector<std::tuple<int32_t, uint32_t, int64_t>> cleared;
  v().SetHooks([&](QueueHooks* hooks) {
    hooks->signal_lock_reply = [&](int64_t locker, int64_t file) {
      replies.emplace_back(locker, file);
    };
    hooks->clear_server_lock = [&](int32_t drive, uint32_t inode, int64_t file) {
      cleared.emplace_back(drive, inode, file);
    };
  });
  // Every lock request gets a successful reply naming locker 999 and the request's file id.
  server_.SetScript([](const ScriptedServer::Request& r) {
    return MakeReply<VeskRetFileLock>(r.code, VESK2_SUCCESS, r.head->fileid(),
                                      [](VeskRetFileLock* reply) { reply->set_lockerid(999); });
  });
  ASSERT_EQ(Lock(1), kVeskOk);
  ASSERT_EQ(Lock(0), kVeskOk);
  clock_.Advance(kLockReleaseDelayMs);
  Drain();
  // The take's answer reaches signal_lock_reply and the release's answer reaches
  // clear_server_lock, each once.
  EXPECT_EQ(replies, (std::vector<std::pair<int64_t, int64_t>>{{999, 321}}));
  EXPECT_EQ(cleared, (std::vector<std::tuple<int32_t, uint32_t, int64_t>>{
                         {v().drive(), file_->inode_number, 321}}));
}

TEST_F(MemQueueThreadTest, AnEntryThatGotNoAnswerGoesBackToTheFrontAndIsRetried) {
  // Three ways a send can fail; each must leave the entry at the front and cost exactly one retry
  // sleep.
  const std::optional<std::string> failures[] = {
      std::nullopt,                                  // the send failed
      MakeReply(CMD_FileSecurity, VESK2_NET_ERROR),  // the server was not reached
      std::string("\xff\xff"),                       // a reply that names no verdict
  };
  for (const auto& failure : failures) {
    server_.Clear();
    ASSERT_EQ(QueueFileSecurityCmdOn(*v().context(), 0, *file_->record, u"V:\\a"), kVeskOk);
    CoreInodeSource inodes(v().drive());
    ASSERT_EQ(QueueFileHistoryCmdOn(*v().context(), inodes, 0, *file_->record, u"V:\\a"), kVeskOk);
    server_.SetScript([&](const ScriptedServer::Request&) { return failure; });
    const uint64_t slept = clock_.slept_ms();
    // History goes out before security although it was queued after it; the single pass tries it,
    // fails and sleeps.
    EXPECT_EQ(Drain(1), 1);
    EXPECT_EQ(clock_.slept_ms() - slept, kQueueRetryMs);
    EXPECT_EQ(server_.codes(), std::vector<int32_t>{CMD_FileHistory});
    server_.SetScript([&](const ScriptedServer::Request& r) { return server_.Accept(r); });
    Drain();
    // The failed history entry is sent again before security, so it kept its place at the front.
    EXPECT_EQ(server_.codes(),
              (std::vector<int32_t>{CMD_FileHistory, CMD_FileHistory, CMD_FileSecurity}));
    EXPECT_TRUE(Empty());
  }
}

TEST_F(MemQueueThreadTest, EachAccessEntryOfAnAnswerIsPostedInOrder) {
  std::vector<std::tuple<int32_t, std::string, int64_t, int32_t>> posted;
  v().SetHooks([&](QueueHooks* hooks) {
    hooks->post_set_access = [&](int32_t group, const std::string& uuid, int64_t file,
                                 int32_t access) {
      posted.emplace_back(group, uuid, file, access);
    };
  });
  ClientIdentity identity;
  identity.user_id = 5;
  identity.user_uuid = "00112233-4455-6677-8899-aabbccddeeff";
  // With 0 entries the test checks that an empty answer posts nothing; with 3 it checks the order
  // and each field.
  for (int entries : {0, 3}) {
    posted.clear();
    server_.SetScript([entries](const ScriptedServer::Request& r) {
      return MakeReply<VeskRetGetAcl>(r.code, VESK2_SUCCESS, 0, [entries](VeskRetGetAcl* reply) {
        reply->mutable_cmdhead()->set_groupid(77);
        reply->mutable_cmdhead()->set_groupuuid("aabbccdd00112233445566778899aabb");
        for (int i = 0; i < entries; ++i) {
          VeskAce* ace = reply->add_veskaces();
          ace->set_fileid(100 + i);
          ace->set_access(i);
        }
      });
    });
    ASSERT_EQ(QueueGetAclCmdOn(*v().context(), 0, *file_->record, *v().root()->record, identity),
              kVeskOk);
    Drain();
    std::vector<std::tuple<int32_t, std::string, int64_t, int32_t>> expected;
    for (int i = 0; i < entries; ++i) {
      // The reply's head names a different group GUID, so expecting the test volume's GUID shows
      // the posted GUID comes from the request.
      expected.emplace_back(77, testing::kTestGroupUuid, 100 + i, i);
    }
    EXPECT_EQ(posted, expected) << entries << " entries";
  }
}

}  // namespace
}  // namespace vesk::client
