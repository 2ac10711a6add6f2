/*
 * Finds items of the main container that have no server id yet but still carry the create-queued
 * sync flag, and stores a CMD_CreateFile for each one whose create the persistent queue no longer
 * holds. MarkedItems copies each such node's inode number, GUID and name while holding the tree
 * lock. QueueLostCreates then works with that lock released: it checks the store for each GUID,
 * reloads the record to confirm it still matches, and passes it to QueueCreateFileCmdOn. The
 * volume needs a published group id and an open store before anything is queued.
 */
#include "client/sync/lost_creates.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/sync/cmd_builders.h"
#include "client/sync/cmd_queue.h"
#include "client/sync/local_create.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

// A copy of what a create needs, taken under the tree lock so it stays usable after the lock is
// released.
struct Marked {
  uint32_t inode;
  Guid guid;
  std::u16string name;
};

// Items without server id marked as having their create queued, parents
// first (the reverse of a post-order walk).
std::vector<Marked> MarkedItems(int32_t drive) {
  std::vector<Marked> out;
  std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
  Mcb* root = TreeRoot(drive, kMainContainer);
  if (tree_lock == nullptr || root == nullptr) return out;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  for (Mcb* node : SubtreePostOrder(root, false)) {
    const core::InodeRecord* r = node->record;
    // Skips nodes with no record, detached nodes, nodes that already have a server id (file_id not
    // 0) and nodes whose create-queued flag is clear.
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

}  // namespace

ResultCode QueueLostCreates(int32_t drive) {
  return platform::GuardedCall(kVeskError, [&] {
    DriveContext* context = GetDriveContext(drive);
    // The commands carry the group, published once the mount is complete.
    if (context == nullptr || context->GroupID.load() == 0) return kVeskError;
    CmdQueueState* queue = context->cmd_queue;
    if (queue == nullptr || !queue->store.is_open()) return kVeskError;
    CoreInodeSource inodes(drive);
    ResultCode result = kVeskOk;
    for (const Marked& m : MarkedItems(drive)) {
      bool queued = false;
      // A failed lookup marks the whole call as failed but goes on with the other items.
      if (queue->store.FindQueuedCommand(UuidToStr32(m.guid), CMD_CreateFile, &queued) !=
          kVeskOk) {
        result = kVeskError;
        continue;
      }
      if (queued) continue;
      // The tree lock is no longer held, so the record is loaded again; one whose GUID no longer
      // matches or that has gained a server id in the meantime is left alone.
      LoadedInode record(inodes, kMainContainer, m.inode);
      if (record.get() == nullptr || std::memcmp(record.get()->guid, &m.guid, sizeof(m.guid)) != 0 ||
          record.get()->file_id != 0) {
        continue;
      }
      platform::DebugOutput("CmdQueue", "drive %d: the create of inode %u is queued again", drive,
                            m.inode);
      if (QueueCreateFileCmdOn(*context, inodes, *record.get(), m.name) != kVeskOk) {
        result = kVeskError;
      }
    }
    // kVeskOk only when every lookup and every requeue succeeded.
    return result;
  });
}

}  // namespace vesk::client
