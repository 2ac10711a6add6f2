#include "client/sync/queue/queue_processor.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/queue/lost_creates.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/queue_thread_support.h"
#include "client/sync/queue/taken_name.h"
#include "client/sync/queue/tree_read.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "util/thread_annotations.h"

namespace vesk::client {
namespace {

using core::InodeRecord;
using platform::DebugOutput;

constexpr char kTag[] = "QueueProcessor";
constexpr uint64_t kFileTimePerMs = 10000;
// Times a create accepted without a server id is sent before it is given up.
constexpr int kIdLessAnswersAllowed = 5;

bool IsStoredCode(int32_t code) {
  return code == CMD_CreateFile || code == CMD_DeleteFile || code == CMD_RenameFile ||
         code == CMD_SetVeskFlags || code == CMD_CreateDiffFile;
}

// Serialises `message` over *cmd.
template <typename Message>
[[nodiscard]] ResultCode Reserialise(const Message& message, std::vector<uint8_t>* cmd) {
  BuiltMessage built;
  ResultCode result = BuildMessage(message, &built);
  if (result != kVeskOk) return result;
  cmd->assign(built.data.get(), built.data.get() + built.size);
  return kVeskOk;
}

// Whether the create (code 12) of the file of `guid` is stored on `drive`.
bool CreateWaits(int32_t drive, const Guid& guid) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->cmd_queue == nullptr) return false;
  bool found = false;
  LogIfFailed(context->cmd_queue->store.FindQueuedCommand(guid, CMD_CreateFile, &found),
              "queued create lookup");
  return found;
}

// What a refresh needs of the parent of an inode's tree node, and the
// node's own name now.
struct ParentState {
  uint32_t inode = 0;
  uint64_t file_id = 0;
  Guid guid{};
  std::u16string name;
};

std::optional<ParentState> ParentOf(int32_t drive, int32_t container, uint32_t inode) {
  std::recursive_mutex* tree_lock = TreeLock(drive, container);
  if (tree_lock == nullptr) return std::nullopt;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  Mcb* node = McbOfInode(drive, container, inode);
  if (node == nullptr || node->parent == nullptr || node->parent == node ||
      node->parent->record == nullptr) {
    return std::nullopt;
  }
  ParentState parent;
  parent.inode = node->parent->inode_number;
  parent.file_id = node->parent->record->file_id;
  parent.guid = GuidOf(node->parent->record->guid);
  if (!node->detached()) parent.name = node->name;
  return parent;
}

// A command whose parent has no server id waits while the parent's create
// is stored, and is dropped once it is not: that create will never come.
[[nodiscard]] ResultCode WaitForParent(int32_t drive, const ParentState& parent) {
  return CreateWaits(drive, parent.guid) ? kVeskPending : kVeskError;
}

// Refreshes a stored `Message` with its file's parent, once the parent has a
// server id: `fill`(parent, message) sets the fields.
template <typename Message, typename Fill>
[[nodiscard]] ResultCode RefreshFromParent(int32_t drive, int32_t container,
                                           const InodeRecord& inode, std::vector<uint8_t>* cmd,
                                           Fill fill) {
  std::optional<ParentState> parent = ParentOf(drive, container, inode.inode_number);
  if (!parent) return kVeskError;
  if (parent->file_id == 0) return WaitForParent(drive, *parent);
  Message message;
  if (ParseMessage(cmd->data(), cmd->size(), &message) != kVeskOk) return kVeskError;
  fill(*parent, &message);
  return Reserialise(message, cmd);
}

// A create names version 0 whatever the file's own version: the server
// holds none of its content yet, and each diff create that brings it raises
// the server's version by one. A create stored (or stored again) after a
// close had counted the version up would otherwise make the server's
// version run one ahead of ours, and we would then fetch our own content
// back as a newer version from elsewhere.
// It goes with the folder and the name of now: the folder alone would pair
// a name from before a move with the folder after it, where another item
// may hold that name.
[[nodiscard]] ResultCode RefreshCreate(int32_t drive, int32_t container, const InodeRecord& inode,
                                       std::vector<uint8_t>* cmd) {
  const int64_t size = static_cast<int64_t>(inode.size);
  const uint32_t inode_no = inode.inode_number;
  return RefreshFromParent<VeskCmdCreateFile>(
      drive, container, inode, cmd,
      [size, inode_no](const ParentState& parent, VeskCmdCreateFile* message) {
        message->set_parentid(static_cast<int64_t>(parent.file_id));
        message->set_parentuuid(UuidToStr36(parent.guid));
        message->set_filesize(size);
        message->set_version(0);
        if (!parent.name.empty()) message->set_filename(platform::Utf16ToUtf8(parent.name));
        // The answer finds the file by them: the row may be another inode's.
        message->set_inodeno(static_cast<int32_t>(inode_no));
        message->set_parentinodeno(static_cast<int32_t>(parent.inode));
      });
}

