// The shell-extension servers over a drive mounted with the loopback driver:
// the drive records, the commands, the queries and the share check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app/command_server.h"
#include "client/app/query_answers.h"
#include "client/app/query_server.h"
#include "client/app/shell_servers_module.h"
#include "client/app/volume_test_support.h"
#include "client/common/flag_word.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/shell/shell_commands.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/drive_records.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/node_flags.h"
#include "client/volume/volume_unmount.h"
#include "platform/drive_mounts.h"
#include "platform/named_mapping.h"
#include "platform/shell_channel_posts.h"
#include "platform/shell_channels.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/thread_sanitizer.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client::testing {
namespace {

using platform::ShellCommandBlock;

// Polls `done` for up to 60 s of real time.
bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ShellServersTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    ASSERT_TRUE(servers_.Prepare());
    ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
    Mcb* root = TreeRoot(kDrive, 0);
    ASSERT_NE(root, nullptr);
    d1_ = Create(root, u"d1", true);
    d2_ = Create(d1_, u"d2", true);
    deep_ = Create(d2_, u"deep.txt", false);
    dirty_dir_ = Create(root, u"dirty", true);
    Mcb* sub = Create(dirty_dir_, u"sub", true);
    Create(dirty_dir_, u"clean.txt", false);
    dirty_file_ = Create(sub, u"a.txt", false);
    dirty_file_->record->flag_word |= kFlagDataToSend;
    flagged_file_ = Create(root, u"flagged.txt", false);
    flagged_file_->state_flags.store(kMcbWritingPostedData | kMcbUploading);
    flagged_dir_ = Create(root, u"flagged", true);
    flagged_dir_->state_flags.store(kMcbWritingPostedData | kMcbUploading);
    clean_dir_ = Create(root, u"clean", true);
    Create(clean_dir_, u"b.txt", false);
    // Posters and servers wait on real time: a poster's pause must let the
    // server run.
    platform::SetClock(nullptr);
  }

  void TearDown() override {
    servers_.Stop();
    platform::SetClock(&clock_);
    VolumeTest::TearDown();
  }

  Mcb* Create(Mcb* parent, std::u16string_view name, bool directory) {
    NewInodeFields f;
    f.attributes = directory ? core::kAttributeDirectory : 0;
    Mcb* node = InternalCreateInode(kDrive, 0, parent->record, name, f);
    EXPECT_NE(node, nullptr) << platform::Utf16ToUtf8(name);
    return node;
  }

  platform::DriveRecordFields Record(int32_t drive) {
    platform::DriveRecordFields fields;
    platform::VeskDriveRecord* records = GetVolumeTable().drive_records.load();
    EXPECT_NE(records, nullptr);
    if (records != nullptr) {
      EXPECT_TRUE(platform::LoadDriveRecord(records[drive], &fields));
    }
    return fields;
  }

  // The in-memory queue's entries, front first, as "code path-less".
  std::vector<int32_t> MemQueueCodes() {
    std::vector<int32_t> codes;
    CmdQueueState* queue = context()->cmd_queue;
    if (queue == nullptr) return codes;
    MutexLock hold(queue->mem_queue_lock);
    for (ListEntry* e = queue->mem_queue.next; e != &queue->mem_queue; e = e->next) {
      codes.push_back(reinterpret_cast<MemQueueEntry*>(e)->cmd_code);
    }
    return codes;
  }

  [[nodiscard]] static ResultCode Post(int64_t command, int64_t parameter,
                                       const std::vector<std::u16string>& paths = {}) {
    auto block = std::make_unique<ShellCommandBlock>();
    const size_t length =
        platform::BuildShellCommandBlock(command, 0, parameter, paths, block.get());
    if (length == 0) return kVeskError;
    return platform::PostShellCommand(block.get(), length, 60000);
  }

  platform::testing::TempIpcDir ipc_;
  ShellServersModule servers_;
  Mcb* d1_ = nullptr;
  Mcb* d2_ = nullptr;
  Mcb* deep_ = nullptr;
  Mcb* dirty_dir_ = nullptr;
  Mcb* dirty_file_ = nullptr;
  Mcb* flagged_file_ = nullptr;
  Mcb* flagged_dir_ = nullptr;
  Mcb* clean_dir_ = nullptr;
};

