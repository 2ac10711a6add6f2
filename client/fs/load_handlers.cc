// The superblock and inode requests: LOAD_SUPER, SAVE_SUPER, LOAD_INODE,
// UNLOAD_INODE (the driver's close, where a new file's create command and a
// modified file's diff work begin) and FREE_INODE.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "client/common/flag_word.h"
#include "client/common/guid_text.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/common/written_file.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/own_server_lock.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "fsd";

// Close kind and second close word of the one close that does the close work.
constexpr uint32_t kCloseKindLast = 1;

uint32_t ClientBlockSize() {
  const ClientState* state = GetClientState();
  return state != nullptr && state->block_size > 0 ? static_cast<uint32_t>(state->block_size)
                                                   : static_cast<uint32_t>(kClientBlockSize);
}

// A file made here and never announced gets its create command, once: the
// flags are set under the node's spin lock, so a second close finds them.
void QueueCreateOfNewFile(const FsHooks& hooks, int32_t drive, core::InodeRecord* record,
                          Mcb* node) {
  bool create = false;
  {
    NodeSpinLock lock(node, "kuUnloadInode");
    if (record->file_id == 0 && (LoadSyncFlags(record) & kSyncCreateQueued) == 0) {
      SetSyncFlags(record, kSyncNotOnServer | kSyncCreateQueued);
      create = true;
    }
  }
  if (!create) return;
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    name = node->name;
  }
  if (QueueCreateFileCmd(hooks, drive, record, name.data(), static_cast<uint32_t>(name.size())) ==
      kVeskOk) {
    return;
  }
  // Not queued: the next close tries again.
  platform::DebugOutput(kTag, "create command of inode %u not queued", record->inode_number);
  NodeSpinLock lock(node, "kuUnloadInode");
  ClearSyncFlags(record, kSyncNotOnServer | kSyncCreateQueued);
}

// A file modified since its last diff: a new version, and the diff work
// unless some is pending already. kFlagDataToSend is tested and cleared in
// one step.
void StartDiffOfModifiedFile(const FsdCall& call, core::InodeRecord* record, Mcb* node) {
  {
    NodeSpinLock lock(node, "kuUnloadInode");
    if (!MarkWrittenFileClosed(record)) return;
  }
  uint32_t idle = 0;
  if (!node->diff_pending.compare_exchange_strong(idle, 1)) return;
  const Guid guid = GuidOf(record->guid);
  if (PostUpdateDiff(call.hooks, call.drive, record->inode_number, guid) == kVeskOk) return;
  // Not posted: keep the change marked so that the next close posts it.
  node->diff_pending.store(0);
  NodeSpinLock lock(node, "kuUnloadInode");
  SetFlagWordBits(record, kFlagDataToSend);
}

void CloseWork(const FsdCall& call, core::InodeRecord* record) {
  HeldNode held(call.drive, record->inode_number);
  Mcb* node = held.get();
  if (node == nullptr) return;
  // A file the server is never to hear of has no work at its close. It may
  // still have taken a use of the server lock before it became one (hidden
  // after a delete while open, moved into another tool's cache folder):
  // that use is given back all the same, with no release to send, as the
  // server item is gone or going.
  const bool never_sent = (LoadSyncFlags(record) & kSyncNeverSent) == kSyncNeverSent;
  if (!never_sent) {
    QueueCreateOfNewFile(call.hooks, call.drive, record, node);
    StartDiffOfModifiedFile(call, record, node);
    if ((LoadFlagWord(record) & kFlagClosedAfterChange) != 0) node->close_counter.fetch_add(1);
  }
  ReleaseOwnServerLock(call, record, node, !never_sent);
}

}  // namespace