// A rename goes with the item's name and folder as they are now, not as
// they were when it was stored: rows of one file do not always go in the
// order of the renames (one that waited behind the file's create goes after
// renames stored later), and the last to go must leave the server at the
// drive's name.
[[nodiscard]] ResultCode RefreshRename(int32_t drive, int32_t container, const InodeRecord& inode,
                                       std::vector<uint8_t>* cmd) {
  const int64_t file_id = static_cast<int64_t>(inode.file_id);
  return RefreshFromParent<VeskCmdRenameFile>(
      drive, container, inode, cmd,
      [file_id](const ParentState& parent, VeskCmdRenameFile* message) {
        message->mutable_cmdhead()->set_fileid(file_id);
        message->set_parentid(static_cast<int64_t>(parent.file_id));
        message->set_parentuuid(UuidToStr32(parent.guid));
        if (!parent.name.empty()) message->set_newname(platform::Utf16ToUtf8(parent.name));
      });
}

[[nodiscard]] ResultCode RefreshDiffCreate(int32_t drive, const InodeRecord& diff_inode,
                                           std::vector<uint8_t>* cmd) {
  LoadedCoreInode master(drive, kMainContainer, diff_inode.master_inode);
  if (master.get() == nullptr) return kVeskError;
  // The number may name another file now: only the master that still carries
  // the diff's master GUID is this diff's master.
  if (std::memcmp(master.get()->guid, diff_inode.master_guid, sizeof(diff_inode.master_guid)) !=
      0) {
    return kVeskError;
  }
  if (master.get()->file_id == 0) {
    return CreateWaits(drive, GuidOf(master.get()->guid)) ? kVeskPending : kVeskError;
  }
  VeskCmdCreateDiffFile message;
  if (ParseMessage(cmd->data(), cmd->size(), &message) != kVeskOk) return kVeskError;
  message.set_masterfileid(static_cast<int64_t>(master.get()->file_id));
  return Reserialise(message, cmd);
}

// The end of a pass for the row it fetched: dropped (deleted) or kept. The
// "being sent" mark is cleared in every case.
class RowFate {
 public:
  RowFate(CmdQueueStore& store, int64_t id) : store_(store), id_(id) {}
  ~RowFate() {
    if (drop_) LogIfFailed(store_.DeleteQueuedCommand(id_), "row delete");
    if (marked_) store_.MarkSending(0);
  }
  RowFate(const RowFate&) = delete;
  RowFate& operator=(const RowFate&) = delete;

  void Drop() { drop_ = true; }
  // The row is kept, or someone else already removed or moved it.
  void Keep() { drop_ = false; }
  void MarkSending() {
    store_.MarkSending(id_);
    marked_ = true;
  }
  // The row is not on its way any more (kept for a later pass).
  void Unmark() {
    if (marked_) store_.MarkSending(0);
    marked_ = false;
  }

 private:
  CmdQueueStore& store_;
  int64_t id_;
  bool drop_ = false;
  bool marked_ = false;
};

// Sleeps `ms` (less when the queue stops), then wakes the thread again: a
// kept row is never left without a wake-up. Called with no lock held.
void SleepThenWake(CmdQueueState* queue, uint32_t ms) {
  SleepUnlessStopped(*queue, ms);
  queue->queue_semaphore.Release();
}

// Everything a pass knows about the row it works on once it is matched
// against its inode.
struct PassState {
  DriveContext* context;
  CmdQueueState* queue;
  int32_t drive;
  QueuedCommand row;
  VeskCmdHead head;
  InodeRecord* inode = nullptr;  // none for a delete
  HeldNode* node = nullptr;      // the inode's tree node, when it has one
  // Set when the thread is to look again after this many ms: the sleep
  // comes after the pass has let go of the volume's locks.
  std::optional<uint32_t> retry_ms = std::nullopt;
};

void RetryLater(PassState& pass, uint32_t ms) { pass.retry_ms = ms; }

// The row stays first and is sent again after kQueueRetryMs.
void KeepForRetry(PassState& pass, RowFate* fate) {
  fate->Keep();
  fate->Unmark();
  RetryLater(pass, kQueueRetryMs);
}