TEST_F(ShellServersTest, TheMountPublishesTheDriveRecordAndTheUnmountClearsIt) {
  platform::DriveRecordFields f = Record(kDrive);
  EXPECT_EQ(f.state, platform::kDriveRecordGroup);
  EXPECT_EQ(f.group_id, static_cast<int32_t>(kGroup));
  EXPECT_EQ(f.group_uuid, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(f.mounted, 1);
  EXPECT_EQ(f.container_folder, platform::Utf8ToUtf16(containers()));
  for (int32_t other : {0, kDrive + 1, 25}) EXPECT_EQ(Record(other).state, -1) << other;

  ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);
  f = Record(kDrive);
  EXPECT_EQ(f.state, platform::kDriveRecordNone);
  EXPECT_EQ(f.group_id, 0);
  EXPECT_EQ(f.group_uuid, "");
  EXPECT_EQ(f.mounted, 0);
  EXPECT_EQ(f.container_folder, u"");
}

TEST_F(ShellServersTest, WithoutATableTheWritersDoNothing) {
  platform::VeskDriveRecord* attached = GetVolumeTable().drive_records.load();
  AttachDriveRecords(nullptr);
  ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  EXPECT_EQ(GetVolumeTable().drive_records.load(), nullptr);
  // Attaching sets every record to none, whatever was mounted before.
  AttachDriveRecords(attached);
  EXPECT_EQ(Record(kDrive).mounted, 0);
}

