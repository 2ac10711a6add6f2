#include "client/sync/tree/main_tree_merge.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/rename_detection.h"
#include "client/sync/queue/tree_read.h"
#include "client/sync/remote/remote_namespace.h"
#include "client/sync/remote/unsent_rescue.h"
#include "client/sync/tree/local_tree_merge.h"
#include "client/sync/tree/merge_effects.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/inbox_merge.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "core/records.h"
#include "core/vesk_core.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/shell_notify.h"
#include "platform/text.h"

namespace vesk::client {
namespace {

// The received-documents folder: a special folder of the inbox kind.
constexpr uint32_t kInboxBits = kServerSpecialFolder | kServerInboxFolder;

enum class Mode { kMount, kRefresh };

bool IsDirectory(const core::InodeRecord* r) {
  return (r->attributes & core::kAttributeDirectory) != 0;
}

// A received node's place: its parent and its server id.
struct ChildKey {
  const RecvTreeNode* parent;
  uint64_t id;
  bool operator==(const ChildKey& o) const { return parent == o.parent && id == o.id; }
};
struct ChildKeyHash {
  size_t operator()(const ChildKey& k) const {
    return std::hash<uint64_t>()(k.id * 0x9E3779B97F4A7C15ull ^
                                 reinterpret_cast<uintptr_t>(k.parent));
  }
};

// An item the local pass found missing on the server, held (with the
// folder it was found in) until the merge ends.
struct MissingItem {
  Mcb* node;
  Mcb* origin;
  std::u16string name;     // its name where it was found
  bool reclaimed = false;  // moved back to where the server has it
  bool held = true;        // our hold on `node` not given back yet
};

class TreeMerge {
 public:
  TreeMerge(DriveContext* context, RecvTree* received, Mode mode, const std::atomic<bool>* stop)
      : context_(context),
        received_(received),
        mode_(mode),
        stop_(stop),
        drive_(context->fs_params.drive_slot),
        lock_(*TreeLock(drive_, kMainContainer)) {}

  ~TreeMerge() { Finish(); }

  [[nodiscard]] ResultCode Run();

  bool changed = false;
  std::vector<DiffListMaster> new_list;
  std::vector<DiffListMaster> changed_list;

 private:
  bool Stopped() const { return stop_ != nullptr && stop_->load(); }
  void LoadOwed();
  bool Owed(const Guid& guid) const { return owed_.count(UuidToStr32(guid)) != 0; }
  bool OwedNow(const Guid& guid) const;
  std::vector<Guid> UndecidedDeletes() const;
  void Hold(Mcb* n) { HoldMcb(drive_, kMainContainer, n); }
  void Release(Mcb* n) { ReleaseMcb(drive_, kMainContainer, n); }

  bool Start();
  void ClearCounterparts(Mcb* root);
  // Links the two; an older link of either goes, so that every link stays
  // two-way (a node leaving the tree clears the one link it knows of).
  static void Link(RecvTreeNode* r, Mcb* local) {
    if (local->merge_counterpart != nullptr && local->merge_counterpart != r) {
      local->merge_counterpart->matched = nullptr;
    }
    if (r->matched != nullptr && r->matched != local) r->matched->merge_counterpart = nullptr;
    r->matched = local;
    local->merge_counterpart = r;
    // The server's tree has the item: where it goes now is the server's place.
    local->state_flags.fetch_and(static_cast<uint16_t>(~kMcbPlaceRefused));
    local->unplaced_merges = 0;
  }

  // The local pass, over what `top` (linked) holds; `walked` once the
  // received pass has run.
  void FindMissing(Mcb* top, bool walked);
  void FindMissingInTakenBack();
  void NoteMissing(Mcb* node, Mcb* origin);
  // Notes a folder FindMissing keeps without entering it (the lock is held).
  void KeepUnentered(Mcb* node);
  void IndexBelowMissing();
  void ReleaseBelowMissing();
  Mcb* BelowMissing(const Guid& guid, Mcb* parent);
  void MoveToHolding(Mcb* node, std::vector<std::pair<Mcb*, Mcb*>>& frames,
                     std::unique_lock<std::recursive_mutex>& guard);

  // The received pass.
  void WalkReceived();
  void MergeOne(RecvTreeNode* r);
  void Matched(RecvTreeNode* r, Mcb* local);
  void Create(RecvTreeNode* r, Mcb* parent);

  // The end.
  void Settle();
  bool StaysUnplaced(Mcb* item);
  void RescueUnsent(Mcb* top, Mcb* fallback_destination);
  bool KeptAsNewFile(Mcb* item, Mcb* destination, std::u16string_view name);
  void DeleteLocalItem(Mcb* item);
  void Finish();

  DriveContext* context_;
  RecvTree* received_;
  Mode mode_;
  const std::atomic<bool>* stop_;
  int32_t drive_;
  std::recursive_mutex& lock_;
  Mcb* root_ = nullptr;
  Mcb* holding_ = nullptr;  // held while set
  RecvTreeNode* inbox_ = nullptr;
  bool finished_ = false;