// Stores the row again behind every row present; a store that fails keeps
// it where it is.
void StoreAgainBehind(PassState& pass, const QueuedCommand& row, uint32_t delay_ms, RowFate* fate) {
  CmdQueueState* queue = pass.queue;
  if (queue->store.MoveToBack(row.id, row.cmd.data(), row.cmd.size(), delay_ms) != kVeskOk) {
    return KeepForRetry(pass, fate);
  }
  fate->Keep();
  queue->queue_semaphore.Release();
}

void DropRow(CmdQueueStore& store, int64_t id, int32_t drive, const char* why) {
  DebugOutput(kTag, "drive %d: row %lld dropped: %s", drive, static_cast<long long>(id), why);
  LogIfFailed(store.DeleteQueuedCommand(id), "row delete");
}

// The name to report for the file of `record` in `container`: its own node's
// name, or for a diff inode its master's.
std::u16string ReportName(int32_t drive, int32_t container, const InodeRecord& record) {
  int32_t name_container = container;
  uint32_t inode = record.inode_number;
  if (container == kDiffContainer) {
    name_container = kMainContainer;
    inode = record.master_inode;
  }
  std::recursive_mutex* tree_lock = TreeLock(drive, name_container);
  if (tree_lock == nullptr) return u"";
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  Mcb* node = McbOfInode(drive, name_container, inode);
  return node != nullptr ? node->name : u"";
}

// Asks for a tree refresh of the pass's volume: the drive may hold what the
// server does not. It runs after this pass, once the row is gone.
void AskForTreeRefresh(const PassState& pass, const char* why, int32_t status) {
  DebugOutput(kTag, "drive %d: tree refresh after %s (status %d)", pass.drive, why, status);
  RequestTreeRefresh(pass.drive, static_cast<uint32_t>(pass.head.groupid()));
}

// A refused create or diff create: the file's commands go, the user is
// told, and a refused create may be queued again by the next close.
void Refused(PassState& pass, int32_t status) {
  // The server id the command named, so that a log can be matched against
  // the server's rows: a diff create names its master.
  int64_t named_id = pass.head.fileid();
  VeskCmdCreateDiffFile diff;
  if (pass.row.cmd_type == CMD_CreateDiffFile &&
      ParseMessage(pass.row.cmd.data(), pass.row.cmd.size(), &diff) == kVeskOk) {
    named_id = diff.masterfileid();
  }
  DebugOutput(kTag,
              "drive %d: the server refused command %d of inode %d, file %s, server id %lld "
              "(status %d)",
              pass.drive, pass.row.cmd_type, pass.row.inode_no, pass.head.fileuuid().c_str(),
              static_cast<long long>(named_id), status);
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  if (hooks->report_file_error) {
    hooks->report_file_error(pass.drive, kFileErrorServerRefused,
                             ReportName(pass.drive, pass.row.container_id, *pass.inode));
  }
  // The folder (or the master) the create names is gone on the server while
  // the drive still has it: a notice of its delete or move never took effect
  // here. Every close would only be refused again; the refresh takes the
  // stale item away and what was made inside out of it.
  if (status == VESK2_ITEM_NOT_EXISTS)
    AskForTreeRefresh(pass, "a create the server refused", status);
}

// Gives every waiting delete of the created file that was built without a
// server id (while the create was in flight) the id of the create's answer,
// and deletes the create's row, in one transaction.
void CompleteCreateRow(PassState& pass, int64_t file_id, RowFate* fate) {
  auto give_id = [file_id](std::vector<uint8_t>* cmd) {
    VeskCmdDeleteFile message;
    if (ParseMessage(cmd->data(), cmd->size(), &message) != kVeskOk) return false;
    if (message.cmdhead().fileid() != 0) return false;
    message.mutable_cmdhead()->set_fileid(file_id);
    return Reserialise(message, cmd) == kVeskOk;
  };
  if (pass.queue->store.RewriteFileCommands(pass.head.fileuuid(), CMD_DeleteFile, give_id,
                                            pass.row.id) == kVeskOk) {
    fate->Keep();  // deleted with the rewrite
  }
}

