#include "client/sync/diff/conflict_copy.h"

#include <cstring>
#include <string>

#include "client/channel/shell_notices.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_build.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_lists.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/copy_names.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

using core::InodeRecord;

// What the new entry takes over from the file.
struct ServerIdentity {
  uint64_t file_id = 0;
  Guid guid{};
  uint32_t server_flags = 0;
  uint32_t key_word = 0;
  uint32_t parent = 0;
  std::u16string name;
};

// Gives the file a new identity with its own content and queues it to the
// server as a new file named `name`. The caller holds the file's node lock.
void TakeNewIdentity(int32_t drive, InodeRecord* file, const Guid& fresh,
                     std::u16string_view name) {
  std::memcpy(file->guid, &fresh, sizeof(file->guid));
  file->file_id = 0;
  // The content the diff inodes held comes back into the file; they no
  // longer match its GUID and the next rescan of the Diff folder drops them.
  LogIfFailed(veskMoveDiffInodeToMasterInode(static_cast<uint32_t>(drive), file->inode_number),
              "moving diff inodes back into a file of its own");
  ResetDiffChain(drive, file);
  // The create announces a file with no content yet (version 0), as for any
  // new file; its first diff is version 1. The server stores the create's
  // version and gives a diff at least one more: a create of version 1 would
  // leave the server a version ahead of the file, and the next tree refresh
  // would fetch the file's own upload back over it as a newer version.
  file->version = file->base_version = 0;
  SetSyncFlags(file, kSyncNotOnServer | kSyncCreateQueued);
  ClearSyncFlags(file, kSyncLocalOnly);
  LogIfFailed(QueueCreateFileCmd(drive, file, name.data(), static_cast<uint32_t>(name.size())),
              "queueing the create of a file of its own");
  file->version = file->base_version = 1;
  LogIfFailed(BuildFileDiff(drive, file), "diff of a file of its own");
}

// Gives the file its conflict-copy name and a new identity with its own
// content, and queues it to the server as a new file. The caller holds the
// file's node lock. False when the rename failed (nothing else changed).
bool BecomeConflictCopy(int32_t drive, InodeRecord* file, const ServerIdentity& old) {
  const std::u16string copy_name =
      ConflictCopyName(old.name, CopyStampOf(platform::GetClock().FileTimeNow()));
  Guid fresh{};
  if (VeskCreateGuid(&fresh) != kVeskOk) return false;
  if (InternalRenameInode(drive, kMainContainer, file->inode_number, old.parent, old.parent,
                          copy_name) != kVeskOk) {
    return false;
  }
  TakeNewIdentity(drive, file, fresh, copy_name);
  return true;
}

// The entry with the former name and the server's identity. Its node, held
// by `hold`; none when it could not be made.
Mcb* RecreateServerEntry(int32_t drive, const ServerIdentity& old, int32_t server_version) {
  LoadedCoreInode parent(drive, kMainContainer, old.parent);
  if (parent.get() == nullptr) return nullptr;
  HeldNode parent_node(drive, kMainContainer,
                       [&] { return McbOfInode(drive, kMainContainer, old.parent); });
  parent_node.Lock("_VeskProcCollision", __LINE__);
  NewInodeFields f;
  f.creation_time = f.access_time = platform::GetClock().FileTimeNow();
  f.guid = old.guid;
  f.file_id = old.file_id;
  f.server_flag_bits = old.server_flags;
  f.sync_flag_bits = kSyncNoDiffInode;
  f.key_word = old.key_word;
  f.version = f.base_version = static_cast<uint32_t>(server_version);
  return InternalCreateInode(drive, kMainContainer, parent.get(), old.name, f);
}

