/*
 * Builds a test client that talks to the simulated server through the real GUI channels. The
 * constructor points the GUI program's environment into the caller's home and registers handlers
 * that store the server's user info and mount under mount_lock_. Link starts the program and
 * channels and waits for both messages. OpenVolume then needs them: it reads the group uuid, sends
 * every volume command through channels_, publishes the volume under the server's group and root
 * id, installs the entry remover and starts the work queue. The destructor undoes these steps in
 * reverse.
 */
#include "tests/linked_client.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include "client/common/guid_text.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/mem_queue_thread.h"
#include "client/sync/queue/queue_processor.h"
#include "client/sync/remote/remote_wiring.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/volume/client_state.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client::testing {
namespace {

constexpr uint8_t kSlot = 9;
// Every variable the constructor sets; the destructor unsets each, so a later client in the same
// process starts from a clean environment.
constexpr const char* kEnvironment[] = {
    "APPDATA",         "VESK_IPC_DIR",  "VESK_SIM_SCRIPT", "VESK_SIM_START_LOG",
    "VESK_SIM_SERVER", "VESK_SIM_USER", "VESK_SIM_CLIENT"};

// The entry and the item's tree node go, as in the driver's delete.
bool RemoveEntry(int32_t drive, std::u16string_view path) {
  HeldNode node(drive, kMainContainer,
                [&] { return FindMcbByDrivePath(drive, kMainContainer, path); });
  // A missing path, or a node without a record, is a failure rather than a no-op.
  if (node.get() == nullptr || node.get()->record == nullptr) return false;
  // The client's own delete of a file it is replacing only makes the drive
  // forget what it cached: the inode stays, loaded by the replacer, and gets
  // the new content.
  if ((LoadSyncFlags(node.get()->record) & kSyncReplacing) != 0) return true;
  // The container entry goes first, keyed by the record's parent inode and the node's inode; if
  // that fails, the tree node stays and false is returned.
  if (InternalDeleteInode(drive, kMainContainer, node.get()->record->parent_inode,
                          node.get()->inode_number) != kVeskOk) {
    return false;
  }
  RemoveMcb(drive, kMainContainer, node.get());
  return true;
}

}  // namespace

// Only control1's reply time-out varies; channels 1 and 2 always get 30 s.
GuiChannelTimeouts LinkedTimeouts(uint32_t control1_reply_ms) {
  GuiChannelTimeouts t;
  t.reply_ms[0] = control1_reply_ms;
  t.reply_ms[1] = t.reply_ms[2] = 30000;
  t.mutex_after_reply_ms = 1000;
  t.restart_pause_ms = 20;
  t.liveness_slice_ms = 50;
  t.ready_poll_ms = 10;
  t.ready_limit_ms = 30000;
  // A stop is polled for 10 × 50 ms = 500 ms.
  t.stop_poll_ms = 50;
  t.stop_polls = 10;
  return t;
}

// The deadline is checked only after done() has returned false, so done() runs at least once and
// may still succeed on its last check; steady_clock keeps clock changes from stretching or cutting
// the wait.
bool WaitUntil(const std::function<bool()>& done, int limit_ms) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool EntryRemover::RemoveDirectory(std::u16string_view path) { return RemoveEntry(drive_, path); }

bool EntryRemover::DeleteFile(std::u16string_view path) { return RemoveEntry(drive_, path); }

// An absent path is reported as kNotFound before RemoveEntry is tried; any other failure of
// RemoveEntry becomes kFailed.
DriveCallResult EntryRemover::DeleteFileAt(std::u16string_view path) {
  if (FindMcbByDrivePath(drive_, 0, path) == nullptr) return DriveCallResult::kNotFound;
  return RemoveEntry(drive_, path) ? DriveCallResult::kOk : DriveCallResult::kFailed;
}

LinkedClient::LinkedClient(const scenario::ScenarioServer& server, LinkedClientOptions options)
    : server_(server), options_(std::move(options)) {
  const std::string& home = options_.home;
  const std::string app_data = home + "/appdata";
  // The result is ignored, so an appdata folder left in the same home by an earlier client is
  // simply reused.
  mkdir(app_data.c_str(), 0700);
  setenv("APPDATA", app_data.c_str(), 1);
  setenv("VESK_IPC_DIR", home.c_str(), 1);
  // The GUI program reads its script at every start; none means it behaves.
  std::ofstream(home + "/script", std::ios::app).flush();
  setenv("VESK_SIM_SCRIPT", (home + "/script").c_str(), 1);
  setenv("VESK_SIM_START_LOG", (home + "/starts").c_str(), 1);
  setenv("VESK_SIM_SERVER", server_.socket().c_str(), 1);
  setenv("VESK_SIM_USER", options_.user.c_str(), 1);
  setenv("VESK_SIM_CLIENT", options_.client.c_str(), 1);
  // These handlers write under mount_lock_ because Link and the accessors read the same fields
  // from another thread.
  dispatcher_.UpdateHandlers([this](GuiHandlers& h) {
    h.user_info = [this](const VeskCmdUserInfo& info) {
      std::lock_guard<std::mutex> guard(mount_lock_);
      identity_.client_id = info.clientid();
      UuidFromStr(info.clientuuid(), &identity_.client_uuid);
    };
    h.mount = [this](const VeskCmdMount& m) {
      std::lock_guard<std::mutex> guard(mount_lock_);
      group_id_ = m.groupid();
      group_uuid_ = m.groupuuid();
      root_id_ = m.rootid();
    };
    AddRemoteGuiHandlers(&h);
  });
  SetCmdQueueThreadMains(QueueProcessor, MemQueueThread);
}