// Deletes every row of the row's file after a refused or colliding create.
// A refused create's "create queued" mark goes in the same step, under the
// node's lock: a rescue that moves the item out of a folder the server lost
// looks at the mark under that lock and stores a create of its own, which
// must not go with the old rows. A rescue that came first found the mark
// set and left it to us: when the item is in another folder known to the
// server now, its create is stored again for that folder.
[[nodiscard]] ResultCode DropFileRows(PassState& pass, int32_t status) {
  const bool create = pass.row.cmd_type == CMD_CreateFile && status != VESK2_VERSION_COLLISION;
  if (!create || pass.node == nullptr) {
    return pass.queue->store.DeleteFileCommands(pass.head.fileuuid());
  }
  VeskCmdCreateFile sent;
  const bool parsed = ParseMessage(pass.row.cmd.data(), pass.row.cmd.size(), &sent) == kVeskOk;
  pass.node->Lock(kTag, __LINE__);
  const ResultCode deleted = pass.queue->store.DeleteFileCommands(pass.head.fileuuid());
  ClearSyncFlags(pass.inode, kSyncCreateQueued);
  std::optional<ParentState> now =
      ParentOf(pass.drive, pass.row.container_id, pass.inode->inode_number);
  if (deleted == kVeskOk && parsed && status == VESK2_ITEM_NOT_EXISTS && now && now->file_id != 0 &&
      static_cast<int64_t>(now->file_id) != sent.parentid() && !now->name.empty() &&
      pass.inode->file_id == 0) {
    SetSyncFlags(pass.inode, kSyncCreateQueued);
    if (QueueCreateFileCmd(pass.drive, pass.inode, now->name.data(),
                           static_cast<uint32_t>(now->name.size())) != kVeskOk) {
      ClearSyncFlags(pass.inode, kSyncCreateQueued);
    }
  }
  pass.node->Unlock();
  return deleted;
}

// A create accepted without a server id names no file: a server fault, and
// sent again it may well be answered the same. After a few tries its rows
// go as for a refused create (the next close queues it again), a tree
// refresh brings whatever the server made, and the rows behind it go on.
// False while the row is still to be tried again.
bool GiveUpIdLessCreate(PassState& pass, RowFate* fate) {
  CmdQueueState* queue = pass.queue;
  if (queue->id_less_row != pass.row.id) {
    queue->id_less_row = pass.row.id;
    queue->id_less_answers = 0;
  }
  if (++queue->id_less_answers < kIdLessAnswersAllowed) return false;
  queue->id_less_row = 0;
  queue->id_less_answers = 0;
  DebugOutput(kTag,
              "drive %d: command %d of inode %d, file %s, accepted %d times without a server id: "
              "given up",
              pass.drive, pass.row.cmd_type, pass.row.inode_no, pass.head.fileuuid().c_str(),
              kIdLessAnswersAllowed);
  const ResultCode deleted = DropFileRows(pass, VESK2_SUCCESS);
  LogIfFailed(deleted, "file rows delete");
  if (deleted == kVeskOk) fate->Keep();
  AskForTreeRefresh(pass, "a create accepted without a server id", VESK2_SUCCESS);
  return true;
}

// A create refused because its name is taken, of an item still on the
// drive: stored again, to wait for the deletes on their way or to go as a
// conflict copy. False when the item is gone and the refusal takes its
// usual course.
bool KeepCreateOfTakenName(PassState& pass, RowFate* fate) {
  if (pass.row.container_id != kMainContainer || pass.row.inode_no < 0) return false;
  VeskCmdCreateFile sent;
  std::u16string sent_name;
  if (ParseMessage(pass.row.cmd.data(), pass.row.cmd.size(), &sent) == kVeskOk) {
    sent_name = platform::Utf8ToUtf16(sent.filename());
  }
  const TakenNameStep step = OnCreateNameTaken(pass.drive, static_cast<uint32_t>(pass.row.inode_no),
                                               GuidOf(pass.inode->guid), sent_name);
  if (step == TakenNameStep::kGone) return false;
  // The item that holds the name must come to the drive too; no notice of
  // it may ever come (it was made while this client was down).
  if (step == TakenNameStep::kCopied) AskForTreeRefresh(pass, "a create whose name is taken", 0);
  StoreAgainBehind(pass, pass.row, step == TakenNameStep::kWait ? kTakenNameRetryMs : 0, fate);
  return true;
}

