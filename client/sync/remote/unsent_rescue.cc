#include "client/sync/remote/unsent_rescue.h"

#include <mutex>
#include <string>
#include <vector>

#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/remote/remote_namespace.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "platform/clock.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "RemoteNamespace";

// Names a kept item tries before it stays where it is.
constexpr int kMaxConflictNames = 100;

// `destination`, or its nearest ancestor still in the tree; the root when
// none is. The caller holds the tree lock.
Mcb* KeptFolder(int32_t drive, Mcb* destination) {
  Mcb* d = destination;
  while (d != nullptr && d->detached() && d->parent != nullptr && d->parent != d) d = d->parent;
  return d == nullptr || d->detached() ? TreeRoot(drive, kMainContainer) : d;
}

// Moves `item` (held) into `destination` (held) under its own name, or a
// conflict name when that is taken.
void MoveUnsentTo(int32_t drive, Mcb* item, Mcb* destination) {
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    if (item->detached()) return;
    name = item->name;
  }
  MoveUnsentItem(drive, item, destination, name);
}

// A kept item whose create the server refused (the folder it was in had
// gone there already) has no create row left, and a folder gets no close
// that would store one: its create is stored again, for the folder it is in
// now. What it holds follows once that create is accepted.
void QueueRefusedCreateAgain(int32_t drive, Mcb* item) {
  HeldNode node(drive, kMainContainer, [&] { return item->detached() ? nullptr : item; });
  if (node.get() == nullptr) return;
  node.Lock("RescueUnsentItems", __LINE__);
  core::InodeRecord* record = node.get()->record;
  if (record == nullptr || record->file_id != 0 ||
      (LoadSyncFlags(record) & (kSyncLocalOnly | kSyncCreateQueued)) != 0) {
    return;
  }
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    name = item->name;
  }
  SetSyncFlags(record, kSyncCreateQueued);
  if (QueueCreateFileCmd(drive, record, name.data(), static_cast<uint32_t>(name.size())) !=
      kVeskOk) {
    ClearSyncFlags(record, kSyncCreateQueued);
  }
}

// The topmost items below `top` that `pick` takes, each held; what a taken
// item holds goes with it, so it is not looked at. Called under the drive's
// tree lock.
template <typename Pick>
std::vector<Mcb*> HoldTopmost(int32_t drive, Mcb* top, Pick pick) {
  std::vector<Mcb*> taken;
  std::vector<Mcb*> stack;
  for (Mcb* c = top->first_child; c != nullptr; c = c->next_sibling) stack.push_back(c);
  while (!stack.empty()) {
    Mcb* n = stack.back();
    stack.pop_back();
    if (n->detached() || IsDotName(n->name) || n->record == nullptr) continue;
    if (pick(n)) {
      HoldMcb(drive, kMainContainer, n);
      taken.push_back(n);
      continue;
    }
    for (Mcb* c = n->first_child; c != nullptr; c = c->next_sibling) stack.push_back(c);
  }
  return taken;
}

// The files below `top` (held) that the server had and that hold content
// not yet sent. A delete of a folder may reach here before the notice of a
// move that took such a file's folder out of it on the server: only the
// server knows whether the file went with the delete. Each is held.
std::vector<Mcb*> HoldChangedFiles(int32_t drive, Mcb* top) {
  std::vector<uint32_t> files;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    for (Mcb* n : SubtreePostOrder(top, true)) {
      const core::InodeRecord* r = n->record;
      if (n == top || r == nullptr || n->detached() || IsDotName(n->name) || r->file_id == 0 ||
          (r->attributes & core::kAttributeDirectory) != 0) {
        continue;
      }
      files.push_back(n->inode_number);
    }
  }
  std::vector<Mcb*> changed;
  for (uint32_t inode : files) {
    HeldNode node(drive, kMainContainer, [&]() -> Mcb* {
      Mcb* n = McbOfInode(drive, kMainContainer, inode);
      return n == nullptr || n->detached() || n->record == nullptr ? nullptr : n;
    });
    if (node.get() == nullptr) continue;
    node.Lock("RescueUnconfirmedItems", __LINE__);
    const bool unsent = HasUnsentContent(drive, *node.get()->record);
    node.Unlock();
    if (!unsent) continue;
    HoldMcb(drive, kMainContainer, node.get());
    changed.push_back(node.get());
  }
  return changed;
}

// Whether `item` is still at or below `top`. The caller holds the tree lock.
bool IsBelow(const Mcb* item, const Mcb* top) {
  for (const Mcb* n = item; n != nullptr; n = n->parent) {
    if (n == top) return true;
    if (n->parent == n) break;
  }
  return false;
}

}  // namespace