  std::unordered_map<ChildKey, RecvTreeNode*, ChildKeyHash> children_;
  std::vector<MissingItem> missing_;
  std::unordered_set<const Mcb*> missing_nodes_;
  std::unordered_map<Guid, size_t, GuidHash, GuidEqual> missing_by_guid_;
  // The folders kept without being entered (each owes the server a command
  // of its own, or was busy), held until the received pass has ended.
  std::vector<Mcb*> unentered_;
  // The items with a server id inside the missing folders and the folders
  // kept without being entered, by GUID, each held until the received pass
  // has ended.
  std::unordered_map<Guid, Mcb*, GuidHash, GuidEqual> below_missing_;
  std::vector<Mcb*> below_missing_held_;
  // The folders the received pass took back to where the server has them,
  // each held until what they hold is compared.
  std::vector<Mcb*> taken_back_;
  // The server ids the received tree has anywhere; filled for that compare.
  std::unordered_set<uint64_t> received_ids_;
  // The GUIDs (queue text form) of the files the volume still owes the
  // server a command for.
  std::unordered_set<std::string> owed_;
  // The received items this merge could not put in place: under a folder
  // it did not match, or whose move back failed. The server has them.
  std::unordered_set<Guid, GuidHash, GuidEqual> unplaced_;
  bool refresh_for_unplaced_ = false;
  // Files deleted here before the client last stopped whose server ids
  // nothing on the drive kept: the received items with those GUIDs are not
  // made, and their deletes are queued once the merge is over (a builder
  // takes the tree lock under the queue's lock).
  std::unordered_set<Guid, GuidHash, GuidEqual> deleted_without_id_;
  std::vector<std::pair<uint64_t, Guid>> deletes_to_queue_;
};

// A file with a command still queued (a rename, a move, a delete not yet
// sent, or sent before a crash and not yet taken off the queue) has changes
// the received tree cannot know of yet: its name, place and existence stay
// as they are here, or the queue's replay would take the server one way and
// this merge the drive the other. The next refresh brings it in line.
// Read before the tree lock is taken: a builder holds the queue's lock
// while it takes the tree lock.
void TreeMerge::LoadOwed() {
  CmdQueueState* queue = context_->cmd_queue;
  if (queue == nullptr || !queue->store.is_open()) return;
  LogIfFailed(queue->store.QueuedFileUuids(&owed_), "files with queued commands");
  for (const Guid& guid : UndecidedDeletes()) owed_.insert(UuidToStr32(guid));
  for (const Guid& guid : TakeDeletedWithoutId(drive_)) deleted_without_id_.insert(guid);
}

// Files deleted here whose copy is kept for rename detection: their delete
// is decided, and queued, only once the window is over, and meanwhile they
// are as gone as a file whose delete row waits.
std::vector<Guid> TreeMerge::UndecidedDeletes() const { return UndecidedDeletions(drive_); }

// The queue as it is now, for an item about to be made: the drive serves
// requests during a refresh, so a delete or move made after LoadOwed left
// no trace in owed_. No queue pass runs during a merge, so its row (or its
// deletion record) is still there. Asked without the tree lock, as LoadOwed.
bool TreeMerge::OwedNow(const Guid& guid) const {
  CmdQueueState* queue = context_->cmd_queue;
  if (queue == nullptr || !queue->store.is_open()) return false;
  bool found = false;
  LogIfFailed(queue->store.FileHasQueuedCommands(UuidToStr32(guid), &found),
              "queued commands of a received item");
  if (found) return true;
  const std::vector<Guid> undecided = UndecidedDeletes();
  return std::any_of(undecided.begin(), undecided.end(),
                     [&](const Guid& g) { return GuidEqual()(g, guid); });
}

void TreeMerge::ClearCounterparts(Mcb* root) {
  std::vector<Mcb*> stack{root};
  while (!stack.empty()) {
    Mcb* n = stack.back();
    stack.pop_back();
    if (n->merge_counterpart != nullptr) {
      if (n->merge_counterpart->matched == n) n->merge_counterpart->matched = nullptr;
      n->merge_counterpart = nullptr;
    }
    for (Mcb* c = n->first_child; c != nullptr; c = c->next_sibling) stack.push_back(c);
  }
}

bool TreeMerge::Start() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  root_ = TreeRoot(drive_, kMainContainer);
  if (root_ == nullptr || root_->record == nullptr || received_->root == nullptr) return false;
  ClearCounterparts(root_);
  const int32_t holding = context_->special_folders[kSpecialKind5Folder].load();
  if (mode_ == Mode::kRefresh && holding != kNoSpecialFolder && holding != 0) {
    holding_ = McbOfInode(drive_, kMainContainer, static_cast<uint32_t>(holding));
    if (holding_ != nullptr) Hold(holding_);
  }
  RecvTreeNode* r = received_->root;
  Link(r, root_);
  root_->record->file_id = r->file_id;
  // The index of every received node by its place (the first of a
  // repeated id wins).
  children_.reserve(received_->nodes.size());
  for (RecvTreeNode& n : received_->nodes) {
    if (&n != r && n.parent != nullptr) children_.emplace(ChildKey{n.parent, n.file_id}, &n);
  }
  return true;
}

void TreeMerge::NoteMissing(Mcb* node, Mcb* origin) {
  if (!missing_nodes_.insert(node).second) return;
  platform::DebugTrace("TreeMerge", "drive %d: %s: inode %u (file %llu) not on the server", drive_,
                       mode_ == Mode::kMount ? "mount" : "refresh", node->inode_number,
                       static_cast<unsigned long long>(node->record->file_id));
  Hold(node);
  Hold(origin);
  missing_.push_back({node, origin, node->name});
  missing_by_guid_.emplace(GuidOf(node->record->guid), missing_.size() - 1);
}

// A folder the server lost may hold an item the server keeps elsewhere: one
// moved here into a folder the server had deleted meanwhile (the move was
// refused), or one moved out of it on the server by another client before
// the folder went there. The received pass takes such an item back out to
// where the server has it, with its identity and content, instead of making
// a second item with the same GUID while the folder takes the first with it
// (its unsent changes would then go as a new file, and the server's item
// would never get them).
// A folder kept without being entered (one that owes the server its own
// move) may hold an item the server has elsewhere as well: one the server
// moved out of it, or one a deleted folder's rescue left in it. It is taken
// out the same way: made a second time, the item would have two nodes with
// one GUID and one server id, and the copy made from the server's record
// would have none of its content.
void TreeMerge::IndexBelowMissing() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<Mcb*> tops;
  for (const MissingItem& m : missing_) tops.push_back(m.node);
  tops.insert(tops.end(), unentered_.begin(), unentered_.end());
  for (Mcb* top : tops) {
    if (top->detached() || !IsDirectory(top->record)) continue;
    std::vector<Mcb*> stack;
    for (Mcb* c = top->first_child; c != nullptr; c = c->next_sibling) stack.push_back(c);
    while (!stack.empty()) {
      Mcb* n = stack.back();
      stack.pop_back();
      if (n->detached() || IsDotName(n->name) || n->record == nullptr) continue;
      if (n->record->file_id != 0 && below_missing_.emplace(GuidOf(n->record->guid), n).second) {
        Hold(n);
        below_missing_held_.push_back(n);
      }
      for (Mcb* c = n->first_child; c != nullptr; c = c->next_sibling) stack.push_back(c);
    }
  }
}

