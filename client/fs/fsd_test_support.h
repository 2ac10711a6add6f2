// The fixture of the driver-request tests: a published volume on the trees'
// TreeVolume (formatted, opened, trees loaded; no mount) with its command
// queue, a dispatcher with recording hooks, and the dispatcher registered on
// the loopback driver with its receive loop running. Replies start filled
// with kReplyFill, so a byte the client did not write shows.
#ifndef VESK_CLIENT_FS_FSD_TEST_SUPPORT_H_
#define VESK_CLIENT_FS_FSD_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/fs/driver_loop.h"
#include "client/fs/fsd_dispatch.h"
#include "client/fs/fsd_records.h"
#include "client/fs/loopback_driver_channel.h"
#include "client/fs/sync_calls_test_support.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/volume/tree_test_support.h"
#include "platform/disk_space.h"

namespace vesk::client::testing {

// Every reply buffer starts filled with this byte, through Send and through the direct path alike.
inline constexpr uint8_t kReplyFill = 0xAB;
inline constexpr int32_t kDrive = 7;
inline constexpr uint32_t kGroupId = 77;
inline constexpr int64_t kClientId = 0x1234;

// A request of `length` bytes: tag and drive set, the rest zero.
inline std::vector<uint8_t> Request(size_t length, uint8_t tag = 0x5A, uint32_t drive = kDrive) {
  // The tag is set only when the request reaches kFsdTagOffset, and the drive only when all four
  // of its bytes fit, so tests can build short requests without writing past their end.
  std::vector<uint8_t> r(length, 0);
  if (length > kFsdTagOffset) r[kFsdTagOffset] = tag;
  if (length >= kFsdDriveOffset + 4) std::memcpy(&r[kFsdDriveOffset], &drive, 4);
  return r;
}

// Set does not resize: the vector must already reach offset + sizeof(T). At has the same
// precondition.
template <typename T>
void Set(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof(T));
}
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, &bytes[offset], sizeof(T));
  return value;
}

// What the handlers called out through their hooks, with scripted answers.
struct HookLog {
  // Guards `calls` and `growth`: handlers add from the receive or worker threads while the test
  // reads.
  std::mutex mu;
  std::vector<std::string> calls;
  ResultCode lock_answer = kVeskOk;
  ResultCode post_diff_answer = kVeskOk;
  // The answers the lock, post-diff and build hooks return, all kVeskOk unless a test scripts
  // another.
  ResultCode build_answer = kVeskOk;
  // Runs inside the server-lock hook (a test may block there).
  std::function<void()> inside_lock;
  // What the rename-detection lookup answers, and the prefetch.
  core::InodeRecord* deleted_file = nullptr;
  // What recording a deletion answers, and the sync flags it saw.
  ResultCode delete_record_answer = kVeskOk;
  uint32_t delete_record_sync_flags = 0;
  // Starts as a failure, so a read gets no prefetch unless a test scripts one.
  ResultCode prefetch_answer = kVeskError;
  // What queueing a server delete answers when not kVeskOk (the real queue
  // is not asked then).
  std::atomic<ResultCode> delete_queue_answer{kVeskOk};
  // Growth reports: (offset, length).
  std::vector<std::pair<int64_t, int32_t>> growth;

  void Add(std::string call) {
    std::lock_guard<std::mutex> guard(mu);
    calls.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so a test can inspect it while handlers keep adding.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(mu);
    return calls;
  }
};