TEST_F(ShellServersTest, QueriesAnswerFromTheTree) {
  deep_->record->sync_flags |= kSyncDataComplete;
  flagged_file_->record->sync_flags |= kSyncNoDiffInode;  // its content is not here
  struct Case {
    const char16_t* path;
    int64_t kind;
    int32_t answer;
  };
  const Case kCases[] = {
      {u"F:\\flagged.txt", 0, 0},
      {u"F:\\flagged.txt", 4, 1},
      {u"F:\\flagged.txt", 1, 1},
      {u"F:\\d1\\d2\\deep.txt", 1, 0},
      // Below the root (no access list on the way), a group drive without
      // full rights gives access class 2: no delete.
      {u"F:\\flagged.txt", 2, 0},
      {u"F:\\flagged.txt", 3, 1},
      {u"F:\\flagged.txt", 5, 1},
      {u"F:\\flagged.txt", 6, 1},
      {u"f:\\FLAGGED.TXT", 5, 1},
      {u"F:\\flagged", 4, 0},
      {u"F:\\flagged", 5, 0},
      {u"F:\\flagged", 6, 0},
      {u"F:\\d1\\d2\\deep.txt", 6, 0},
      {u"F:\\d1\\d2\\deep.txt", 5, 0},
      {u"F:\\flagged.txt", 7, 0},
      {u"F:\\flagged.txt", -1, 0},
      {u"F:\\missing.txt", 5, 0},
      {u"G:\\flagged.txt", 5, 0},
      {u"1:\\flagged.txt", 5, 0},
      {u"", 5, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(AnswerPathQuery(c.path, c.kind), c.answer)
        << platform::Utf16ToUtf8(c.path) << " kind " << c.kind;
  }
}

TEST_F(ShellServersTest, AQueryBlockIsAnsweredOnceAndOnlyForItsCode) {
  auto view = std::make_unique<unsigned char[]>(platform::kShellQueryMappingSize);
  platform::OverlayQueryBlock* q = platform::OverlayQueryIn(view.get());
  auto post = [&](int64_t code, int64_t kind, std::u16string_view path) {
    q->code = code;
    q->kind_answer = kind;
    std::memcpy(q->path, path.data(), path.size() * 2);
    q->path[path.size()] = 0;
  };
  struct Case {
    int64_t code;
    int64_t kind;
    const char16_t* path;
    bool event;
    int64_t kind_answer_after;
  };
  const int64_t kHigh = int64_t{7} << 32;
  const Case kCases[] = {
      {22, kHigh | 5, u"F:\\flagged.txt", true, kHigh},  // an unknown kind
      {22, 5, u"F:\\flagged.txt", true, 1},
      {22, 5, u"F:\\flagged", true, 0},
      {20, 5, u"F:\\flagged.txt", true, 0},
      {21, 5, u"F:\\flagged.txt", true, 0},
      {5, 5, u"F:\\flagged.txt", true, 5},  // written nothing
      {22 | (int64_t{1} << 32), 5, u"F:\\flagged.txt", true, 5},
      {0, 5, u"F:\\flagged.txt", false, 5},  // nothing posted
  };
  for (const Case& c : kCases) {
    post(c.code, c.kind, c.path);
    EXPECT_EQ(AnswerOverlayQuery(q), c.event) << c.code;
    EXPECT_EQ(q->kind_answer, c.kind_answer_after) << c.code;
    EXPECT_EQ(q->code, 0) << c.code;
    // A second wake-up for the same block writes nothing.
    q->kind_answer = 99;
    EXPECT_FALSE(AnswerOverlayQuery(q));
    EXPECT_EQ(q->kind_answer, 99);
  }
  // A path without its NUL in the block answers 0.
  post(22, 5, u"F:\\flagged.txt");
  std::fill(std::begin(q->path), std::end(q->path), u'x');
  EXPECT_TRUE(AnswerOverlayQuery(q));
  EXPECT_EQ(q->kind_answer, 0);
}

TEST_F(ShellServersTest, TheQueryServerAnswersPostersAndServesOn) {
  ASSERT_TRUE(servers_.Start());
  int32_t answer = -1;
  ASSERT_EQ(platform::PostOverlayQuery(22, 5, u"Q:\\nothing", 60000, &answer), kVeskOk);
  EXPECT_EQ(answer, 0);
  ASSERT_EQ(platform::PostOverlayQuery(22, 5, u"F:\\flagged.txt", 60000, &answer), kVeskOk);
  EXPECT_EQ(answer, 1);
  ASSERT_EQ(platform::PostOverlayQuery(5, 3, u"F:\\flagged.txt", 60000, &answer), kVeskOk);
  EXPECT_EQ(answer, 3);  // nothing written: the kind is still there
  ASSERT_EQ(platform::PostOverlayQuery(22, 4, u"F:\\flagged.txt", 60000, &answer), kVeskOk);
  EXPECT_EQ(answer, 1);
  // A query changes no drive record.
  EXPECT_EQ(Record(kDrive).mounted, 1);
  EXPECT_EQ(Record(kDrive).group_id, static_cast<int32_t>(kGroup));
}

TEST_F(ShellServersTest, CommandsThatDoNothingLeaveTheDriveAndTheQueue) {
  ASSERT_TRUE(servers_.Start());
  ASSERT_EQ(Post(4, kDrive + 1), kVeskOk);  // a drive the client does not hold
  ASSERT_EQ(Post(4, 26), kVeskOk);
  ASSERT_EQ(Post(4, -1), kVeskOk);
  for (int64_t command : {0, 3, 5, 11, 14}) ASSERT_EQ(Post(command, kDrive), kVeskOk);
  ASSERT_EQ(Post(12, 1, {u"F:\\d1\\d2\\gone.txt"}), kVeskOk);  // vanished: nothing
  // Commands are served in order: once this one is done, so are the others.
  ASSERT_EQ(Post(13, 2, {u"F:\\d1\\d2\\deep.txt", u"F:\\flagged.txt"}), kVeskOk);
  ASSERT_TRUE(Eventually([&] { return !MemQueueCodes().empty(); }));
  EXPECT_EQ(MemQueueCodes(), std::vector<int32_t>{CMD_FileHistory});
  EXPECT_TRUE(mounted());
  for (const std::string& request : DriverRequests()) EXPECT_NE(request, "release F force");
}

TEST_F(ShellServersTest, FileSecurityGoesToTheFrontForTheFirstPathOnly) {
  ASSERT_EQ(OnIpcFileHistory(0, {u"F:\\flagged.txt"}), kVeskOk);
  ASSERT_EQ(OnIpcFileSecurity(0, {u"f:\\d1\\d2\\deep.txt", u"F:\\flagged.txt"}), kVeskOk);
  EXPECT_EQ(MemQueueCodes(), (std::vector<int32_t>{CMD_FileSecurity, CMD_FileHistory}));
  CmdQueueState* queue = context()->cmd_queue;
  MemQueueEntry* front = PopMemQueueFront(queue);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->inode_no, deep_->inode_number);
  FreeMemQueueEntry(front);
  // Paths that cannot name the file queue nothing.
  const std::u16string long_path = u"F:\\" + std::u16string(257, u'x');
  for (const std::u16string& path :
       {std::u16string(u"F:\\d1\\nope"), std::u16string(u"F\\d1"), long_path}) {
    EXPECT_EQ(OnIpcFileSecurity(0, {path}), kVeskItemNotExisted);
  }
  EXPECT_EQ(OnIpcFileSecurity(0, {}), kVeskItemNotExisted);
  EXPECT_EQ(MemQueueCodes(), std::vector<int32_t>{CMD_FileHistory});
}