void TreeMerge::KeepUnentered(Mcb* node) {
  if (!IsDirectory(node->record) || node->first_child == nullptr) return;
  Hold(node);
  unentered_.push_back(node);
}

void TreeMerge::ReleaseBelowMissing() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (Mcb* n : unentered_) Release(n);
  unentered_.clear();
  for (Mcb* n : below_missing_held_) Release(n);
  below_missing_held_.clear();
  below_missing_.clear();
}

// The item with `guid` inside a missing folder that may move into `parent`
// (not an ancestor of it); taken from the index. The caller holds the lock.
Mcb* TreeMerge::BelowMissing(const Guid& guid, Mcb* parent) {
  auto it = below_missing_.find(guid);
  if (it == below_missing_.end()) return nullptr;
  Mcb* n = it->second;
  if (n->detached() || n->parent == nullptr || n->parent->record == nullptr) return nullptr;
  for (Mcb* a = parent; a != nullptr; a = a->parent == a ? nullptr : a->parent) {
    if (a == n) return nullptr;
  }
  below_missing_.erase(it);
  return n;
}

// Walks the local tree below `top` under the tree lock, one folder frame
// (folder, next child to test) per level. Items with a counterpart are kept
// and entered; items not yet sent, without a server id, or the holding
// folder are kept and not entered; the others are missing.
void TreeMerge::FindMissing(Mcb* top, bool walked) {
  std::unique_lock<std::recursive_mutex> guard(lock_);
  if (top->detached() || top->merge_counterpart == nullptr) return;
  std::vector<std::pair<Mcb*, Mcb*>> frames{{top, top->first_child}};
  while (!frames.empty() && !Stopped()) {
    Mcb* dir = frames.back().first;
    Mcb* node = frames.back().second;
    if (node == nullptr) {
      frames.pop_back();
      continue;
    }
    frames.back().second = node->next_sibling;  // taken before any move
    if (node->detached() || IsDotName(node->name) || node == holding_) continue;
    const core::InodeRecord* rec = node->record;
    // No server id: not on the server yet (also an item whose create is
    // still to be queued); kept, and so is what is inside.
    if (rec->file_id == 0 || missing_nodes_.count(node) != 0) continue;
    RecvTreeNode* parent_counterpart = dir->merge_counterpart;
    RecvTreeNode* counterpart = nullptr;
    if (parent_counterpart != nullptr) {
      auto it = children_.find(ChildKey{parent_counterpart, rec->file_id});
      if (it != children_.end()) counterpart = it->second;
    }
    if (counterpart != nullptr &&
        (counterpart->matched == nullptr || counterpart->matched == node)) {
      Link(counterpart, node);
      if (IsDirectory(rec)) frames.push_back({node, node->first_child});
      continue;
    }
    // The flags are the node's spin lock's to guard; it is only tried here,
    // under the tree lock: a node busy right now is kept this time.
    if (veskAcquireSpinLock(&node->spin_lock, 0, "UpdateLocalDirTree", __LINE__) == 0) {
      KeepUnentered(node);
      continue;
    }
    const uint32_t sync_flags = LoadSyncFlags(rec);
    const uint32_t server_flags = rec->server_flags;
    veskReleaseSpinLock(&node->spin_lock, "UpdateLocalDirTree", __LINE__);
    if ((server_flags & kServerHoldingFolder) != 0 || (sync_flags & kSyncNotOnServer) != 0)
      continue;
    // Made by our own create after the server built this answer: not gone.
    if (mode_ == Mode::kRefresh && AnsweredDuringTreeRead(drive_, rec->file_id)) continue;
    if (Owed(GuidOf(rec->guid))) {
      platform::DebugTrace("TreeMerge", "drive %d: inode %u (file %llu) not on the server, owed",
                           drive_, node->inode_number,
                           static_cast<unsigned long long>(rec->file_id));
      // What the server has of it and below it is passed by this merge: the
      // answer to our own move asks the refresh that brings it in (what
      // another device made in the folder meanwhile, a newer version).
      node->state_flags.fetch_or(kMcbRemoteRenameSkipped);
      KeepUnentered(node);
      continue;  // moved here and not yet sent: kept, not entered
    }
    // After the received pass, an item the server has at another place is
    // one that pass could not reach there: it stays, and a refresh (within
    // the bound of the items left in place) takes it there.
    if (walked && received_ids_.count(uint64_t{rec->file_id}) != 0) {
      platform::DebugTrace("TreeMerge",
                           "drive %d: inode %u (file %llu) elsewhere on the server; "
                           "left to the next refresh",
                           drive_, node->inode_number,
                           static_cast<unsigned long long>(rec->file_id));
      if (node->unplaced_merges < kUnplacedItemRefreshes) {
        ++node->unplaced_merges;
        refresh_for_unplaced_ = true;
      }
      continue;
    }
    NoteMissing(node, dir);
    if (mode_ == Mode::kRefresh && holding_ != nullptr && !holding_->detached()) {
      MoveToHolding(node, frames, guard);
    }
  }
}

