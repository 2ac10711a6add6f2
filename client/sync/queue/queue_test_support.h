// A mounted-looking volume for the tests and benchmarks of the command
// threads: a formatted volume in a temporary folder with its trees loaded,
// published under a group, with its command queue started (no threads: the
// test runs passes itself, or starts the threads it wants), a clock that
// moves only when slept on or told, and a scripted GUI program.
#ifndef VESK_CLIENT_SYNC_QUEUE_TEST_SUPPORT_H_
#define VESK_CLIENT_SYNC_QUEUE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/mem_queue_thread.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/tree_test_support.h"
#include "platform/clock.h"
#include "proto/vesk_cmd_fwd.h"

// Named only in MakeReply's default, which only files that build replies
// (and so include proto/VeskCmd.pb.h) use.
namespace vesk {
class VeskRetStatus;
enum VeskStatusCode : int;
}  // namespace vesk

namespace vesk::client::testing {

inline constexpr uint32_t kTestGroupId = 77;
inline constexpr char kTestGroupUuid[] = "aabbccdd-0011-2233-4455-66778899aabb";

// Moves only when slept on or told; its FILETIME can be set back.
class QueueTestClock : public platform::Clock {
 public:
  uint64_t TickCount64() override { return ms_.load(); }
  void SleepMs(uint32_t ms) override {
    slept_ms_ += ms;
    Advance(ms);
  }
  uint64_t FileTimeNow() override { return file_time_.load(); }
  void Advance(uint64_t ms) {
    ms_ += ms;
    file_time_ += ms * 10000;
  }
  void SetFileTime(uint64_t file_time) { file_time_ = file_time; }
  uint64_t slept_ms() const { return slept_ms_.load(); }

 private:
  std::atomic<uint64_t> ms_{5000};
  std::atomic<uint64_t> file_time_{platform::kFileTimeUnixEpoch + 1700000000ULL * 10000000ULL};
  std::atomic<uint64_t> slept_ms_{0};
};

// The reply a server gives to a command of `code`: head with the code and
// `file_id`, and `status`.
template <typename Reply = VeskRetStatus>
std::string MakeReply(int32_t code, int32_t status, int64_t file_id = 0,
                      const std::function<void(Reply*)>& more = nullptr) {
  Reply reply;
  reply.mutable_cmdhead()->set_cmdtype(static_cast<VeskCmdCode>(code));
  reply.mutable_cmdhead()->set_fileid(file_id);
  reply.mutable_status()->set_status(static_cast<VeskStatusCode>(status));
  if (more) more(&reply);
  return reply.SerializeAsString();
}

// The GUI program and its server, scripted: records each request and
// answers it from `script` (nullopt: the send fails). The default script
// accepts everything, giving each create a new server id from 1000 on.
class ScriptedServer {
 public:
  struct Request {
    int32_t code;
    // Never null; empty when the bytes did not parse. Shared, so that a
    // Request copies without the generated header.
    std::shared_ptr<const VeskCmdHead> head;
    std::string bytes;
  };
  using Script = std::function<std::optional<std::string>(const Request&)>;

  ScriptedServer() {
    script_ = [this](const Request& r) { return Accept(r); };
  }

  // Success for every command; a create gets the next server id.
  std::optional<std::string> Accept(const Request& request);

  void SetScript(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
  }

  // Records the request and answers it from the script.
  [[nodiscard]] ResultCode Send(const void* data, size_t length, std::string* reply);

  // Waits (at most `limit`) until `count` requests have come.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, limit, [&] { return requests_.size() >= count; });
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  std::vector<int32_t> codes() {
    std::vector<int32_t> out;
    for (const Request& r : requests()) out.push_back(r.code);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
  }
  int64_t last_id() const { return last_id_.load(); }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  Script script_;
  std::vector<Request> requests_;
  std::atomic<int64_t> last_id_{1000};
};

// The volume, its queue and the hooks that lead to `server`. Install the
// clock before making one (the queue reads it).
class QueueVolume {
 public:
  // Published under `group_id` and `group_uuid` (dashed), with `blocks`
  // file blocks of 256 KiB.
  explicit QueueVolume(ScriptedServer* server, uint8_t slot = 9, uint32_t group_id = kTestGroupId,
                       const std::string& group_uuid = kTestGroupUuid, uint32_t blocks = 64)
      : volume_(slot, 1024, blocks) {
    Init(server, slot, group_id, group_uuid);
  }
  // The same on the volume in `folder` (see TreeVolume): its command queue
  // is the one an earlier run left there when not `format`.
  QueueVolume(ScriptedServer* server, const std::string& folder, bool format, uint8_t slot,
              uint32_t group_id, const std::string& group_uuid, uint32_t blocks = 64)
      : volume_(slot, folder, format, 1024, blocks) {
    Init(server, slot, group_id, group_uuid);
  }
  ~QueueVolume() {
    if (context_ == nullptr) return;
    context_->GroupID.store(0);
    {
      // As an unmount does: a pushed tree or a refresh under way ends
      // before the queue it may still feed goes.
      std::lock_guard busy(context_->busy_lock);
    }
    StopCmdQueue(context_);
    SetQueueHooks(QueueHooks());
    context_->special_folders[kSpecialDiffFolder] = kNoSpecialFolder;
  }
  QueueVolume(const QueueVolume&) = delete;
  QueueVolume& operator=(const QueueVolume&) = delete;