TEST_F(ShellServersTest, TheShareCheckFindsRootsAndUnsentChanges) {
  const std::u16string long_path = u"F:\\" + std::u16string(257, u'x');
  struct Case {
    std::vector<std::u16string> paths;
    ResultCode verdict;
  };
  const Case kCases[] = {
      {{u"F:\\clean", u"F:\\d1\\d2\\deep.txt"}, kVeskOk},
      {{u"F:\\clean", u"F:\\"}, kVeskError},  // a drive root
      {{u"F:\\dirty"}, kVeskInodeHasDirtyData},
      {{u"F:\\dirty\\sub\\a.txt"}, kVeskInodeHasDirtyData},
      {{u"F:\\d1"}, kVeskOk},  // the walk never leaves the folder
      {{u"F:\\gone", u"no colon here", u"F:\\clean"}, kVeskOk},
      {{long_path}, kVeskError},  // refused, never cut
  };
  for (const Case& c : kCases) {
    std::vector<std::u16string> paths = c.paths;
    EXPECT_EQ(CheckSharePaths(kDrive, &paths), c.verdict) << platform::Utf16ToUtf8(c.paths[0]);
  }
  std::vector<std::u16string> paths = {u"F:\\gone", u"F:\\clean"};
  ASSERT_EQ(CheckSharePaths(kDrive, &paths), kVeskOk);
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"*", u"F:\\clean"}));
  paths = {u"F:\\clean"};
  EXPECT_EQ(CheckSharePaths(kDrive + 1, &paths), kVeskError);  // not mounted
}

TEST_F(ShellServersTest, ShareCommandsRunOnTheWorkQueueWithAtMost64Paths) {
  struct Seen {
    int32_t drive;
    uint32_t count;
    ResultCode verdict;
  };
  std::mutex lock;
  std::vector<Seen> seen;
  SetShareCheckObserver([&](int32_t drive, uint32_t count, ResultCode verdict) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back({drive, count, verdict});
  });
  InitDelayedWorkQueue();
  ASSERT_TRUE(StartDelayedWorkQueue());
  ASSERT_TRUE(servers_.Start());

  std::vector<std::u16string> many(65, u"F:\\clean");
  ASSERT_EQ(Post(1, 65, many), kVeskOk);
  ASSERT_EQ(Post(1, 0, {u"F:\\clean"}), kVeskOk);  // parameter 0: nothing
  ASSERT_EQ(Post(1, 2, {u"F:\\clean", u"F:\\dirty"}), kVeskOk);
  // An unterminated list gives only its complete paths.
  auto block = std::make_unique<ShellCommandBlock>();
  block->command = 1;
  block->parameter = 5;
  std::fill(std::begin(block->paths), std::end(block->paths), u'x');
  std::memcpy(block->paths, u"F:\\clean", 9 * 2);  // with its NUL
  ASSERT_EQ(platform::PostShellCommand(block.get(), sizeof(*block), 60000), kVeskOk);

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> hold(lock);
    return seen.size() >= 3;
  }));
  servers_.Stop();
  StopDelayedWorkQueue();
  SetShareCheckObserver(nullptr);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].count, 64u);
  EXPECT_EQ(seen[0].verdict, kVeskOk);
  EXPECT_EQ(seen[1].count, 2u);
  EXPECT_EQ(seen[1].verdict, kVeskInodeHasDirtyData);
  EXPECT_EQ(seen[2].count, 1u);
  for (const Seen& s : seen) EXPECT_EQ(s.drive, kDrive);
}