// Moves `node` into the holding folder through the drive, the tree lock
// left meanwhile; the frames' nodes are held across and checked after.
void TreeMerge::MoveToHolding(Mcb* node, std::vector<std::pair<Mcb*, Mcb*>>& frames,
                              std::unique_lock<std::recursive_mutex>& guard) {
  DriveItemRemover* drive_calls = GetDriveItemRemover();
  std::u16string from;
  std::u16string holding_path;
  if (drive_calls == nullptr ||
      GetMcbPath(drive_, kMainContainer, core::kRootInode, node, &from) != kVeskOk ||
      GetMcbPath(drive_, kMainContainer, core::kRootInode, holding_, &holding_path) != kVeskOk) {
    return;
  }
  const std::u16string to = holding_path + u"\\" + HoldingName(GuidOf(node->record->guid));
  for (auto& [dir, next] : frames) {
    Hold(dir);
    if (next != nullptr) Hold(next);
  }
  std::vector<std::pair<Mcb*, Mcb*>> held = frames;
  guard.unlock();
  const DriveCallResult moved = drive_calls->MoveItem(from, to);
  guard.lock();
  if (moved != DriveCallResult::kOk) {
    platform::DebugOutput("client", "drive %d: a missing item stays where it is (move failed)",
                          drive_);
  }
  // Keep the frames that still stand where they stood; a frame whose next
  // child left its folder starts that folder again (testing twice is
  // harmless: what is linked or noted is passed).
  size_t keep = 0;
  while (keep < frames.size()) {
    Mcb* dir = frames[keep].first;
    if (dir->detached() || (keep > 0 && dir->parent != frames[keep - 1].first)) break;
    ++keep;
  }
  frames.resize(keep);
  for (auto& [dir, next] : frames) {
    if (next != nullptr && (next->detached() || next->parent != dir)) next = dir->first_child;
  }
  for (auto& [dir, next] : held) {
    if (next != nullptr) Release(next);
    Release(dir);
  }
}

// A folder the received pass took back to where the server has it was not
// entered by the local pass, which found it missing where it is here: what
// it holds is compared now. An item the server deleted meanwhile (its
// notice lost to a stop, or come before the notice of the folder's move)
// would otherwise stay here, and nothing would ask the server again.
void TreeMerge::FindMissingInTakenBack() {
  if (taken_back_.empty()) return;
  for (const RecvTreeNode& n : received_->nodes) received_ids_.insert(n.file_id);
  for (Mcb* folder : taken_back_) FindMissing(folder, true);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (Mcb* folder : taken_back_) Release(folder);
    taken_back_.clear();
  }
}

void TreeMerge::WalkReceived() {
  std::vector<RecvTreeNode*> stack;
  for (RecvTreeNode* c = received_->root->first_child; c != nullptr; c = c->next_sibling) {
    stack.push_back(c);
  }
  while (!stack.empty() && !Stopped()) {
    RecvTreeNode* r = stack.back();
    stack.pop_back();
    if ((r->server_flags & kInboxBits) == kInboxBits) {
      if (inbox_ == nullptr) inbox_ = r;
      continue;
    }
    MergeOne(r);
    for (RecvTreeNode* c = r->first_child; c != nullptr; c = c->next_sibling) stack.push_back(c);
  }
}