// Each hook logs one line (for example "lock 12" or "build 12 4096") and returns the answer
// scripted in `log`.
inline FsHooks RecordingHooks(HookLog* log) {
  FsHooks hooks;
  hooks.lock_file_on_server = [log](int32_t, const core::InodeRecord* file) {
    log->Add("lock " + std::to_string(core::testing::Value(file->inode_number)));
    // Runs after the call is logged and before the answer returns, so a test can hold a handler
    // inside the server lock.
    if (log->inside_lock) log->inside_lock();
    return log->lock_answer;
  };
  hooks.unlock_file_on_server = [log](int32_t, const core::InodeRecord* file) {
    log->Add("unlock " + std::to_string(core::testing::Value(file->inode_number)));
    return kVeskOk;
  };
  hooks.post_update_diff = [log](int32_t, uint32_t inode, const Guid&) {
    log->Add("diff " + std::to_string(inode));
    return log->post_diff_answer;
  };
  hooks.build_file_diff = [log](int32_t, const core::InodeRecord* file, uint64_t size) {
    log->Add("build " + std::to_string(core::testing::Value(file->inode_number)) + " " +
             std::to_string(size));
    return log->build_answer;
  };
  hooks.diff_set_add_delete = [log](int32_t, const core::InodeRecord* file,
                                    std::u16string_view path) {
    // Each UTF-16 unit is narrowed to a char, which keeps test names in plain ASCII readable.
    log->Add("deleted " + std::to_string(core::testing::Value(file->inode_number)) + " " +
             std::string(path.begin(), path.end()));
    log->delete_record_sync_flags = file->sync_flags;
    return log->delete_record_answer;
  };
  hooks.diff_set_add_rename = [log](int32_t, const core::InodeRecord* file,
                                    std::u16string_view old_path, std::u16string_view new_name) {
    log->Add("renamed " + std::to_string(core::testing::Value(file->inode_number)) + " " +
             std::string(old_path.begin(), old_path.end()) + " " +
             std::string(new_name.begin(), new_name.end()));
    return kVeskOk;
  };
  hooks.diff_set_find_deleted = [log](int32_t, const core::InodeRecord*, std::u16string_view path) {
    log->Add("find " + std::string(path.begin(), path.end()));
    return log->deleted_file;
  };
  hooks.post_diff_delete = [log](int32_t, const Guid&) {
    log->Add("post delete");
    return kVeskOk;
  };
  hooks.prefetch_on_read = [log](int32_t, const core::InodeRecord* file, uint32_t count,
                                 const uint32_t* blocks, const uint32_t*) {
    std::string line = "prefetch " + std::to_string(core::testing::Value(file->inode_number));
    for (uint32_t i = 0; i < count; ++i) line += " " + std::to_string(blocks[i]);
    log->Add(line);
    return log->prefetch_answer;
  };
  hooks.send_extend_file = [log](int32_t, const core::InodeRecord&, int64_t offset,
                                 int32_t length) {
    std::lock_guard<std::mutex> guard(log->mu);
    log->growth.push_back({offset, length});
  };
  hooks.send_file_error = [log](int32_t, int32_t code, Mcb* node) {
    log->Add("error " + std::to_string(code) + " " +
             std::string(node->name.begin(), node->name.end()));
  };
  PlugRealSyncCalls(&hooks);
  // Captures whatever queue_delete_file holds after PlugRealSyncCalls, and defers to it whenever
  // delete_queue_answer is kVeskOk.
  hooks.queue_delete_file = [log, real = hooks.queue_delete_file](int32_t drive, int32_t container,
                                                                  const core::InodeRecord* file) {
    // Loaded once per call, as a test may change it while a handler is running.
    const ResultCode answer = log->delete_queue_answer.load();
    return answer != kVeskOk ? answer : real(drive, container, file);
  };
  return hooks;
}

// The disk's free bytes as the space check sees them.
inline std::atomic<uint64_t> g_disk_free{1ull << 40};
inline std::atomic<bool> g_disk_fails{false};
// The path is ignored. A failing probe leaves *free_bytes untouched, and when it succeeds it
// reports g_disk_free.
[[nodiscard]] inline ResultCode FakeDiskProbe(std::u16string_view, uint64_t* free_bytes) {
  if (g_disk_fails.load()) return kVeskError;
  *free_bytes = g_disk_free.load();
  return kVeskOk;
}

class FsdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(volume_.ok());
    context_ = GetDriveContext(kDrive);
    ClientState* state = GetClientState();
    state->process_id = static_cast<uint32_t>(getpid());
    state->block_size = kClientBlockSize;
    ClientIdentity identity;
    identity.client_id = kClientId;
    state->SetIdentity(identity);
    std::strcpy(context_->GroupUUID, "aabbccdd-0011-2233-4455-66778899aabb");
    context_->personal = 1;
    ASSERT_EQ(StartCmdQueue(context_), kVeskOk);
    PublishDriveContext(context_, kGroupId);
    // These globals outlive the fixture, so each test resets them before the dispatcher can serve
    // a space check.
    g_disk_free = 1ull << 40;
    g_disk_fails = false;
    platform::SetDiskSpaceProbe(FakeDiskProbe);
    // The release callback records each released drive and wakes release_cv_, so a test can wait
    // for a release made on another thread.
    dispatcher_ =
        std::make_unique<DriverRequestDispatcher>(RecordingHooks(&log_), [this](int32_t drive) {
          std::lock_guard<std::mutex> guard(release_mu_);
          released_.push_back(drive);
          release_cv_.notify_all();
        });
    // The loop starts last, once the dispatcher whose callback it serves exists.
    ASSERT_TRUE(loop_.Start(DriverChannel::kModeCurrent, dispatcher_->Callback()));
  }
  void TearDown() override {
    // The loop stops before the dispatcher is reset, so no request reaches a destroyed callback.
    loop_.Stop();
    dispatcher_.reset();
    platform::SetDiskSpaceProbe(nullptr);
    context_->gate.CloseAndDrain();
    context_->GroupID.store(0);
    StopCmdQueue(context_);
    // A test may set these context fields; they go back to zero, as the next test takes the same
    // kDrive context from GetDriveContext.
    context_->personal = 0;
    context_->full_rights = 0;
    context_->ReadOnly = 0;
    context_->remount = 0;
    context_->MemberRight = 0;
    context_->special_folders[kSpecialRestrictedFolder] = kNoSpecialFolder;
    GetClientState()->gui_process_id = 0;
  }

  LoopbackDriverChannel::InjectedReply Send(uint32_t code, const std::vector<uint8_t>& request,
                                            size_t capacity = 1024) {
    // reply_size starts as 0xEEEEEEEE, so a size the handler never set shows.
    return channel_.Inject(code, request, capacity, 0xEEEEEEEE, kReplyFill);
  }

  // A file or directory below `parent` (the root when none).
  Mcb* NewItem(std::u16string_view name, bool directory = false, Mcb* parent = nullptr) {
    return volume_.Create(parent != nullptr ? parent : volume_.root(), name, directory);
  }
  int64_t QueuedCommands() {
    // Starts at -1, so a failed count also shows in the returned value.
    int64_t rows = -1;
    EXPECT_EQ(context_->cmd_queue->store.CountQueuedCommands(&rows), kVeskOk);
    return rows;
  }
  int16_t LoadCount(uint32_t inode) { return core::testing::Value(GetRecord(inode)->load_count); }
  // Load and unload are paired, so the lookup leaves the load count as it found it.
  core::InodeRecord* GetRecord(uint32_t inode) {
    core::InodeRecord* record = nullptr;
    EXPECT_EQ(veskLoadInode(kDrive, 0, inode, &record), kVeskOk);
    EXPECT_EQ(veskUnloadInode(kDrive, 0, inode), kVeskOk);
    return record;
  }
  std::vector<int32_t> Released() {
    std::lock_guard<std::mutex> guard(release_mu_);
    return released_;
  }

  TreeVolume volume_{kDrive};
  DriveContext* context_ = nullptr;
  HookLog log_;
  std::mutex release_mu_;
  std::condition_variable release_cv_;
  std::vector<int32_t> released_;
  // Declared before channel_ and loop_, so it is destroyed after them; loop_, declared after
  // channel_, is destroyed first.
  std::unique_ptr<DriverRequestDispatcher> dispatcher_;
  LoopbackDriverChannel channel_;
  DriverLoop loop_{channel_};
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_FS_FSD_TEST_SUPPORT_H_