// Applies an answer (status not 7) to the create or diff create of the row.
// Returns false when the answer is to be taken as a network error.
bool ApplyCreateAnswer(PassState& pass, const std::string& reply_bytes, int32_t status,
                       RowFate* fate) {
  const bool diff = pass.row.cmd_type == CMD_CreateDiffFile;
  VeskRetCreateDiffFile reply;  // the create's answer has the same head and status
  if (ParseMessage(reply_bytes.data(), reply_bytes.size(), &reply) != kVeskOk) return false;
  const std::string uuid36 = UuidStr32To36(pass.head.fileuuid()).value_or("");
  if (status == VESK2_SUCCESS) {
    int64_t file_id = reply.cmdhead().fileid();
    if (file_id == 0) return GiveUpIdLessCreate(pass, fate);
    if (diff) {
      VeskCmdCreateDiffFile command;
      if (ParseMessage(pass.row.cmd.data(), pass.row.cmd.size(), &command) != kVeskOk) return true;
      LogIfFailed(
          LocalCreateDiffFile(pass.head.groupid(), uuid36, file_id, 0, 0, command.inodeno()),
          "recording a created diff file");
      return true;
    }
    VeskCmdCreateFile command;
    if (ParseMessage(pass.row.cmd.data(), pass.row.cmd.size(), &command) != kVeskOk) return true;
    ForgetTakenName(pass.drive, GuidOf(pass.inode->guid));
    // Before the item carries its id: a tree answer read meanwhile lacks it.
    NoteOwnCreateAnswered(pass.drive, static_cast<uint64_t>(file_id));
    LogIfFailed(LocalCreateFile(pass.head.groupid(), command.parentid(), uuid36, file_id,
                                command.inodeno(), command.parentinodeno()),
                "recording a created file");
    CompleteCreateRow(pass, file_id, fate);
    // An earlier create of this item may have been refused, and with it the
    // diff creates of a file's content, or the creates of what a folder holds.
    if (pass.row.container_id == kMainContainer && pass.row.inode_no >= 0) {
      const uint32_t created = static_cast<uint32_t>(pass.row.inode_no);
      if ((command.fsflags() & core::kAttributeDirectory) != 0) {
        LogIfFailed(QueueLostCreatesUnder(pass.drive, created), "creates lost with a folder's");
      } else {
        LogIfFailed(QueueLostDiffCreates(pass.drive, created),
                    "diff creates lost with a refused create");
      }
    }
    return true;
  }
  if (!diff && status == VESK2_ITEM_EXISTS && KeepCreateOfTakenName(pass, fate)) return true;
  if (!diff) ForgetTakenName(pass.drive, GuidOf(pass.inode->guid));
  if (diff && status == VESK2_VERSION_COLLISION) {
    std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
    if (hooks->process_collision) {
      hooks->process_collision(pass.drive, static_cast<uint32_t>(pass.row.inode_no),
                               reply.currmasterversionindb());
    }
  } else if (status != VESK2_VERSION_COLLISION) {
    Refused(pass, status);
  }
  // The row goes with the file's other rows: the pass must not delete it
  // a second time.
  const ResultCode deleted = DropFileRows(pass, status);
  LogIfFailed(deleted, "file rows delete");
  if (deleted == kVeskOk) fate->Keep();
  return true;
}

// Sends the row and reads the reply. False when nothing came that names the
// server's verdict: the row is then kept for a retry.
bool Send(PassState& pass, RowFate* fate, std::string* reply, int32_t* status)
    REQUIRES(pass.context->busy_lock) {
  fate->MarkSending();
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  // The round trip (up to the reply time-out) goes without the busy lock, so
  // that a pushed tree is merged meanwhile; the server order lock, held for
  // the whole pass, keeps a tree refresh's request from overtaking it. A
  // merge meanwhile finds the row still queued (marked as being sent) and
  // leaves its item as it is here; the answer is applied under the lock.
  ResultCode sent = kVeskError;
  if (hooks->send) {
    pass.context->busy_lock.unlock();
    try {
      sent = hooks->send(pass.row.cmd.data(), pass.row.cmd.size(), reply);
    } catch (...) {
      pass.context->busy_lock.lock();
      throw;
    }
    pass.context->busy_lock.lock();
  }
  const bool answered =
      sent == kVeskOk && ReadQueueReply(*reply, pass.row.cmd_type, status) == QueueReply::kAnswer;
  platform::DebugTrace(kTag, "drive %d: command %d of inode %lld, file %lld (%.8s): %s %d",
                       pass.drive, pass.row.cmd_type, static_cast<long long>(pass.row.inode_no),
                       static_cast<long long>(pass.head.fileid()), pass.head.fileuuid().c_str(),
                       answered ? "status" : "no answer, kept", answered ? *status : sent);
  if (answered) return true;
  KeepForRetry(pass, fate);
  return false;
}