// One received node: find its local item (its counterpart, the child of
// that name with its GUID, or a missing item with its GUID, which is moved
// back), bring it in line, or make it.
void TreeMerge::MergeOne(RecvTreeNode* r) {
  Mcb* parent = nullptr;
  Mcb* local = nullptr;
  Mcb* reclaim = nullptr;
  uint32_t reclaim_from = 0;
  size_t reclaim_index = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    parent = r->parent != nullptr ? r->parent->matched : nullptr;
    if (parent == nullptr || parent->detached() || !IsDirectory(parent->record)) {
      unplaced_.insert(r->guid);
      return;
    }
    Mcb* m = r->matched;
    if (m != nullptr && !m->detached() && m->parent == parent && SameGuid(m->record, r->guid)) {
      local = m;
    }
    if (local == nullptr) {
      Mcb* named = FindChildMcbByName(drive_, kMainContainer, parent, r->name);
      if (named != nullptr && !named->detached() && SameGuid(named->record, r->guid) &&
          missing_nodes_.count(named) == 0) {
        local = named;
      }
    }
    // A repeated record of an item already merged is passed.
    if (local != nullptr && local->merge_counterpart != nullptr && local->merge_counterpart != r) {
      return;
    }
    if (local == nullptr && r->file_id != 0 && deleted_without_id_.erase(r->guid) != 0) {
      platform::DebugTrace("TreeMerge",
                           "drive %d: file %llu deleted here before the stop; not made", drive_,
                           static_cast<unsigned long long>(r->file_id));
      deletes_to_queue_.emplace_back(r->file_id, r->guid);
      unplaced_.insert(r->guid);
      return;
    }
    // Moved away or deleted here, and not yet sent: neither made again nor
    // taken back (its children are passed with it).
    if (local == nullptr && Owed(r->guid)) {
      platform::DebugTrace("TreeMerge", "drive %d: file %llu owed here; not made", drive_,
                           static_cast<unsigned long long>(r->file_id));
      unplaced_.insert(r->guid);
      return;
    }
    if (local == nullptr) {
      auto it = missing_by_guid_.find(r->guid);
      if (it != missing_by_guid_.end() && !missing_[it->second].reclaimed) {
        Mcb* n = missing_[it->second].node;
        if (!n->detached() && n->parent != nullptr && n->parent->record != nullptr && n != parent) {
          reclaim = n;
          reclaim_from = n->parent->inode_number;
          reclaim_index = it->second;
        }
      }
    }
    if (local == nullptr && reclaim == nullptr) {
      reclaim = BelowMissing(r->guid, parent);
      if (reclaim != nullptr) {
        reclaim_from = reclaim->parent->inode_number;
        reclaim_index = missing_.size();  // none of the missing items
      }
    }
    Hold(parent);
    if (local != nullptr) Hold(local);
  }
  if (reclaim != nullptr) {
    // Held since it was noted missing.
    const ResultCode moved = InternalRenameInode(drive_, kMainContainer, reclaim->inode_number,
                                                 reclaim_from, parent->inode_number, r->name);
    platform::DebugTrace("TreeMerge",
                         "drive %d: inode %u (file %llu) taken back into inode %u: %#x", drive_,
                         reclaim->inode_number, static_cast<unsigned long long>(r->file_id),
                         parent->inode_number, moved);
    if (moved == kVeskOk) {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (reclaim_index < missing_.size()) missing_[reclaim_index].reclaimed = true;
      reclaim->state_flags.fetch_and(static_cast<uint16_t>(~kMcbMissingOnServer));
      local = reclaim;
      Hold(local);
      if (IsDirectory(reclaim->record)) {
        Hold(reclaim);
        taken_back_.push_back(reclaim);
      }
    } else {
      LogIfFailed(moved, "reclaim of a moved item");
      std::lock_guard<std::recursive_mutex> guard(lock_);
      unplaced_.insert(r->guid);
    }
  }
  if (local != nullptr) {
    Matched(r, local);
    Release(local);
  } else if (reclaim == nullptr) {
    Create(r, parent);
  }
  Release(parent);
}