// The work queue stops first and the remover is cleared before the volume goes, so no work item
// reaches a volume that is being torn down; the volume's threads go before the channels they send
// through.
LinkedClient::~LinkedClient() {
  if (work_queue_started_) StopDelayedWorkQueue();
  SetDriveItemRemover(nullptr);
  volume_.reset();
  SetCmdQueueThreadMains(nullptr, nullptr);
  if (channels_) channels_->Exit();
  if (GetClientState() != nullptr) GetClientState()->SetIdentity(ClientIdentity{});
  for (const char* name : kEnvironment) unsetenv(name);
}

bool LinkedClient::Link() {
  program_ = std::make_unique<GuiProgram>(options_.timeouts);
  channels_ = std::make_unique<GuiChannels>(program_.get(), &dispatcher_, options_.timeouts);
  if (channels_->Init() != kVeskOk) return false;
  // Waits for both messages; a group id or client id of 0 counts as not yet arrived.
  return WaitUntil([this] {
    std::lock_guard<std::mutex> guard(mount_lock_);
    return group_id_ != 0 && identity_.client_id != 0;
  });
}

bool LinkedClient::OpenVolume(const std::string& folder, bool format, Tap tap,
                              std::function<void(QueueHooks*)> more) {
  std::string group_uuid;
  {
    std::lock_guard<std::mutex> guard(mount_lock_);
    // An unconvertible or still-empty uuid becomes "", and the check below then refuses to open
    // the volume.
    group_uuid = UuidStr32To36(group_uuid_).value_or("");
  }
  if (group_uuid.empty()) return false;
  // Every command reaches the server through the channels, the tap seeing
  // it on the way.
  sent_.SetScript([this, tap](const ScriptedServer::Request& r) -> std::optional<std::string> {
    std::string reply;
    const bool came =
        channels_->Send(r.bytes.data(), r.bytes.size(), &reply, kGuiControl1) == kVeskOk;
    // The tap runs before the reply reaches the command thread, so a tap that ends the process can
    // do so between the server's answer and any local bookkeeping.
    if (tap) tap(r.bytes, came ? &reply : nullptr);
    if (!came) return std::nullopt;
    return reply;
  });
  // Not published yet: the threads wait until the root has the server's id.
  volume_ = std::make_unique<QueueVolume>(&sent_, folder, format, kSlot, 0, group_uuid,
                                          options_.file_blocks);
  if (!volume_->ok()) return false;
  {
    std::lock_guard<std::mutex> guard(mount_lock_);
    // Copied under the lock because the user-info handler may still be writing identity_.
    GetClientState()->SetIdentity(identity_);  // the state lives with the volume table
  }
  volume_->SetHooks([&more](QueueHooks* hooks) {
    AddRemoteQueueHooks(hooks);
    if (more) more(hooks);
  });
  // The root takes the server's root id before the drive is published, since the command threads
  // wait for that id.
  volume_->root()->record->file_id = static_cast<uint64_t>(root_id());
  PublishDriveContext(volume_->context(), static_cast<uint32_t>(group_id()));
  remover_ = std::make_unique<EntryRemover>(volume_->drive());
  SetDriveItemRemover(remover_.get());
  InitDelayedWorkQueue();
  // Kept so the destructor stops only a queue that actually started.
  work_queue_started_ = StartDelayedWorkQueue();
  return work_queue_started_;
}

int32_t LinkedClient::group_id() {
  std::lock_guard<std::mutex> guard(mount_lock_);
  return group_id_;
}

int64_t LinkedClient::root_id() {
  std::lock_guard<std::mutex> guard(mount_lock_);
  return root_id_;
}

// The inode number found is not used; only the node is returned.
Mcb* LinkedClient::Find(std::u16string_view path) {
  uint32_t inode = 0;
  Mcb* node = nullptr;
  return FindInodeByPath(volume_->drive(), 0, path, &inode, &node) ? node : nullptr;
}

uint64_t LockedFileId(Mcb* node) {
  veskAcquireSpinLock(&node->spin_lock, 1, "test", __LINE__);
  const uint64_t id = node->record->file_id;
  veskReleaseSpinLock(&node->spin_lock, "test", __LINE__);
  return id;
}

int64_t ServerId(const scenario::ScenarioServer& server, const std::string& path,
                 const std::string& group) {
  const std::string answer = server.Control("id " + group + " " + path);
  // A prefix check: for example "id 42" gives 42, and any answer not starting with "id " gives -1.
  return answer.rfind("id ", 0) == 0 ? std::stoll(answer.substr(3)) : -1;
}

}  // namespace vesk::client::testing
