/*
 * Keeps each master's chain of diff inodes in the diff container, and the master-side state that
 * goes with it. The tail lookup, the version check, linking and unlinking all start at the
 * master's version_chain word and follow next_diff. Each walk stops at an end marker, after
 * kMaxChainLength steps, or at the first entry that fails to load or fails DiffBelongsTo, so a
 * stale or looping link ends the walk instead of being followed. Linking and unlinking change only
 * the master's head word and the next_diff words of loaded diff inodes. The other helpers delete
 * diff inodes under the diff tree lock, hand a master's address entries over to its diff, resize
 * the master, lower the node's diff-pending counter and send shell notices built from the master's
 * tree path.
 */
#include "client/sync/diff/diff_chain.h"

#include <cstring>
#include <mutex>
#include <string>

#include "client/channel/shell_notices.h"
#include "client/common/flag_word.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"
#include "platform/shell_notify.h"

namespace vesk::client {

// Both the master inode number and the GUID copy must match, because an inode number alone may
// since have been given to another file.
bool DiffBelongsTo(const core::InodeRecord& diff, const core::InodeRecord& master) {
  return diff.master_inode == master.inode_number &&
         std::memcmp(diff.master_guid, master.guid, sizeof(diff.master_guid)) == 0;
}

uint32_t DiffChainTail(int32_t drive, const core::InodeRecord& master) {
  uint32_t tail = core::kNoInode;
  uint32_t link = master.version_chain;
  // The step cap ends the walk even if the next_diff links form a loop; tail is then the last
  // entry reached.
  for (int steps = 0; !IsEndOfChain(link) && steps < kMaxChainLength; ++steps) {
    LoadedCoreInode entry(drive, kDiffContainer, link);
    // A head that already fails here leaves tail at kNoInode, so the chain counts as empty.
    if (entry.get() == nullptr || !DiffBelongsTo(*entry.get(), master)) break;
    tail = link;
    link = entry.get()->next_diff;
  }
  return tail;
}

bool ServerHoldsVersion(int32_t drive, const core::InodeRecord& master, uint32_t version) {
  uint32_t link = master.version_chain;
  for (int steps = 0; !IsEndOfChain(link) && steps < kMaxChainLength; ++steps) {
    LoadedCoreInode entry(drive, kDiffContainer, link);
    if (entry.get() == nullptr || !DiffBelongsTo(*entry.get(), master)) break;
    const core::InodeRecord& diff = *entry.get();
    // An accepted create is not the version: until its blocks are sent, no
    // other device can read it, nor build on a delta against it.
    if (diff.version == version && diff.file_id != 0 &&
        (LoadSyncFlags(&diff) & kSyncNotOnServer) == 0) {
      // The match also needs a nonzero file_id and no kSyncNotOnServer; only a clear
      // kFlagDataToSend makes it count, and a match with blocks pending is traced and the walk
      // goes on to later entries.
      if ((LoadFlagWord(&diff) & kFlagDataToSend) == 0) return true;
      platform::DebugTrace("diff",
                           "drive %d: v%u of inode %u (diff inode %u, file %llu) has blocks "
                           "still to send",
                           drive, version, static_cast<uint32_t>(master.inode_number),
                           static_cast<uint32_t>(diff.inode_number),
                           static_cast<unsigned long long>(diff.file_id));
    }
    link = diff.next_diff;
  }
  return false;
}

void LinkDiffIntoChain(int32_t drive, core::InodeRecord* master, core::InodeRecord* diff) {
  uint32_t tail = core::kNoInode;
  uint32_t link = master->version_chain;
  for (int steps = 0; !IsEndOfChain(link) && steps < kMaxChainLength; ++steps) {
    // A diff already reachable from the head stays where it is, because linking it again at the
    // tail would make the chain loop back to it.
    if (link == diff->inode_number) return;
    LoadedCoreInode entry(drive, kDiffContainer, link);
    if (entry.get() == nullptr || !DiffBelongsTo(*entry.get(), *master)) break;
    tail = link;
    link = entry.get()->next_diff;
  }
  // The new entry ends the chain; when the walk stopped at a stale link, the tail's next_diff is
  // overwritten below, so that stale suffix is no longer reached.
  diff->next_diff = core::kNoInode;
  // No valid entry was found (an empty chain or a stale head), so diff becomes the head, replacing
  // whatever the head word held.
  if (tail == core::kNoInode) {
    master->version_chain = diff->inode_number;
    return;
  }
  LoadedCoreInode last(drive, kDiffContainer, tail);
  // If the tail cannot be loaded now, diff stays unlinked.
  if (last.get() != nullptr) last.get()->next_diff = diff->inode_number;
}

void UnlinkDiffFromChain(int32_t drive, core::InodeRecord* master, uint32_t inode) {
  // The removed entry is loaded first to read its successor; an inode that does not load changes
  // nothing.
  LoadedCoreInode gone(drive, kDiffContainer, inode);
  if (gone.get() == nullptr) return;
  const uint32_t successor = gone.get()->next_diff;
  if (master->version_chain == inode) {
    master->version_chain = successor;
    return;
  }
  uint32_t link = master->version_chain;
  for (int steps = 0; !IsEndOfChain(link) && steps < kMaxChainLength; ++steps) {
    LoadedCoreInode entry(drive, kDiffContainer, link);
    // An entry that fails to load or belongs to another master ends the search with no change, and
    // so does reaching the step cap.
    if (entry.get() == nullptr || !DiffBelongsTo(*entry.get(), *master)) return;
    if (entry.get()->next_diff == inode) {
      // Example: for chain 10 -> 11 -> 12, unlinking 11 gives entry 10 next_diff 12, so the chain
      // reads 10 -> 12.
      entry.get()->next_diff = successor;
      return;
    }
    link = entry.get()->next_diff;
  }
}

void ResetDiffChain(int32_t drive, core::InodeRecord* master) {
  // The head word is cleared even when veskSetDiffLink fails, since that failure is only logged.
  master->version_chain = core::kNoInode;
  LogIfFailed(veskSetDiffLink(static_cast<uint32_t>(drive), master, core::kNoInode),
              "unlink of a file's diff inodes");
}

void SetMasterDiffState(int32_t drive, core::InodeRecord* master, uint32_t kind, uint32_t version,
                        bool notify) {
  // kSyncNoDiffInode follows diff_inode on every call, whatever the kind.
  if (master->diff_inode == core::kNoInode) {
    SetSyncFlags(master, kSyncNoDiffInode);
  } else {
    ClearSyncFlags(master, kSyncNoDiffInode);
  }
  if (kind == kDiffDelta) SetSyncFlags(master, kSyncNewerOnServer);
  // This clear runs after the delta's set, so an equal version wins, and version 0 never clears.
  // Example: a delta of version 7 on a master at version 7 ends with kSyncNewerOnServer clear;
  // with version 0, as TakePacket passes, it stays set.
  if (version > 0 && version == master->version) ClearSyncFlags(master, kSyncNewerOnServer);
  if (notify) NotifyMasterChanged(drive, master->inode_number, platform::kShcneUpdateItem);
}

[[nodiscard]] ResultCode DeleteDiffInode(int32_t drive, uint32_t inode) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return kVeskError;
  // A negative folder number means there is no Diff folder, which answers kVeskError.
  const int32_t folder = context->special_folders[kSpecialDiffFolder].load();
  if (folder < 0) return kVeskError;
  // The node is found and held before the tree lock is taken, so the trace can read its record and
  // RemoveMcb can act on it after the delete.
  HeldNode node(drive, kDiffContainer, [&] { return McbOfInode(drive, kDiffContainer, inode); });
  // Many paths delete diff inodes; the trace names the caller by its
  // distance from this function (addr2line on this function's address plus
  // the distance gives the line).
  if (platform::DebugTraceOn() && node.get() != nullptr && node.get()->record != nullptr) {
    const core::InodeRecord* r = node.get()->record;
    platform::DebugTrace("diff",
                         "drive %d: diff inode %u (file %llu, %02x%02x%02x%02x, sync %#x) "
                         "deleted from DeleteDiffInode%+td",
                         drive, inode, static_cast<unsigned long long>(r->file_id), r->guid[3],
                         r->guid[2], r->guid[1], r->guid[0], LoadSyncFlags(r),
                         static_cast<const char*>(__builtin_return_address(0)) -
                             reinterpret_cast<const char*>(&DeleteDiffInode));
  }
  // The inode's number is free again once it is deleted, and a diff inode
  // made meanwhile may take it: its tree node would find this one still
  // indexed under the number, and the make would fail. So the node goes
  // under the same hold of the tree lock as the inode.
  std::recursive_mutex* tree_lock = TreeLock(drive, kDiffContainer);
  if (tree_lock == nullptr) return kVeskError;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  const ResultCode rc =
      InternalDeleteInode(drive, kDiffContainer, static_cast<uint32_t>(folder), inode);
  // The tree node is removed only when the inode delete succeeded; on failure it stays indexed
  // along with its inode.
  if (rc == kVeskOk && node.get() != nullptr) RemoveMcb(drive, kDiffContainer, node.get());
  return rc;
}