void TreeMerge::Matched(RecvTreeNode* r, Mcb* local) {
  bool newer = false;
  bool renamed = false;
  bool file = false;
  {
    // The record's flags are written under the node's spin lock, taken
    // before the tree lock as everywhere.
    veskAcquireSpinLock(&local->spin_lock, 1, "UpdateLocalDirTree", __LINE__);
    struct Unlock {
      Mcb* node;
      ~Unlock() { veskReleaseSpinLock(&node->spin_lock, "UpdateLocalDirTree", __LINE__); }
    } unlock{local};
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (local->detached()) return;
    Link(r, local);
    core::InodeRecord* rec = local->record;
    file = !IsDirectory(rec);
    newer = static_cast<int32_t>(rec->version) < r->version;
    if (newer && file) {
      SetSyncFlags(rec, kSyncNewerOnServer);
      if (mode_ == Mode::kMount) {
        changed_list.push_back({static_cast<int64_t>(r->file_id), r->guid,
                                static_cast<uint32_t>(rec->version), local->inode_number});
      }
    }
    if (mode_ == Mode::kRefresh) rec->server_flags = r->server_flags;
    renamed = local->name != r->name && !Owed(r->guid);  // a rename not yet sent stays
  }
  if (newer) changed = true;
  if (newer || renamed) {
    platform::DebugTrace("TreeMerge", "drive %d: %s: inode %u (file %llu)%s%s", drive_,
                         mode_ == Mode::kMount ? "mount" : "refresh", local->inode_number,
                         static_cast<unsigned long long>(r->file_id),
                         newer ? " newer on the server" : "", renamed ? " renamed" : "");
  }
  const MergeEffects& effects = GetMergeEffects();
  if (newer && file && mode_ == Mode::kRefresh) {
    effects.notify_shell(drive_, platform::kShcneUpdateItem, local);
    effects.remote_set_version(static_cast<int32_t>(context_->GroupID.load()), context_->group_guid,
                               static_cast<int64_t>(r->file_id), r->guid, r->version,
                               static_cast<int64_t>(r->size));
  }
  if (!renamed) return;
  if (mode_ == Mode::kMount) {
    const uint32_t parent = local->record->parent_inode;
    LogIfFailed(
        InternalRenameInode(drive_, kMainContainer, local->inode_number, parent, parent, r->name),
        "rename in place");
  } else {
    const RecvTreeNode* p = r->parent;
    effects.remote_rename(static_cast<int32_t>(context_->GroupID.load()), context_->group_guid,
                          static_cast<int64_t>(r->file_id), r->guid, r->name,
                          static_cast<int64_t>(p->file_id), p->guid);
  }
}

// Makes the item of `r` under `parent` (held), under the parent's spin
// lock, as every create in a folder is made.
void TreeMerge::Create(RecvTreeNode* r, Mcb* parent) {
  const bool file = (r->attributes & core::kAttributeDirectory) == 0;
  NewInodeFields fields = FieldsFromRecvNode(*r);
  // Every field is set before the item becomes visible: the version of a
  // new file is 0 until its content came.
  if (file) {
    fields.sync_flag_bits = r->size != 0 ? kSyncNoDiffInode : kSyncNewerOnServer;
    if (r->version > 0) fields.version = 0;
  }
  Mcb* made = nullptr;
  veskAcquireSpinLock(&parent->spin_lock, 1, "UpdateLocalDirTree", __LINE__);
  // Deleted or moved away here while this merge ran: the queue's replay
  // takes the server the same way, so nothing is made again. Asked under
  // the folder's spin lock, which a delete or move out of it holds until
  // its row is stored. At mount no request runs, and owed_ says it all.
  const bool owed_now = mode_ == Mode::kRefresh && OwedNow(r->guid);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!parent->detached() && !owed_now) {
      made = InternalCreateInode(drive_, kMainContainer, parent->record, r->name, fields);
    }
    if (made != nullptr) {
      Link(r, made);
      Hold(made);
      if (file && r->version > 0 && mode_ == Mode::kMount) {
        new_list.push_back({static_cast<int64_t>(r->file_id), r->guid, 0, made->inode_number});
      }
    }
  }
  veskReleaseSpinLock(&parent->spin_lock, "UpdateLocalDirTree", __LINE__);
  platform::DebugTrace("TreeMerge", "drive %d: %s: file %llu v%d in folder inode %u: %s%u", drive_,
                       mode_ == Mode::kMount ? "mount" : "refresh",
                       static_cast<unsigned long long>(r->file_id), r->version,
                       parent->inode_number, made != nullptr ? "made inode " : "owed here ",
                       made != nullptr ? made->inode_number : 0u);
  if (made == nullptr) return;
  if (mode_ == Mode::kMount) changed = true;
  const MergeEffects& effects = GetMergeEffects();
  if (mode_ == Mode::kRefresh) {
    if (file && r->version > 0) {
      effects.remote_set_version(static_cast<int32_t>(context_->GroupID.load()),
                                 context_->group_guid, static_cast<int64_t>(r->file_id), r->guid,
                                 r->version, static_cast<int64_t>(r->size));
    }
    if ((r->server_flags & kServerHiddenB) == 0) {
      effects.notify_shell(drive_, platform::kShcneCreate, made);
    }
  }
  Release(made);
}

// Every item not yet sent below `top` (the topmost of each branch) goes to
// the nearest kept ancestor before `top` is deleted.
void TreeMerge::RescueUnsent(Mcb* top, Mcb* destination) {
  RescueUnsentItems(drive_, top, destination);
}

// A missing file whose changes the server never got is not deleted: it goes
// back into `destination` (held) under `name` when it is elsewhere (the
// holding folder), then becomes a new file of its own there, whose create
// takes that name. An item not yet sent found in the holding folder (an
// earlier merge may have left one there) goes back the same way. True when
// `item` (held) was kept.
bool TreeMerge::KeptAsNewFile(Mcb* item, Mcb* destination, std::u16string_view name) {
  const core::InodeRecord* record = nullptr;
  bool elsewhere = false;
  bool unsent = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (item->detached() || item->record == nullptr) return false;
    record = item->record;
    elsewhere = item->parent != destination || item->name != name;
    unsent = (LoadSyncFlags(record) & kSyncNotOnServer) != 0;
    if (!unsent && IsDirectory(record)) return false;
  }
  // The record stays while the node is held; KeepAsNewFile checks again
  // under the node's lock.
  if (!unsent && !HasUnsentContent(drive_, *record)) return false;
  const uint32_t inode = item->inode_number;
  if (elsewhere) MoveUnsentItem(drive_, item, destination, name);
  if (unsent) return true;
  bool kept = false;
  LogIfFailed(KeepAsNewFile(drive_, inode, &kept), "keeping a changed file the server lost");
  if (kept) {
    platform::DebugOutput("client",
                          "drive %d: inode %u held changes the server never got; "
                          "kept as a new file",
                          drive_, inode);
  }
  return kept;
}