// After the server's verdict on a rename of ours: a refused rename leaves the
// drive at a name the server does not have, and a rename notice that was not
// applied for ours (the node is marked) may have been newer than ours. Once
// the file's last rename is answered, a tree refresh brings the item in line
// with the server (it runs after this pass, once the row is gone).
void AfterRenameAnswer(PassState& pass, int32_t status) {
  const bool refused = status != VESK2_SUCCESS;
  const bool skipped =
      pass.node != nullptr && (pass.node->get()->state_flags.load() & kMcbRemoteRenameSkipped) != 0;
  if (refused && pass.node != nullptr) pass.node->get()->state_flags.fetch_or(kMcbPlaceRefused);
  if (!refused && !skipped) return;
  bool more = false;
  LogIfFailed(pass.queue->store.FindOtherQueuedCommand(pass.head.fileuuid(), CMD_RenameFile,
                                                       pass.row.id, &more),
              "queued rename lookup");
  if (more) return;  // the file's last rename asks
  if (skipped) {
    pass.node->get()->state_flags.fetch_and(static_cast<uint16_t>(~kMcbRemoteRenameSkipped));
  }
  AskForTreeRefresh(pass, "a rename", status);
}

// Whether main-container inode `inode_no` still stands in the tree as the
// file of `guid`.
bool InodeHoldsFile(int32_t drive, int32_t inode_no, const Guid& guid) {
  std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
  if (inode_no < 0 || tree_lock == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  Mcb* node = McbOfInode(drive, kMainContainer, static_cast<uint32_t>(inode_no));
  return node != nullptr && !node->detached() && SameGuid(node->record, guid);
}

// The item of the main tree that carries the file's identity, and its
// server id.
struct Holder {
  uint32_t inode = core::kNoInode;
  uint64_t file_id = 0;
};
std::optional<Holder> HolderOf(int32_t drive, const Guid& guid) {
  std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
  if (tree_lock == nullptr) return std::nullopt;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  Mcb* node = FindMcbByFileUuid(drive, kMainContainer, guid);
  if (node == nullptr || node->record == nullptr) return std::nullopt;
  return Holder{node->inode_number, node->record->file_id};
}

// The create an earlier run may have sent just before it ended, of a file
// that left the drive since with no other item taking its identity: the
// server may hold the item with the answer lost, and nothing else would
// ever name it. Sent again, it is answered with that item (or makes it
// now), and the answer, finding no file of its identity, deletes it there,
// as for an answer that comes after its file was deleted.
void SendCreateOfGoneFile(PassState& pass, RowFate* fate) REQUIRES(pass.context->busy_lock) {
  DebugOutput(kTag, "drive %d: the create of gone inode %d may have reached the server: sent again",
              pass.drive, pass.row.inode_no);
  std::string reply_bytes;
  int32_t status = VESK2_NET_ERROR;
  if (!Send(pass, fate, &reply_bytes, &status) || status != VESK2_SUCCESS) return;
  VeskRetCreateFile reply;
  VeskCmdCreateFile command;
  if (ParseMessage(reply_bytes.data(), reply_bytes.size(), &reply) != kVeskOk ||
      reply.cmdhead().fileid() == 0 ||
      ParseMessage(pass.row.cmd.data(), pass.row.cmd.size(), &command) != kVeskOk) {
    return;
  }
  LogIfFailed(LocalCreateFile(pass.head.groupid(), command.parentid(),
                              UuidStr32To36(pass.head.fileuuid()).value_or(""),
                              reply.cmdhead().fileid(), command.inodeno(), command.parentinodeno()),
              "the answer to the create of a gone file");
}

enum class GoneCreate { kDrop, kSentAgain, kGoesFor };

// A create whose own inode no longer stands as its file. An item that took
// the file's identity over (a save that renamed a temporary file over it)
// and is not on the server is what the create is for now (*inode); one on
// the server, or a create of its own, makes the row needless. With no item
// of its identity, the create left at the head by an ended run goes again
// (see SendCreateOfGoneFile); any other is dropped: the server never had it.
GoneCreate OnCreateOfGoneFile(PassState& pass, const Guid& guid, int32_t* inode, RowFate* fate)
    REQUIRES(pass.context->busy_lock) {
  const std::optional<Holder> holder = HolderOf(pass.drive, guid);
  if (!holder) {
    if (pass.row.id != pass.queue->create_maybe_sent) return GoneCreate::kDrop;
    SendCreateOfGoneFile(pass, fate);
    return GoneCreate::kSentAgain;
  }
  bool own_create = false;
  LogIfFailed(pass.queue->store.FindOtherQueuedCommand(pass.head.fileuuid(), CMD_CreateFile,
                                                       pass.row.id, &own_create),
              "queued create lookup");
  platform::DebugTrace(kTag, "drive %d: inode %u took the identity of inode %d (file %llu)%s",
                       pass.drive, holder->inode, pass.row.inode_no,
                       static_cast<unsigned long long>(holder->file_id),
                       holder->file_id == 0 && !own_create ? ": the create goes for it" : "");
  if (holder->file_id != 0 || own_create) return GoneCreate::kDrop;
  *inode = static_cast<int32_t>(holder->inode);
  return GoneCreate::kGoesFor;
}

// Steps after the due test for a command of a file (not a delete): match the
// row against its inode, refresh it, send it and apply the answer.
void SendFileCommand(PassState& pass, RowFate* fate) REQUIRES(pass.context->busy_lock) {
  const int32_t code = pass.row.cmd_type;
  const int32_t container = pass.row.container_id;
  Guid file{};
  if (code == CMD_CreateFile && container == kMainContainer &&
      UuidFromStr(pass.head.fileuuid(), &file) &&
      !InodeHoldsFile(pass.drive, pass.row.inode_no, file) &&
      OnCreateOfGoneFile(pass, file, &pass.row.inode_no, fate) != GoneCreate::kGoesFor) {
    return;  // dropped, or sent again
  }
  if (pass.row.inode_no < 0) return;  // dropped: no inode to match
  const uint32_t inode_no = static_cast<uint32_t>(pass.row.inode_no);
  LoadedCoreInode inode(pass.drive, container, inode_no);
  if (inode.get() == nullptr) return;  // dropped: the inode is gone
  HeldNode node(pass.drive, container, [&] { return McbOfInode(pass.drive, container, inode_no); });
  node.Lock(kTag, __LINE__);
  pass.inode = inode.get();
  pass.node = node.get() != nullptr ? &node : nullptr;

  Guid guid{};
  if (!UuidFromStr(pass.head.fileuuid(), &guid) || !SameGuid(inode.get()->guid, guid)) {
    return;  // dropped: the number belongs to another file now
  }
  const bool create = code == CMD_CreateFile || code == CMD_CreateDiffFile;
  if (create && inode.get()->file_id != 0) {
    // Sent before and accepted (a crash came between the answer and the
    // row's delete): a second send would make a second file.
    DebugOutput(kTag, "drive %d: inode %u is on the server already", pass.drive, inode_no);
    return;
  }
  if (inode.get()->file_id == 0 && !create) {
    // A rename or flag change of a file the server does not know yet waits
    // behind the file's create, or goes with it.
    node.Unlock();
    if (CreateWaits(pass.drive, guid)) return StoreAgainBehind(pass, pass.row, 0, fate);
    // No create to wait for, yet the item is marked as having one queued:
    // it was dropped while it waited for a folder whose own create the
    // server refused. That folder's next accepted create brings only what
    // is still inside it, and this item has moved since; it is created from
    // where it is now (the create takes the name of now, so this row goes).
    const bool lost = container == kMainContainer &&
                      (LoadSyncFlags(inode.get()) & (kSyncNotOnServer | kSyncCreateQueued)) ==
                          (kSyncNotOnServer | kSyncCreateQueued);
    platform::DebugTrace(kTag, "drive %d: command %d of inode %u dropped: no server id or create%s",
                         pass.drive, code, inode_no, lost ? "; the create is queued again" : "");
    if (lost) {
      LogIfFailed(QueueLostCreatesFrom(pass.drive, inode_no), "create lost before a move");
    }
    return;
  }
  ResultCode refresh =
      RefreshQueuedCommand(pass.drive, container, *inode.get(), code, &pass.row.cmd);
  node.Unlock();
  if (refresh == kVeskPending) return StoreAgainBehind(pass, pass.row, kWaitBehindCreateMs, fate);
  if (refresh != kVeskOk) {
    platform::DebugTrace(kTag, "drive %d: command %d of inode %u dropped (0x%x)", pass.drive, code,
                         inode_no, static_cast<unsigned>(refresh));
    return;
  }

  std::string reply;
  int32_t status = VESK2_NET_ERROR;
  if (!Send(pass, fate, &reply, &status)) return;
  if (create && !ApplyCreateAnswer(pass, reply, status, fate)) KeepForRetry(pass, fate);
  if (code == CMD_RenameFile) {
    if (status == VESK2_ITEM_EXISTS && RenameWaitsForDeletes(pass.drive, guid)) {
      return StoreAgainBehind(pass, pass.row, kTakenNameRetryMs, fate);
    }
    ForgetTakenName(pass.drive, guid);
    AfterRenameAnswer(pass, status);
  }
}

// Sends a delete: it needs no inode (the file is gone), only a server id.
void SendDelete(PassState& pass, RowFate* fate) REQUIRES(pass.context->busy_lock) {
  if (pass.head.fileid() == 0) {
    DebugOutput(kTag, "drive %d: a delete without server id is not sent", pass.drive);
    return;  // dropped
  }
  std::string reply;
  int32_t status = VESK2_NET_ERROR;
  Send(pass, fate, &reply, &status);
}

void RunPass(PassState& pass) REQUIRES(pass.context->busy_lock) {
  DriveContext* context = pass.context;
  CmdQueueState* queue = pass.queue;
  CmdQueueStore& store = queue->store;
  const int32_t drive = pass.drive;
  ResultCode fetched = store.FetchOldestCommand(&pass.row);
  if (fetched == kVeskItemNotExisted) return;
  if (fetched == kVeskBlockInvalid) return DropRow(store, pass.row.id, drive, "damaged");
  if (fetched != kVeskOk) return RetryLater(pass, kQueueRetryMs);

  VeskCmdCommon common;
  if (ParseMessage(pass.row.cmd.data(), pass.row.cmd.size(), &common) != kVeskOk ||
      !common.has_cmdhead() || !common.cmdhead().has_cmdtype()) {
    return DropRow(store, pass.row.id, drive, "the command does not parse");
  }
  pass.head = common.cmdhead();
  if (!IsStoredCode(pass.row.cmd_type) || pass.head.cmdtype() != pass.row.cmd_type) {
    return DropRow(store, pass.row.id, drive, "not a stored command");
  }
  const uint32_t group = context->GroupID.load(std::memory_order_acquire);
  if (group == 0) return RetryLater(pass, kQueueBusyRetryMs);  // mount not finished
  if (static_cast<uint32_t>(pass.head.groupid()) != group) {
    return DropRow(store, pass.row.id, drive, "another group");
  }

  // Due test. A clock set back gives a negative age: due at once, never a
  // wait as long as the step back.
  const int64_t age_ms =
      static_cast<int64_t>(platform::GetClock().FileTimeNow() - pass.row.time_stamp) /
      static_cast<int64_t>(kFileTimePerMs);
  if (age_ms >= 0 && age_ms < static_cast<int64_t>(pass.row.delay_ms)) {
    return RetryLater(pass, static_cast<uint32_t>(pass.row.delay_ms - age_ms));
  }

  RowFate fate(store, pass.row.id);
  fate.Drop();  // from here on, unless a step keeps it
  if (pass.row.cmd_type == CMD_DeleteFile) {
    SendDelete(pass, &fate);
  } else {
    SendFileCommand(pass, &fate);
  }
}

// Runs the pass under the volume's locks, each only tried: a volume busy
// with a tree refresh or a merge is tried again later. False when the pass
// asks for a sleep before the next (none taken: kQueueBusyRetryMs).
bool RunLockedPass(PassState& pass) {
  if (!pass.context->server_order_lock.try_lock()) return false;
  RecursiveMutexLock order(pass.context->server_order_lock, std::adopt_lock);
  if (!pass.context->busy_lock.try_lock()) return false;
  RecursiveMutexLock busy(pass.context->busy_lock, std::adopt_lock);
  try {
    RunPass(pass);
  } catch (const std::exception& e) {
    DebugOutput(kTag, "drive %d: the pass ended early: %s", pass.drive, e.what());
  } catch (...) {
    DebugOutput(kTag, "drive %d: the pass ended early", pass.drive);
  }
  return !pass.retry_ms.has_value();
}

}  // namespace

