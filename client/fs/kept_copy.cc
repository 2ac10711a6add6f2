#include "client/fs/kept_copy.h"

#include <cstring>
#include <mutex>

#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/fs_hooks.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"
#include "platform/fsd_records.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "fsd";

// The marks a kept copy gets on top of its build's.
constexpr uint32_t kKeptCopyMarks = kSyncNeverSent | kSyncMarkedForDeletion | kSyncDiffWanted;

// The kept copy holds a version of the file the server never got (a close
// whose diff was not sent yet, or a new file's first content): a file that
// takes the identity back must send its content whole, since a delta
// against this copy would name a version no other device can build.
void MarkKeptCopyUnsent(int32_t drive, uint32_t copy) {
  core::InodeRecord* kept = nullptr;
  if (veskLoadInode(drive, kDiffContainer, copy, &kept) != kVeskOk || kept == nullptr) return;
  SetSyncFlags(kept, kSyncDiffWanted);
  LogIfFailed(veskUnloadInode(drive, kDiffContainer, copy), "veskUnloadInode");
}

// The words of the built diff inode that becoming the kept copy changes.
void NoteCopyWords(int32_t drive, uint32_t copy, KeptCopy* kept) {
  core::InodeRecord* diff = nullptr;
  if (veskLoadInode(drive, kDiffContainer, copy, &diff) != kVeskOk || diff == nullptr) return;
  kept->copy = copy;
  std::memcpy(kept->guid, diff->guid, sizeof kept->guid);
  std::memcpy(kept->master_guid, diff->master_guid, sizeof kept->master_guid);
  kept->file_id = diff->file_id;
  kept->master_inode = diff->master_inode;
  kept->copy_sync_flags = LoadSyncFlags(diff);
  kept->change_time = diff->change_time;
  LogIfFailed(veskUnloadInode(drive, kDiffContainer, copy), "veskUnloadInode");
}

// A file the driver hid because it was deleted while open, whose deletion
// went on record then under its old path with its server id: its delete at
// the last close removes the only thing that carried that identity. A file
// renamed onto the old path since took the identity (and the id with it).
bool HiddenAndOnRecord(int32_t drive, const core::InodeRecord* r, const Mcb* node,
                       uint32_t sync_flags) {
  if ((sync_flags & kSyncNeverSent) != kSyncNeverSent || r->file_id == 0) return false;
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  return node->name.starts_with(platform::kPendingDeletePrefix16);
}

}  // namespace

KeptCopy KeepCopyForRenameDetection(const FsdCall& call, const CallerProcess& caller,
                                    core::InodeRecord* r, Mcb* node) {
  KeptCopy kept;
  kept.file_sync_flags = LoadSyncFlags(r);
  if (IsDirectoryRecord(r) || r->address_count == 0) return kept;
  // The last handle of a hidden file may close within the window, before
  // the file that takes its place is made: its content and identity then
  // stay as a copy, as a delete's do, for the lookup that its record
  // promises. The deletion is on record already, and its program was
  // known only when it was hidden.
  const bool hidden_on_record = HiddenAndOnRecord(call.drive, r, node, kept.file_sync_flags);
  if ((kept.file_sync_flags & kSyncLocalOnly) != 0 && !hidden_on_record) return kept;
  // The words are noted once the build has made the diff inode what it
  // is: undone, the copy is the file's own diff inode as that build left it.
  const BuildFileDiffFn build = [&call, &kept](int32_t drive, const core::InodeRecord* file,
                                               uint64_t size) {
    const ResultCode built = BuildFileDiff(call.hooks, drive, file, size);
    if (built == kVeskOk) NoteCopyWords(drive, file->diff_inode, &kept);
    return built;
  };
  // Asked before the copy is built: the build may queue a diff of the
  // file's version, which the delete then takes away unsent.
  const bool version_on_server = ServerHoldsVersion(call.hooks, call.drive, *r, r->version);
  kept.made = (hidden_on_record ? KeepCopyOfDeletedFile(call.drive, node, build)
                                : KeepDeletedCopy(call.drive, caller, node, build)) == 1;
  if (kept.made && !version_on_server) MarkKeptCopyUnsent(call.drive, r->diff_inode);
  platform::DebugTrace(kTag, "drive %d: delete of inode %u (file %llu, sync %#x): %s", call.drive,
                       static_cast<uint32_t>(r->inode_number),
                       static_cast<unsigned long long>(r->file_id), kept.file_sync_flags,
                       kept.made ? "copy kept" : "no copy kept");
  if (!kept.made || hidden_on_record) return kept;
  LogIfFailed(GetMcbPath(call.drive, kMainContainer, core::kRootInode, node, &kept.path),
              "GetMcbPath");
  // Recorded before the mark below: the record still sees whether the
  // server knows the file, and then sends its delete unless a rename takes
  // the file's identity back in time. Without a record the delete is queued
  // at the removal, as for any other program.
  if (!kept.path.empty() && DiffSetAddDelete(call.hooks, call.drive, r, kept.path) == kVeskOk) {
    kept.recorded = true;
    NodeSpinLock lock(node, "kuDelete");
    SetSyncFlags(r, kSyncNeverSent);
  }
  return kept;
}

void DropKeptCopy(const FsdCall& call, core::InodeRecord* r, Mcb* node, const KeptCopy& kept) {
  if (!kept.made) return;
  if (kept.recorded) {
    // The lookup of a deletion takes its record. The file is back in the
    // tree under its identity, so a decision already under way on the
    // record sends no delete either.
    (void)DiffSetFindDeleted(call.hooks, call.drive, r, kept.path);
    NodeSpinLock lock(node, "kuRename");
    ClearSyncFlags(r, kSyncNeverSent & ~kept.file_sync_flags);
  }
  core::InodeRecord* diff = nullptr;
  if (kept.copy == core::kNoInode ||
      veskLoadInode(call.drive, kDiffContainer, kept.copy, &diff) != kVeskOk || diff == nullptr) {
    platform::DebugOutput(kTag, "kept copy of inode %u not given back",
                          static_cast<uint32_t>(r->inode_number));
    return;
  }
  std::memcpy(diff->guid, kept.guid, sizeof diff->guid);
  std::memcpy(diff->master_guid, kept.master_guid, sizeof diff->master_guid);
  diff->file_id = kept.file_id;
  diff->master_inode = kept.master_inode;
  diff->change_time = kept.change_time;
  ClearSyncFlags(diff, kKeptCopyMarks & ~kept.copy_sync_flags);
  LogIfFailed(veskUnloadInode(call.drive, kDiffContainer, kept.copy), "veskUnloadInode");
}

}  // namespace vesk::client