ResultCode kuLoadSuper(FsdCall& call) {
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(call.drive, kMainContainer, &super) != kVeskOk || super == nullptr) {
    return kVeskError;
  }
  const FsdReplyView& out = call.reply;
  out.Put<uint32_t>(24, super->file_block_count);
  out.Put<uint32_t>(28, core::LoadFreeFileBlocks(super));
  out.Put<uint32_t>(32, super->file_block_size);
  out.Put<uint32_t>(36, super->signature);
  out.PutBytes(40, super->volume_identity, sizeof super->volume_identity);
  out.PutBytes(56, super->volume_label, sizeof super->volume_label);
  out.Put<uint32_t>(124, super->serial);
  call.status = kNtSuccess;
  return kVeskOk;
}

ResultCode kuSaveSuper(FsdCall& call) {
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(call.drive, kMainContainer, &super) != kVeskOk || super == nullptr) {
    return kVeskError;
  }
  char16_t label[32];
  call.request.Copy(56, label, sizeof label);
  label[31] = u'\0';  // at most 31 characters and the NUL
  // The superblock is mapped: the file carries the change.
  std::memcpy(super->volume_label, label, sizeof label);
  call.status = kNtSuccess;
  return kVeskOk;
}

ResultCode kuLoadInode(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(24);
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  const core::InodeRecord* r = loaded.RecordOrBadInput();
  const FsdReplyView& out = call.reply;
  {
    // The sync engine changes a file's size under the tree lock when it
    // puts a received copy in place.
    std::lock_guard<std::recursive_mutex> tree(*TreeLock(call.drive, kMainContainer));
    out.Put<uint8_t>(24, r->attributes);
    out.Put<uint32_t>(28, r->server_flags);
    out.Put<uint32_t>(32, inode);
    out.Put<uint64_t>(40, r->access_time);
    out.Put<uint64_t>(48, r->write_time);
    out.Put<uint64_t>(56, r->write_time);
    out.Put<uint64_t>(64, r->creation_time);
    out.Put<uint64_t>(72, r->size);
    out.Put<int64_t>(80, static_cast<int64_t>(r->address_count) * ClientBlockSize());
  }
  // The driver's open keeps the load until its close (UNLOAD_INODE).
  loaded.Keep();
  call.status = kNtSuccess;
  return kVeskOk;
}

ResultCode kuUnloadInode(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(24);
  const uint32_t close_kind = call.request.Get<uint32_t>(28);
  const uint32_t second_word = call.request.Get<uint32_t>(32);
  if (close_kind == kCloseKindLast && second_word == 0) {
    FsdInodeLoad loaded(call.drive, kMainContainer, inode);
    CloseWork(call, loaded.RecordOrBadInput());
  }
  // Gives back the load of the driver's open.
  if (veskUnloadInode(call.drive, kMainContainer, inode) != kVeskOk) throw FsdBadInput{};
  call.status = kNtSuccess;
  return kVeskOk;
}

ResultCode kuFreeInode(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(28);
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  core::InodeRecord* record = loaded.RecordOrBadInput();
  // Only an inode that a delete left unnamed (allocated, in no folder, its
  // links gone; a folder keeps the one of "." ): a number the driver got
  // wrong, one already free, or one reused for a new file stays as it is.
  const int16_t links = record->link_count;
  const bool unnamed = core::LoadInodeState(record) == core::kInodeCreated &&
                       (IsDirectoryRecord(record) ? links <= 1 : links == 0);
  if (!unnamed || inode == core::kRootInode) return kVeskDeny;
  {
    HeldNode held(call.drive, inode);
    if (held.get() != nullptr && !held.get()->detached()) return kVeskDeny;
  }
  const uint32_t address_count = record->address_count;  // packed: copied, never bound
  const int32_t blocks = static_cast<int32_t>(std::min<uint32_t>(address_count, INT32_MAX));
  if (veskTruncateInode(call.drive, kMainContainer, inode, blocks) != kVeskOk) return kVeskError;
  loaded.Release();
  {
    HeldNode held(call.drive, inode);
    if (held.get() != nullptr) RemoveMcb(call.drive, kMainContainer, held.get());
  }
  if (veskDeleteInode(call.drive, kMainContainer, inode) != kVeskOk) return kVeskError;
  call.status = kNtSuccess;
  return kVeskOk;
}

}  // namespace vesk::client