void MoveUnsentItem(int32_t drive, Mcb* item, Mcb* destination, std::u16string_view name) {
  uint32_t source = 0;
  uint32_t folder = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    Mcb* kept = KeptFolder(drive, destination);
    if (item->detached() || kept == nullptr || item->parent == nullptr ||
        item->parent->record == nullptr) {
      return;
    }
    source = item->parent->inode_number;
    folder = kept->inode_number;
  }
  ResultCode moved =
      InternalRenameInode(drive, kMainContainer, item->inode_number, source, folder, name);
  const platform::LocalTime now = platform::ToLocalTime(platform::GetClock().FileTimeNow());
  std::u16string conflict;
  for (int counter = 1; moved == kVeskItemExisted && counter <= kMaxConflictNames; ++counter) {
    conflict = ConflictName(name, now, counter);
    moved =
        InternalRenameInode(drive, kMainContainer, item->inode_number, source, folder, conflict);
  }
  LogIfFailed(moved, "keeping an unsent item");
  if (moved != kVeskOk || conflict.empty()) return;
  // A queued create names the item as it was: the new name follows it, as
  // after a rename made on the drive before the create was sent. An item
  // whose create is not queued yet takes the name it has when it is.
  const uint32_t queued = kSyncNotOnServer | kSyncCreateQueued;
  if ((LoadSyncFlags(item->record) & queued) != queued) return;
  LogIfFailed(QueueRenameFileCmd(drive, kMainContainer, item->record, conflict.data(),
                                 static_cast<uint32_t>(conflict.size())),
              "queueing the conflict name of a kept item");
}

void KeepChangedFiles(int32_t drive, Mcb* top) {
  std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
  if (lock == nullptr || top == nullptr) return;
  std::vector<uint32_t> files;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    for (Mcb* n : SubtreePostOrder(top, true)) {
      const core::InodeRecord* r = n->record;
      if (r == nullptr || n->detached() || IsDotName(n->name) || r->file_id == 0 ||
          (r->attributes & core::kAttributeDirectory) != 0) {
        continue;
      }
      files.push_back(n->inode_number);
    }
  }
  for (uint32_t inode : files) {
    bool kept = false;
    LogIfFailed(KeepAsNewFile(drive, inode, &kept), "keeping a changed file");
    if (kept) {
      platform::DebugOutput(
          kTag, "drive %d: inode %u held changes the server never got; kept as a new file", drive,
          inode);
    }
  }
}

int RescueUnconfirmedItems(int32_t drive, int32_t group_id, Mcb* top, Mcb* destination) {
  constexpr uint16_t kUnconfirmed = kMcbPlaceRefused | kMcbRemoteRenameSkipped;
  std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
  if (lock == nullptr || top == nullptr) return 0;
  std::vector<Mcb*> unconfirmed;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    destination = KeptFolder(drive, destination);
    if (destination == nullptr) return 0;
    unconfirmed = HoldTopmost(drive, top, [](Mcb* n) {
      if ((n->state_flags.load() & kUnconfirmed) == 0) return false;
      // Once: the refresh decides where it belongs.
      n->state_flags.fetch_and(static_cast<uint16_t>(~kMcbPlaceRefused));
      return true;
    });
    HoldMcb(drive, kMainContainer, destination);
  }
  for (Mcb* n : unconfirmed) {
    MoveUnsentTo(drive, n, destination);
    ReleaseMcb(drive, kMainContainer, n);
  }
  // A changed file keeps its identity until the refresh has asked the
  // server: made a new file now, it would leave the server's item, which
  // may live on elsewhere, without the content. One the server deleted gets
  // a delete of its own from the refresh, and is kept as a new file then.
  size_t moved = unconfirmed.size();
  for (Mcb* n : HoldChangedFiles(drive, top)) {
    bool below = false;
    {
      std::lock_guard<std::recursive_mutex> guard(*lock);
      below = !n->detached() && IsBelow(n, top);
    }
    if (below) {
      platform::DebugOutput(kTag,
                            "drive %d: inode %u holds changes the server never got; it "
                            "leaves a deleted folder",
                            drive, n->inode_number);
      MoveUnsentTo(drive, n, destination);
      ++moved;
    }
    ReleaseMcb(drive, kMainContainer, n);
  }
  ReleaseMcb(drive, kMainContainer, destination);
  if (moved == 0) return 0;
  platform::DebugOutput(kTag,
                        "drive %d: %zu items the server may have elsewhere left a deleted "
                        "folder; tree refresh",
                        drive, moved);
  RequestTreeRefresh(drive, static_cast<uint32_t>(group_id));
  return static_cast<int>(moved);
}

void RescueUnsentItems(int32_t drive, Mcb* top, Mcb* destination) {
  std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
  if (lock == nullptr || top == nullptr) return;
  std::vector<Mcb*> unsent;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    destination = KeptFolder(drive, destination);
    if (destination == nullptr) return;
    unsent = HoldTopmost(drive, top,
                         [](Mcb* n) { return (LoadSyncFlags(n->record) & kSyncNotOnServer) != 0; });
    HoldMcb(drive, kMainContainer, destination);
  }
  for (Mcb* n : unsent) {
    MoveUnsentTo(drive, n, destination);
    QueueRefusedCreateAgain(drive, n);
    ReleaseMcb(drive, kMainContainer, n);
  }
  ReleaseMcb(drive, kMainContainer, destination);
}

}  // namespace vesk::client