void HandMasterToDiff(int32_t drive, const core::InodeRecord& master) {
  const uint32_t slot = static_cast<uint32_t>(drive);
  // The table is indexed by address-entry number, and a master's entries form a list through next,
  // starting at first_address.
  core::FileAdEntry* table = veskGetFileAdPointer(slot, kMainContainer);
  if (table == nullptr) return;
  uint32_t entry = master.first_address;
  // Entry 0 ends the list, and address_count caps the steps.
  for (uint32_t step = 0; entry != 0 && step < master.address_count; ++step) {
    core::FileAdEntry* e = &table[entry];
    if ((e->flags & core::kAdDirty) != 0)
      veskSetFileAdBlockDitryFlags(slot, kMainContainer, entry, 1);
    if ((e->flags & core::kAdAllocated) != 0) {
      LogIfFailed(veskFreeFileDataBlock(slot, kMainContainer, entry), "freeing a diff data block");
    }
    // Every visited entry gets kAdInDiff, whether or not it had a block to free; a failed free is
    // only logged.
    e->flags = static_cast<uint16_t>(e->flags | core::kAdInDiff);
    entry = e->next;
  }
}

[[nodiscard]] ResultCode SetMasterBlockCount(int32_t drive, const core::InodeRecord& master,
                                             uint32_t blocks) {
  const uint32_t slot = static_cast<uint32_t>(drive);
  // Example: address_count 5 with blocks 8 expands by 3, and address_count 8 with blocks 5
  // truncates by 3; equal counts change nothing.
  if (master.address_count < blocks) {
    return veskExpandInode(slot, kMainContainer, master.inode_number,
                           static_cast<int32_t>(blocks - master.address_count), 0);
  }
  if (master.address_count > blocks) {
    return veskTruncateInode(slot, kMainContainer, master.inode_number,
                             static_cast<int32_t>(master.address_count - blocks));
  }
  return kVeskOk;
}