TEST_F(ShellServersTest, ReleaseFromTheShellUnmountsAMountedDrive) {
  ASSERT_TRUE(servers_.Start());
  ASSERT_EQ(Post(4, kDrive), kVeskOk);
  ASSERT_TRUE(Eventually([&] { return !mounted(); }));
  EXPECT_EQ(Record(kDrive).state, platform::kDriveRecordNone);
  EXPECT_EQ(Record(kDrive).mounted, 0);
  std::vector<std::string> requests = DriverRequests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "release F force"), 1);
}

// The shell's release and the GUI program's unmount of the same drive race:
// the drive is torn down once. Each round mounts a volume, which under TSan
// costs seconds (its runtime shadows every byte the mount maps and reads);
// TSan sees an unordered access in any round, so it runs fewer.
TEST_F(ShellServersTest, AReleaseRacingAGuiUnmountTearsDownOnce) {
  constexpr int kRounds = VESK_THREAD_SANITIZER ? 5 : 20;
  // The drive's root answers at once, as a mounted drive's does: a mount
  // that finds no root waits for it on the real clock before it goes on.
  std::filesystem::create_directories(platform::DriveRootPath('F'));
  for (int round = 0; round < kRounds; ++round) {
    if (!mounted()) {
      ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
    }
    const size_t before = DriverRequests().size();
    std::thread shell([] { ReleaseDriveFromShell(kDrive); });
    std::thread gui([] {
      UnmountArgs args;
      args.drive_no = kDrive;
      args.force = true;
      OnCmdUnmount(args);
    });
    shell.join();
    gui.join();
    EXPECT_FALSE(mounted());
    std::vector<std::string> requests = DriverRequests();
    EXPECT_EQ(std::count(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                         "release F force"),
              1)
        << "round " << round;
    EXPECT_EQ(Record(kDrive).mounted, 0);
  }
}

// A command whose action cannot finish (its unmount waits for the volume
// lock) holds the command server: the stop gives up on it after a bounded
// wait instead of waiting with it, and the action finishes later.
TEST_F(ShellServersTest, TheStopDoesNotWaitForAnActionThatCannotFinish) {
  ASSERT_TRUE(servers_.Start());
  std::unique_lock<std::recursive_mutex> volume_lock(VolumeLock());
  platform::NamedMapping area;
  ASSERT_EQ(platform::NamedMapping::Open(platform::kShellCommandMappingName,
                                         platform::kShellCommandMappingSize, &area),
            kVeskOk);
  const auto* block = reinterpret_cast<const volatile int64_t*>(area.data());
  ASSERT_EQ(Post(4, kDrive), kVeskOk);
  // The server clears the command once it has taken it up, right before
  // its action.
  ASSERT_TRUE(Eventually([&] { return *block == platform::kShellCommandNone; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    servers_.Stop();
    stopped.store(true);
  });
  const bool returned = Eventually([&] { return stopped.load(); });
  volume_lock.unlock();  // whatever happened, the action may now go on
  stopper.join();
  EXPECT_TRUE(returned) << "the stop waited for the stuck action";
  // The server left behind finishes the release.
  EXPECT_TRUE(Eventually([&] { return !mounted(); }));
}

TEST_F(ShellServersTest, BothServersEndWhenAskedIdleOrBusy) {
  ASSERT_TRUE(servers_.Start());
  servers_.Stop();  // idle
  ASSERT_TRUE(servers_.Start());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread poster([&] {
    auto block = std::make_unique<ShellCommandBlock>();
    const size_t length =
        platform::BuildShellCommandBlock(12, 0, 1, {{u"F:\\nothing"}}, block.get());
    while (!stop.load()) {
      int32_t answer = 0;
      if (platform::PostOverlayQuery(22, 5, u"F:\\flagged.txt", 200, &answer) == kVeskOk) {
        answered.fetch_add(1);
      }
      (void)platform::PostShellCommand(block.get(), length, 200);
    }
  });
  ASSERT_TRUE(Eventually([&] { return answered.load() > 0; }));
  servers_.Stop();  // busy; returns once both threads are joined
  stop.store(true);
  poster.join();
}

}  // namespace
}  // namespace vesk::client::testing