// Deletes `item` and everything below it inside the container. The nodes
// leave the tree first, in one step under the tree lock, and only then are
// the inodes freed: a driver create that reuses a freed inode number must
// never find it still taken by a node. The caller holds no hold on `item`
// (a held node would only be detached, its children left naming deleted
// inodes).
void TreeMerge::DeleteLocalItem(Mcb* item) {
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (parent, inode), children first
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (item->detached() || item->parent == nullptr || item->parent == item) return;
    for (Mcb* n : SubtreePostOrder(item, true)) {
      if (n->record != nullptr && n->parent != nullptr && !IsDotName(n->name)) {
        order.push_back({n->parent->inode_number, n->inode_number});
      }
    }
    RemoveMcb(drive_, kMainContainer, item);
  }
  for (const auto& [parent, inode] : order) {
    LogIfFailed(InternalDeleteInode(drive_, kMainContainer, parent, inode),
                "delete of an item the server lost");
  }
}

// Whether `item` (held), missing where it was found, stays: the server has
// it, or something inside it, where this merge could not put it (a move of
// ours still owed puts the server's folder elsewhere here for now, or the
// move back failed). Deleted here, it would be lost until some later
// refresh made it again from the server's record, its content fetched
// anew, and nothing may ask one. A refresh is asked instead, within the
// bound: by then the move of ours has gone, and the server's tree says
// where the item ends.
bool TreeMerge::StaysUnplaced(Mcb* item) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (unplaced_.empty() || item->detached()) return false;
  const std::vector<Mcb*> subtree = SubtreePostOrder(item, true);
  const bool unplaced = std::any_of(subtree.begin(), subtree.end(), [&](const Mcb* n) {
    return n->record != nullptr && unplaced_.count(GuidOf(n->record->guid)) != 0;
  });
  if (!unplaced) return false;
  const bool ask = item->unplaced_merges < kUnplacedItemRefreshes;
  if (ask) {
    ++item->unplaced_merges;
    refresh_for_unplaced_ = true;
  }
  platform::DebugTrace("TreeMerge",
                       "drive %d: %s: inode %u (file %llu) stays: the server has it where this "
                       "merge cannot put it%s",
                       drive_, mode_ == Mode::kMount ? "mount" : "refresh", item->inode_number,
                       static_cast<unsigned long long>(item->record->file_id),
                       ask ? "" : " (left to a later refresh)");
  return true;
}

void TreeMerge::Settle() {
  const MergeEffects& effects = GetMergeEffects();
  const bool through_holding = mode_ == Mode::kRefresh && holding_ != nullptr;
  for (MissingItem& m : missing_) {
    if (m.reclaimed || m.node->detached()) continue;
    if (!through_holding && StaysUnplaced(m.node)) continue;
    if (mode_ == Mode::kMount) {
      // What the server lost and holds changes made here stays, as a new
      // file; what was never sent moves out of a folder that goes.
      if (KeptAsNewFile(m.node, m.origin, m.name)) continue;
      platform::DebugTrace("TreeMerge", "drive %d: mount: inode %u deleted", drive_,
                           m.node->inode_number);
      KeepChangedFiles(drive_, m.node);
      RescueUnsent(m.node, m.origin);
      // The hold goes first (see DeleteLocalItem); the node cannot go
      // meanwhile: nothing else runs on the volume at mount.
      Mcb* node = m.node;
      m.held = false;
      Release(node);
      DeleteLocalItem(node);
      changed = true;
    } else if (through_holding) {
      continue;  // the holding folder's whole content goes below
    } else {
      platform::DebugTrace("TreeMerge", "drive %d: refresh: inode %u to be deleted", drive_,
                           m.node->inode_number);
      RescueUnsent(m.node, m.origin);
      int64_t id = 0;
      Guid guid{};
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (m.node->detached()) continue;
        m.node->state_flags.fetch_or(kMcbMissingOnServer);
        id = static_cast<int64_t>(m.node->record->file_id);
        guid = GuidOf(m.node->record->guid);
      }
      effects.remote_delete(static_cast<int32_t>(context_->GroupID.load()), context_->group_guid,
                            id, guid);
    }
  }
  if (!through_holding || holding_->detached()) return;
  // The holding folder empties: unsent items first go back where their
  // missing ancestor was found (the root for what an earlier merge left).
  // A changed file goes back to its name where it was found.
  struct Content {
    Mcb* item;
    Mcb* origin;
    std::u16string name;
  };
  std::vector<Content> content;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (Mcb* c = holding_->first_child; c != nullptr; c = c->next_sibling) {
      if (c->detached() || IsDotName(c->name)) continue;
      Content kept{c, root_, c->name};
      for (const MissingItem& m : missing_) {
        if (m.node == c) {
          kept.origin = m.origin;
          kept.name = m.name;
        }
      }
      Hold(c);
      Hold(kept.origin);
      content.push_back(std::move(kept));
    }
  }
  for (auto& [item, origin, name] : content) {
    // Back where it was found, under its name (or a conflict name). Should
    // that fail, it waits in the holding folder rather than go.
    const bool stays = StaysUnplaced(item);
    if (stays) MoveUnsentItem(drive_, item, origin, name);
    if (stays || KeptAsNewFile(item, origin, name)) {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      Release(origin);
      Release(item);
      continue;
    }
    KeepChangedFiles(drive_, item);
    RescueUnsent(item, origin);
    std::unique_lock<std::recursive_mutex> guard(lock_);
    Release(origin);
    // Every hold of ours goes before the removal (see DeleteLocalItem);
    // the tree lock, still held, keeps the node meanwhile.
    for (MissingItem& m : missing_) {
      if (m.node == item && m.held) {
        m.held = false;
        Release(item);
      }
    }
    Release(item);
    DeleteLocalItem(item);
  }
}