void DropDiffPending(int32_t drive, uint32_t inode, const uint8_t* guid) {
  HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); });
  Mcb* n = node.get();
  // The GUID check skips a node whose inode number now holds another file.
  if (n == nullptr || n->record == nullptr ||
      std::memcmp(n->record->guid, guid, sizeof(n->record->guid)) != 0) {
    return;
  }
  uint32_t pending = n->diff_pending.load();
  // On a failed exchange, compare_exchange_weak reloads pending, so a concurrent drop is seen and
  // the counter never goes below 0. Example: two callers both see 1; one stores 0, and the other
  // reloads 0 and stops.
  while (pending > 0 && !n->diff_pending.compare_exchange_weak(pending, pending - 1)) {
  }
}

void NotifyMasterChanged(int32_t drive, uint32_t inode, uint32_t event) {
  std::u16string path;
  {
    // The node hold and the tree lock live only in this scope: the path is built under them, and
    // both are released before the shell is told.
    HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); });
    std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
    if (node.get() == nullptr || lock == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(*lock);
    // If the path cannot be built, no notice is sent.
    if (GetMcbPath(drive, kMainContainer, core::kRootInode, node.get(), &path) != kVeskOk) return;
  }
  NotifyShellChange(path, event, u"");
}

}  // namespace vesk::client
