// The name requests: FIND_ENTRY, CREATE_INODE, IS_DIR_EMPTY,
// SET_INODE_TIME, SET_INODE_MODE and GET_DIR_ENTRY.
#include <cstdlib>
#include <memory>
#include <string>

#include "client/common/flag_word.h"
#include "client/common/result_log.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/access_rules.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/identity_transfer.h"
#include "client/fs/request_names.h"
#include "client/volume/app_rules.h"
#include "client/volume/drive_index.h"
#include "client/volume/entry_name.h"
#include "client/volume/mcb_dir_entry.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/case_fold.h"
#include "platform/clock.h"

namespace vesk::client {
namespace {

constexpr uint32_t kMissingInode = 0xFFFFFFFF;
constexpr uint32_t kTypeDirectory = 2;

// An entry copy from the tree, given back with free().
struct FreeEntry {
  void operator()(core::DirEntryHeader* copy) const { std::free(copy); }
};
using EntryCopy = std::unique_ptr<core::DirEntryHeader, FreeEntry>;

// Names no item may take here: the recycle bins' names and whatever the
// namespace refuses (':' included, so no named streams).
bool IsRefusedNewName(std::u16string_view name) {
  return !IsValidEntryName(name) || platform::NamesEqualIgnoringCase(name, u"recycled") ||
         platform::NamesEqualIgnoringCase(name, u"$recycle.bin");
}

// The directory bit follows the inode's kind, never the request: a file
// with the bit (or a directory without it) would have its chain walked as
// the other kind.
uint8_t WithKindBit(uint8_t attributes, bool directory) {
  return directory ? static_cast<uint8_t>(attributes | core::kAttributeDirectory)
                   : static_cast<uint8_t>(attributes & ~core::kAttributeDirectory);
}

bool IsHiddenEntry(const core::InodeRecord* r) {
  return (r->server_flags & (kServerHiddenA | kServerHiddenB)) != 0 ||
         (LoadSyncFlags(r) & kSyncMarkedForDeletion) != 0;
}

// Frees the chain of a half-made inode, then the inode.
void DiscardNewInode(int32_t drive, uint32_t inode, core::InodeRecord* record) {
  const uint32_t addresses = record != nullptr ? static_cast<uint32_t>(record->address_count) : 0;
  if (addresses != 0)
    LogIfFailed(veskTruncateInode(drive, kMainContainer, inode, static_cast<int32_t>(addresses)),
                "veskTruncateInode");
  LogIfFailed(veskDeleteInode(drive, kMainContainer, inode), "veskDeleteInode");
}

// Sync flags of a new inode from its maker and its parent.
void SetNewInodeSyncFlags(const FsdCall& call, core::InodeRecord* r,
                          const core::InodeRecord* parent, bool directory,
                          std::u16string_view name) {
  const uint32_t process = call.request.Get<uint32_t>(24);
  if (!directory && IsTempFileOfProgram(IdentifyCaller(process), name)) {
    SetSyncFlags(r, kSyncTemporaryFile);
  }
  if ((parent->server_flags & kServerLocalOnlyChildren) != 0) SetSyncFlags(r, kSyncNeverSent);
  SetSyncFlags(r, LoadSyncFlags(parent) & (kSyncNotOnServer | kSyncLocalOnly | kSyncTemporary));
  // Set before the node enters the tree: a tree merge that meets the new
  // item must see that it is not on the server yet, or it would take it
  // for an item the server lost.
  SetSyncFlags(r, kSyncNotOnServer);
}

// Sync flags once the item is in the tree.
void MarkNewInodeSync(int32_t drive, core::InodeRecord* r, std::u16string_view name) {
  if (platform::NamesEqualIgnoringCase(name, u"desktop.ini")) {
    SetSyncFlags(r, kSyncNeverSent);
    return;
  }
  if ((LoadSyncFlags(r) & kSyncLocalOnly) == 0 && IsUnderCacheFolder(drive, r->inode_number)) {
    SetSyncFlags(r, kSyncNeverSent);
  }
  SetSyncFlags(r, kSyncNotOnServer);
  if ((LoadSyncFlags(r) & kSyncTemporary) == 0) SetSyncFlags(r, kSyncDataComplete);
}

// Steps after the parent is locked. The new inode is deleted again on every
// failure after it was made.
uint32_t CreateUnderLockedParent(FsdCall& call, core::InodeRecord* parent, Mcb* parent_node,
                                 uint64_t now, uint32_t* made_inode) {
  const uint32_t type = call.request.Get<uint32_t>(32);
  const uint8_t attributes = call.request.Get<uint8_t>(36);
  const uint32_t name_bytes = call.request.Get<uint32_t>(40);
  // Full rights on a parent: the only class that takes new entries.
  if (GetInodeAccessClass(call.drive, parent_node) != kAccessClassFull) return kNtAccessDenied;
  if (name_bytes > kMaxRequestNameBytes) return kNtAccessDenied;
  std::u16string name;
  if (!ReadRequestName(call.request, 44, name_bytes, &name) || IsRefusedNewName(name)) {
    return kNtAccessDenied;
  }
  // Any child of that name, hidden ones included: under the parent's spin
  // lock, so two racing creates cannot both pass.
  if (FindChildMcbByName(call.drive, kMainContainer, parent_node, name) != nullptr) {
    return kNtNameCollision;
  }
  const bool directory = type == kTypeDirectory;
  const uint32_t parent_inode = parent->inode_number;
  const uint32_t inode = veskCreateInode(call.drive, kMainContainer, directory ? 1 : 0);
  if (inode == core::kNoInode) return kNtDiskFull;
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  core::InodeRecord* r = loaded.record();
  if (r == nullptr) {
    LogIfFailed(veskDeleteInode(call.drive, kMainContainer, inode), "veskDeleteInode");
    return kNtUnsuccessful;
  }
  r->inode_number = inode;
  r->link_count = 0;
  r->attributes = WithKindBit(attributes, directory);
  r->creation_time = now;
  r->access_time = now;
  r->write_time = now;
  r->parent_file_id = parent->file_id;
  r->parent_inode = parent_inode;
  SetNewInodeSyncFlags(call, r, parent, directory, name);

  bool made = AddMainDirEntry(call.drive, parent_inode, inode, directory, name) == kVeskOk;
  bool entry_added = made;
  if (made) {
    core::StoreInodeState(r, core::kInodeInUse);
    if (directory) {
      made = AddMainDirEntry(call.drive, inode, inode, true, u".") == kVeskOk &&
             AddMainDirEntry(call.drive, inode, parent_inode, true, u"..") == kVeskOk;
    } else {
      r->link_count = 1;
    }
  }
  if (made) made = CreateMcbForInode(call.drive, kMainContainer, r, inode, name) != nullptr;
  if (!made) {
    if (entry_added)
      LogIfFailed(veskDeleteDiretoryEntry(call.drive, kMainContainer, parent_inode, &inode),
                  "veskDeleteDiretoryEntry");
    core::StoreInodeState(r, core::kInodeCreated);
    loaded.Release();
    DiscardNewInode(call.drive, inode, r);
    return kNtUnsuccessful;
  }
  call.reply.Put<uint32_t>(24, inode);
  MarkNewInodeSync(call.drive, r, name);
  *made_inode = inode;
  return kNtSuccess;
}

// A file made where a file has just left (deleted, or renamed away within
// rename detection's window) is that file saved anew: it takes the file's
// identity, and its close sends its content as the next version. Under the
// new file's spin lock alone: its folder's was given back.
void TakeIdentityOfReplacedFile(const FsdCall& call, uint32_t inode) {
  FsdInodeLoad a(call.drive, kMainContainer, inode);
  HeldNode a_node(call.drive, inode);
  if (!a.ok() || a_node.get() == nullptr || IsDirectoryRecord(a.record())) return;
  IdentityFollowUp follow;
  {
    NodeSpinLock lock(a_node.get(), "kuCreateInode");
    core::InodeRecord* r = a.record();
    if ((LoadSyncFlags(r) & (kSyncLocalOnly | kSyncTemporary)) != 0 || r->file_id != 0) return;
    std::u16string path, name;
    {
      std::lock_guard<std::recursive_mutex> guard(*TreeLock(call.drive, kMainContainer));
      if (a_node.get()->detached()) return;
      name = a_node.get()->name;
      if (GetMcbPath(call.drive, kMainContainer, core::kRootInode, a_node.get(), &path) !=
          kVeskOk) {
        return;
      }
    }
    core::InodeRecord* d = DiffSetFindDeleted(call.hooks, call.drive, r, path);
    if (!CanTakeIdentity(r, d)) return;
    follow = TakeIdentity(call.hooks, call.drive, r, a_node.get(), d, TransferAt::kCreate);
    // Even a close without a write sends what the file holds now.
    MarkInodeChanged(call.drive, r, kFlagDataToSend);
    // The item taken over may stand on the server under the name it was
    // renamed to, or under the one its waiting rename was to leave: it
    // comes to this one.
    if (follow.renewed_inode != core::kNoInode || follow.rename_waited) {
      LogIfFailed(QueueRenameFileCmd(call.hooks, call.drive, kMainContainer, r, name.data(),
                                     static_cast<uint32_t>(name.size())),
                  "QueueRenameFileCmd");
    }
  }
  FinishIdentityTransfer(call.hooks, call.drive, follow);
}

}  // namespace

[[nodiscard]] ResultCode kuFindEntry(FsdCall& call) {
  const uint32_t directory = call.request.Get<uint32_t>(24);
  const uint32_t name_bytes = call.request.Get<uint32_t>(28);
  std::u16string name;
  // An empty or odd-length name names nothing: a miss, never ".".
  core::DirEntryHeader* raw = nullptr;
  ResultCode found = kVeskOk;
  if (name_bytes != 0 && ReadRequestName(call.request, 32, name_bytes, &name)) {
    found = FindMcbDirEntry(call.drive, kMainContainer, directory, name, &raw);
  } else {
    FsdInodeLoad dir(call.drive, kMainContainer, directory);
    if (!dir.ok() || !IsDirectoryRecord(dir.record())) found = kVeskError;
  }
  EntryCopy copy(raw);
  if (found != kVeskOk) return found;
  if (copy != nullptr) {
    PutEntryCopy(call.reply, 24, copy.get());
  } else {
    call.reply.Put<uint32_t>(24, kMissingInode);
  }
  call.status = kNtSuccess;
  return kVeskOk;
}

[[nodiscard]] ResultCode kuCreateInode(FsdCall& call) {
  const uint64_t now = platform::GetClock().FileTimeNow();
  const FreeBlocksReply free_blocks(call, 28);
  if (call.context->ReadOnly.load() != 0) {
    call.status = kNtAccessDenied;
    return kVeskDeny;
  }
  const uint32_t parent_inode = call.request.Get<uint32_t>(28);
  FsdInodeLoad parent(call.drive, kMainContainer, parent_inode);
  HeldNode parent_node(call.drive, parent_inode);
  if (!parent.ok() || !IsDirectoryRecord(parent.record()) || parent_node.get() == nullptr) {
    call.status = kNtUnsuccessful;
    return kVeskError;
  }
  uint32_t made = core::kNoInode;
  {
    NodeSpinLock lock(parent_node.get(), "kuCreateInode");
    call.status = CreateUnderLockedParent(call, parent.record(), parent_node.get(), now, &made);
  }
  if (call.status != kNtSuccess) return kVeskError;
  TakeIdentityOfReplacedFile(call, made);
  return kVeskOk;
}

[[nodiscard]] ResultCode kuIsDirEmpty(FsdCall& call) {
  FsdInodeLoad dir(call.drive, kMainContainer, call.request.Get<uint32_t>(24));
  if (!dir.ok()) {
    call.status = kNtUnsuccessful;
    return kVeskError;
  }
  // "." and ".." count.
  call.reply.Put<uint8_t>(24, dir.record()->entry_count <= 2 ? 1 : 0);
  call.status = kNtSuccess;
  return kVeskOk;
}

[[nodiscard]] ResultCode kuSetInodeTime(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(24);
  const uint64_t creation = call.request.Get<uint64_t>(32);
  const uint64_t access = call.request.Get<uint64_t>(40);
  const uint64_t write = call.request.Get<uint64_t>(48);
  const uint64_t change = call.request.Get<uint64_t>(56);
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  HeldNode node(call.drive, inode);
  if (!loaded.ok() || node.get() == nullptr) {
    call.status = kNtAccessDenied;
    return kVeskError;
  }
  core::InodeRecord* r = loaded.record();
  node.get()->state_flags.fetch_or(kMcbSettingTimes);
  {
    NodeSpinLock lock(node.get(), "kuSetInodeTime");
    if (creation != 0) r->creation_time = creation;
    if (access != 0) r->access_time = access;
    if (write != 0) r->write_time = write;
    if (change != 0) r->change_time = change;
    MarkInodeChanged(call.drive, r, kFlagTimesChanged);
  }
  node.get()->state_flags.fetch_and(static_cast<uint16_t>(~kMcbSettingTimes));
  call.status = kNtSuccess;
  return kVeskOk;
}

[[nodiscard]] ResultCode kuSetInodeMode(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(24);
  const uint8_t attributes = call.request.Get<uint8_t>(28);
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  HeldNode node(call.drive, inode);
  if (!loaded.ok() || node.get() == nullptr) {
    call.status = kNtUnsuccessful;
    return kVeskError;
  }
  NodeSpinLock lock(node.get(), "kuSetInodeMode");
  // Under the lock that guards the record's flag words.
  if (IsInodeWritable(call.drive, inode) == 0 && !HasClientFlag(kClientFlagChangeServerReadOnly)) {
    call.status = kNtAccessDenied;
    return kVeskDeny;
  }
  core::InodeRecord* r = loaded.record();
  r->attributes = WithKindBit(attributes, IsDirectoryRecord(r));
  MarkInodeChanged(call.drive, r, kFlagAttributesChanged);
  call.status = kNtSuccess;
  return kVeskOk;
}

[[nodiscard]] ResultCode kuGetDirEntry(FsdCall& call) {
  const uint32_t directory = call.request.Get<uint32_t>(24);
  uint32_t cursor = call.request.Get<uint32_t>(32);
  const bool next = call.request.Get<uint8_t>(36) != 0;
  const FreeBlocksReply free_blocks(call, 572);
  std::u16string name;
  if (!next) {
    const uint32_t name_bytes = call.request.Get<uint32_t>(40);
    if (!ReadRequestName(call.request, 44, name_bytes, &name)) {
      call.status = kNtNoSuchFile;
      return kVeskOk;
    }
  }
  for (;;) {
    core::DirEntryHeader* raw = nullptr;
    const ResultCode read = ReadMcbDirEntry(call.drive, kMainContainer, directory, &cursor,
                                            name.data(), static_cast<uint32_t>(name.size()), &raw);
    EntryCopy copy(raw);
    if (read != kVeskOk) {
      call.status = kNtUnsuccessful;
      return read;
    }
    if (copy == nullptr) {
      call.status = kNtNoSuchFile;
      return kVeskOk;
    }
    const uint32_t entry_inode = copy->inode;
    FsdInodeLoad entry(call.drive, kMainContainer, entry_inode);
    if (!entry.ok()) {
      call.status = kNtUnsuccessful;
      return kVeskError;
    }
    const core::InodeRecord* r = entry.record();
    if (IsHiddenEntry(r)) continue;
    PutEntryCopy(call.reply, 24, copy.get());
    call.reply.Put<uint64_t>(544, r->access_time);
    call.reply.Put<uint64_t>(552, r->write_time);
    call.reply.Put<uint64_t>(560, r->creation_time);
    call.reply.Put<uint32_t>(568, cursor);
    call.status = kNtSuccess;
    return kVeskOk;
  }
}

}  // namespace vesk::client