ResultCode TreeMerge::Run() {
  LoadOwed();
  if (!Start()) return kVeskError;
  FindMissing(root_, false);
  IndexBelowMissing();
  WalkReceived();
  FindMissingInTakenBack();
  ReleaseBelowMissing();
  ResultCode result = kVeskOk;
  if (inbox_ != nullptr && !Stopped()) {
    int inbox_changed = 0;
    result = MergeInboxSubtree(drive_, kMainContainer, inbox_, true, &inbox_changed, true);
  }
  if (mode_ == Mode::kRefresh) RefreshSpecialFolders(drive_);
  if (!Stopped()) Settle();
  for (const auto& [file_id, guid] : deletes_to_queue_) {
    LogIfFailed(QueueDeleteFileByIdCmd(drive_, static_cast<int64_t>(file_id), guid),
                "the delete of a file deleted before the stop");
  }
  if (refresh_for_unplaced_) {
    platform::DebugOutput("client", "drive %d: tree refresh for items this merge left in place",
                          drive_);
    RequestTreeRefresh(drive_, context_->GroupID.load());
  }
  return result;
}

// Every link between the trees goes (the received tree is freed after),
// and every hold of the merge is given back.
void TreeMerge::Finish() {
  if (finished_) return;
  finished_ = true;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (RecvTreeNode& n : received_->nodes) {
    if (n.matched != nullptr) {
      if (n.matched->merge_counterpart == &n) n.matched->merge_counterpart = nullptr;
      n.matched = nullptr;
    }
  }
  for (MissingItem& m : missing_) {
    if (m.held) Release(m.node);
    Release(m.origin);
  }
  missing_.clear();
  for (Mcb* n : unentered_) Release(n);
  unentered_.clear();
  for (Mcb* n : below_missing_held_) Release(n);
  below_missing_held_.clear();
  below_missing_.clear();
  for (Mcb* n : taken_back_) Release(n);
  taken_back_.clear();
  if (holding_ != nullptr) Release(holding_);
  holding_ = nullptr;
}

[[nodiscard]] ResultCode RunMerge(DriveContext* context, RecvTree* received, Mode mode,
                                  const std::atomic<bool>* stop,
                                  std::vector<DiffListMaster>* new_list,
                                  std::vector<DiffListMaster>* changed_list, int* changed) {
  if (changed != nullptr) *changed = 0;
  if (context == nullptr || received == nullptr || received->root == nullptr ||
      TreeLock(context->fs_params.drive_slot, kMainContainer) == nullptr) {
    return kVeskError;
  }
  TreeMerge merge(context, received, mode, stop);
  const ResultCode result =
      platform::GuardedCall<ResultCode>(kVeskError, [&]() { return merge.Run(); });
  if (changed != nullptr) *changed = merge.changed ? 1 : 0;
  if (new_list != nullptr) *new_list = std::move(merge.new_list);
  if (changed_list != nullptr) *changed_list = std::move(merge.changed_list);
  return result;
}

}  // namespace

std::u16string HoldingName(const Guid& guid) {
  uint64_t first = 0;
  uint64_t second = 0;
  UuidToInt64Pair(guid, &first, &second);
  char text[40];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, first, second);
  return platform::Utf8ToUtf16(text);
}

[[nodiscard]] ResultCode UpdateLocalDirTreeMain(DriveContext* context, RecvTree* received,
                                                std::vector<DiffListMaster>* new_list,
                                                std::vector<DiffListMaster>* changed_list,
                                                int* changed) {
  return RunMerge(context, received, Mode::kMount, nullptr, new_list, changed_list, changed);
}

[[nodiscard]] ResultCode UpdateLocalDirTreeMain2(DriveContext* context, RecvTree* received,
                                                 int* changed, const std::atomic<bool>* stop) {
  return RunMerge(context, received, Mode::kRefresh, stop, nullptr, nullptr, changed);
}

}  // namespace vesk::client