  // Installs hooks that send to the server, with `more` filled in.
  void SetHooks(const std::function<void(QueueHooks*)>& more) {
    QueueHooks hooks;
    ScriptedServer* server = server_;
    hooks.send = [server](const void* data, size_t length, std::string* reply) {
      return server->Send(data, length, reply);
    };
    if (more) more(&hooks);
    SetQueueHooks(std::move(hooks));
  }

  bool ok() const { return ok_; }
  int32_t drive() const { return volume_.drive(); }
  DriveContext* context() const { return context_; }
  CmdQueueState* queue() const { return context_->cmd_queue; }
  CmdQueueStore& store() const { return context_->cmd_queue->store; }
  Mcb* root(int32_t container = 0) const { return volume_.root(container); }

  // A file or folder with a fresh GUID.
  Mcb* Create(Mcb* parent, std::u16string_view name, bool directory = false, uint64_t file_id = 0,
              uint64_t size = 0, int32_t container = 0) {
    NewInodeFields f;
    f.attributes = directory ? core::kAttributeDirectory : 0;
    f.size = size;
    f.file_id = file_id;
    EXPECT_EQ(VeskCreateGuid(&f.guid), kVeskOk);
    return InternalCreateInode(drive(), container, parent->record, name, f);
  }
  // The second container's Diff folder, made once.
  Mcb* DiffFolder() {
    if (diff_folder_ == nullptr) {
      diff_folder_ = Create(root(1), u"Diff", true, 0, 0, 1);
      context_->special_folders[kSpecialDiffFolder] =
          static_cast<int32_t>(diff_folder_->inode_number);
    }
    return diff_folder_;
  }

  // The builders, as the driver's handlers call them.
  [[nodiscard]] ResultCode QueueCreate(Mcb* node) {
    node->record->sync_flags |= kSyncNotOnServer | kSyncCreateQueued;
    CoreInodeSource inodes(drive());
    return QueueCreateFileCmdOn(*context_, inodes, *node->record, node->name);
  }
  [[nodiscard]] ResultCode QueueRename(Mcb* node, std::u16string_view name) {
    CoreInodeSource inodes(drive());
    return QueueRenameFileCmdOn(*context_, inodes, 0, *node->record, name);
  }
  [[nodiscard]] ResultCode QueueDelete(Mcb* node) {
    return QueueDeleteFileCmdOn(*context_, 0, *node->record);
  }

  int64_t Rows() {
    int64_t rows = -1;
    EXPECT_EQ(store().CountQueuedCommands(&rows), kVeskOk);
    return rows;
  }
  // Runs passes the way the thread does, while wake-ups are there (at most
  // `limit`); returns the number run.
  // The memory queue's passes run on its own semaphore.
  int Drain(void (*pass)(DriveContext*), int limit = 100) {
    QueueSemaphore& wake_ups =
        pass == MemQueueDrain ? queue()->mem_queue_semaphore : queue()->queue_semaphore;
    int passes = 0;
    while (passes < limit && wake_ups.TryAcquire()) {
      pass(context_);
      ++passes;
    }
    return passes;
  }

 private:
  // Publishes the volume under `group_id` (0: not yet) and starts its queue.
  void Init(ScriptedServer* server, uint8_t slot, uint32_t group_id,
            const std::string& group_uuid) {
    context_ = GetDriveContext(slot);
    ok_ = volume_.ok() && context_ != nullptr;
    if (!ok_) return;
    std::snprintf(context_->GroupUUID, sizeof(context_->GroupUUID), "%s", group_uuid.c_str());
    UuidFromStr(group_uuid, &context_->group_guid);
    server_ = server;
    SetHooks(nullptr);
    ok_ = StartCmdQueue(context_) == kVeskOk;
    PublishDriveContext(context_, group_id);
  }

  TreeVolume volume_;
  ScriptedServer* server_ = nullptr;
  DriveContext* context_ = nullptr;
  Mcb* diff_folder_ = nullptr;
  bool ok_ = false;
};

inline std::string Guid32Of(const core::InodeRecord* record) {
  Guid guid;
  std::memcpy(&guid, record->guid, sizeof(guid));
  return UuidToStr32(guid);
}

// The fixture of the tests on one QueueVolume: the volume, made on the test
// clock, with its queue leading to `server_`.
class QueueVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    volume_ = std::make_unique<QueueVolume>(&server_);
    ASSERT_TRUE(volume_->ok());
  }
  void TearDown() override {
    volume_.reset();
    platform::SetClock(nullptr);
  }

 public:  // for tables of cases that set the volume up
  QueueVolume& v() { return *volume_; }
  int32_t drive() const { return volume_->drive(); }

  QueueTestClock clock_;
  ScriptedServer server_;
  std::unique_ptr<QueueVolume> volume_;
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_SYNC_QUEUE_TEST_SUPPORT_H_