[[nodiscard]] ResultCode Collide(int32_t drive, uint32_t diff_inode, int32_t server_version) {
  ServerIdentity old;
  {
    LoadedCoreInode diff(drive, kDiffContainer, diff_inode);
    if (diff.get() == nullptr) return kVeskError;
    LoadedCoreInode file(drive, kMainContainer, diff.get()->master_inode);
    if (file.get() == nullptr || !DiffBelongsTo(*diff.get(), *file.get())) return kVeskError;
    HeldNode node(drive, kMainContainer,
                  [&] { return McbOfInode(drive, kMainContainer, file.get()->inode_number); });
    if (node.get() == nullptr) return kVeskError;
    node.Lock("_VeskProcCollision", __LINE__);
    InodeRecord* m = file.get();
    old.file_id = m->file_id;
    std::memcpy(&old.guid, m->guid, sizeof(old.guid));
    old.server_flags = m->server_flags;
    old.key_word = m->key_word;
    old.parent = m->parent_inode;
    old.name = node.get()->name;
    if (!BecomeConflictCopy(drive, m, old)) return kVeskError;
  }
  Mcb* entry = RecreateServerEntry(drive, old, server_version);
  if (entry == nullptr) return kVeskError;
  uint32_t entry_inode = entry->inode_number;
  LogIfFailed(GetFileDiffs(drive, static_cast<int64_t>(old.file_id), old.guid, 0, 2, entry_inode),
              "fetching the diffs of a conflict copy's server entry");
  std::u16string path;
  {
    HeldNode node(drive, kMainContainer,
                  [&] { return McbOfInode(drive, kMainContainer, entry_inode); });
    std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
    if (node.get() == nullptr || lock == nullptr) return kVeskOk;
    std::lock_guard<std::recursive_mutex> guard(*lock);
    if (GetMcbPath(drive, kMainContainer, core::kRootInode, node.get(), &path) != kVeskOk) {
      return kVeskOk;
    }
  }
  NotifyShellChange(path, platform::kShcneCreate, u"");
  return kVeskOk;
}

}  // namespace

[[nodiscard]] ResultCode ProcessCollision(int32_t drive, uint32_t diff_inode,
                                          int32_t server_version) {
  return platform::GuardedCall<ResultCode>(
      kVeskError, [&] { return Collide(drive, diff_inode, server_version); });
}

bool HasUnsentContent(int32_t drive, const InodeRecord& file) {
  if ((file.attributes & core::kAttributeDirectory) != 0 || file.file_id == 0) return false;
  const uint32_t inode = file.inode_number;
  if ((LoadFlagWord(&file) & kFlagDataToSend) != 0 ||
      (LoadSyncFlags(&file) & kSyncDiffWanted) != 0) {
    platform::DebugTrace("client", "drive %d: inode %u v%u: written since its last diff", drive,
                         inode, static_cast<uint32_t>(file.version));
    return true;
  }
  uint32_t link = file.version_chain;
  for (int walked = 0; !IsEndOfChain(link) && walked < kMaxChainLength; ++walked) {
    LoadedCoreInode diff(drive, kDiffContainer, link);
    if (diff.get() == nullptr || !DiffBelongsTo(*diff.get(), file)) return false;
    if ((LoadFlagWord(diff.get()) & kFlagDataToSend) != 0) {
      platform::DebugTrace("client", "drive %d: inode %u: diff inode %u (kind %u, v%u) to upload",
                           drive, inode, link, static_cast<uint32_t>(diff.get()->diff_type),
                           static_cast<uint32_t>(diff.get()->version));
      return true;
    }
    link = diff.get()->next_diff;
  }
  return false;
}

namespace {

// A fresh GUID for the locked node's file, under its present name.
ResultCode GiveFreshIdentity(int32_t drive, HeldNode& node) {
  Guid fresh{};
  if (VeskCreateGuid(&fresh) != kVeskOk) return kVeskError;
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    name = node.get()->name;
  }
  TakeNewIdentity(drive, node.get()->record, fresh, name);
  return kVeskOk;
}

}  // namespace

ResultCode KeepAsNewFile(int32_t drive, uint32_t inode, bool* kept) {
  *kept = false;
  return platform::GuardedCall<ResultCode>(kVeskError, [&] {
    HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); });
    if (node.get() == nullptr || node.get()->detached()) return kVeskError;
    node.Lock("KeepAsNewFile", __LINE__);
    InodeRecord* file = node.get()->record;
    if (file == nullptr) return kVeskError;
    if (!HasUnsentContent(drive, *file)) return kVeskOk;
    if (GiveFreshIdentity(drive, node) != kVeskOk) return kVeskError;
    *kept = true;
    return kVeskOk;
  });
}

ResultCode RenewIdentity(int32_t drive, uint32_t inode, const uint8_t (&guid)[16]) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&] {
    HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); });
    if (node.get() == nullptr || node.get()->detached()) return kVeskOk;
    node.Lock("RenewIdentity", __LINE__);
    InodeRecord* file = node.get()->record;
    if (file == nullptr || std::memcmp(file->guid, guid, sizeof(file->guid)) != 0) return kVeskOk;
    return GiveFreshIdentity(drive, node);
  });
}

}  // namespace vesk::client