[[nodiscard]] ResultCode RefreshQueuedCommand(int32_t drive, int32_t container,
                                              const InodeRecord& inode, int32_t cmd_code,
                                              std::vector<uint8_t>* cmd) {
  return platform::GuardedCall(kVeskError, [&] {
    switch (cmd_code) {
      case CMD_CreateFile:
        return RefreshCreate(drive, container, inode, cmd);
      case CMD_RenameFile:
        return RefreshRename(drive, container, inode, cmd);
      case CMD_CreateDiffFile:
        return RefreshDiffCreate(drive, inode, cmd);
      default:
        return kVeskOk;
    }
  });
}

void QueueProcessorPass(DriveContext* context) {
  CmdQueueState* queue = context->cmd_queue;
  if (queue == nullptr) return;
  PassState pass{context, queue, context->fs_params.drive_slot, QueuedCommand(), VeskCmdHead()};
  if (RunLockedPass(pass)) return;
  SleepThenWake(queue, pass.retry_ms.value_or(kQueueBusyRetryMs));
}

void QueueProcessor(DriveContext* context) {
  CmdQueueState* queue = context->cmd_queue;
  for (;;) {
    queue->queue_semaphore.Acquire();
    if (QueueStopping(*queue)) return;
    QueueProcessorPass(context);
  }
}

}  // namespace vesk::client
