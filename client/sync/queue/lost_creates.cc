#include "client/sync/queue/lost_creates.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/inode_links.h"
#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

struct Marked {
  uint32_t inode;
  Guid guid;
  std::u16string name;
};

// Items below the folder `top` finds (the root when none is given), and
// `top` itself when `with_top`, without server id marked as having their
// create queued, parents first (the reverse of a post-order walk).
std::vector<Marked> MarkedItems(int32_t drive, uint32_t top, bool with_top) {
  std::vector<Marked> out;
  std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
  if (tree_lock == nullptr) return out;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  Mcb* root = top == core::kNoInode ? TreeRoot(drive, kMainContainer)
                                    : McbOfInode(drive, kMainContainer, top);
  if (root == nullptr || root->detached()) return out;
  for (Mcb* node : SubtreePostOrder(root, with_top)) {
    const core::InodeRecord* r = node->record;
    if (r == nullptr || node->detached() || r->file_id != 0 ||
        (LoadSyncFlags(r) & kSyncCreateQueued) == 0) {
      continue;
    }
    Marked m{node->inode_number, {}, node->name};
    std::memcpy(&m.guid, r->guid, sizeof(m.guid));
    out.push_back(std::move(m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The diff inodes of `master`'s chain that have no server id, oldest first.
// The caller holds the master's node lock (the chain changes under it).
std::vector<uint32_t> UnsentDiffs(int32_t drive, const core::InodeRecord& master) {
  std::vector<uint32_t> out;
  uint32_t link = master.version_chain;
  for (int walked = 0; !IsEndOfChain(link) && walked < kMaxChainLength; ++walked) {
    LoadedCoreInode diff(drive, kDiffContainer, link);
    const core::InodeRecord* d = diff.get();
    // The walk ends at a link that no longer leads to a diff of this master.
    if (d == nullptr || d->master_inode != master.inode_number ||
        std::memcmp(d->master_guid, master.guid, sizeof(d->master_guid)) != 0) {
      break;
    }
    if (d->file_id == 0 && (LoadSyncFlags(d) & kSyncNotOnServer) != 0) out.push_back(link);
    link = d->next_diff;
  }
  return out;
}

}  // namespace

ResultCode QueueLostDiffCreates(int32_t drive, uint32_t master_inode) {
  return platform::GuardedCall(kVeskError, [&] {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || context->cmd_queue == nullptr) return kVeskError;
    CmdQueueState* queue = context->cmd_queue;
    HeldNode node(drive, kMainContainer,
                  [&] { return McbOfInode(drive, kMainContainer, master_inode); });
    LoadedCoreInode master(drive, kMainContainer, master_inode);
    if (node.get() == nullptr || master.get() == nullptr) return kVeskError;
    // The build of a diff queues its create under this lock too.
    node.Lock("QueueLostDiffCreates", __LINE__);
    if (master.get()->file_id == 0) return kVeskOk;  // its diffs wait for its create
    CoreInodeSource inodes(drive);
    ResultCode result = kVeskOk;
    for (uint32_t inode : UnsentDiffs(drive, *master.get())) {
      LoadedCoreInode diff(drive, kDiffContainer, inode);
      if (diff.get() == nullptr) continue;
      bool queued = false;
      if (queue->store.FindQueuedCommand(GuidOf(diff.get()->guid), CMD_CreateDiffFile, &queued) !=
          kVeskOk) {
        result = kVeskError;
        continue;
      }
      if (queued) continue;
      platform::DebugOutput("CmdQueue", "drive %d: the create of diff inode %u is queued again",
                            drive, inode);
      SetSyncFlags(diff.get(), kSyncCreateQueued);
      if (QueueCreateDiffFileCmdOn(*context, inodes, *diff.get()) != kVeskOk) result = kVeskError;
    }
    return result;
  });
}

namespace {

[[nodiscard]] ResultCode QueueMarkedWithoutRow(int32_t drive, uint32_t top, bool with_top) {
  return platform::GuardedCall(kVeskError, [&] {
    DriveContext* context = GetDriveContext(drive);
    // The commands carry the group, published once the mount is complete.
    if (context == nullptr || context->GroupID.load() == 0) return kVeskError;
    CmdQueueState* queue = context->cmd_queue;
    if (queue == nullptr || !queue->store.is_open()) return kVeskError;
    CoreInodeSource inodes(drive);
    ResultCode result = kVeskOk;
    for (const Marked& m : MarkedItems(drive, top, with_top)) {
      bool queued = false;
      if (queue->store.FindQueuedCommand(m.guid, CMD_CreateFile, &queued) != kVeskOk) {
        result = kVeskError;
        continue;
      }
      if (queued) continue;
      LoadedInode record(inodes, kMainContainer, m.inode);
      if (record.get() == nullptr ||
          std::memcmp(record.get()->guid, &m.guid, sizeof(m.guid)) != 0 ||
          record.get()->file_id != 0) {
        continue;
      }
      platform::DebugOutput("CmdQueue", "drive %d: the create of inode %u is queued again", drive,
                            m.inode);
      if (QueueCreateFileCmdOn(*context, inodes, *record.get(), m.name) != kVeskOk) {
        result = kVeskError;
      }
    }
    return result;
  });
}

}  // namespace

ResultCode QueueLostCreates(int32_t drive) {
  return QueueMarkedWithoutRow(drive, core::kNoInode, false);
}

ResultCode QueueLostCreatesUnder(int32_t drive, uint32_t folder) {
  return QueueMarkedWithoutRow(drive, folder, false);
}

ResultCode QueueLostCreatesFrom(int32_t drive, uint32_t item) {
  return QueueMarkedWithoutRow(drive, item, true);
}

}  // namespace vesk::client
