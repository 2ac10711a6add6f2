/*
 * Scoped helpers and small lookups for the driver-request handlers. FsdInodeLoad keeps an inode
 * record loaded until it is released or destroyed. NodeSpinLock and OrderedNodeLocks hold node
 * spin locks for a scope, and FreeBlocksReply writes the free-block count into the reply as it
 * goes out of scope. The free functions read the client state and the super block, with a missing
 * one read as zero or false.
 */
#include "client/fs/fsd_call.h"

#include <algorithm>
#include <mutex>

#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"

namespace vesk::client {

FsdInodeLoad::FsdInodeLoad(int32_t drive, int32_t container, uint32_t inode)
    : drive_(drive), container_(container), inode_(inode) {
  core::InodeRecord* record = nullptr;
  result_ = veskLoadInode(drive, container, inode, &record);
  // record_ stays null unless the load succeeded, so only a loaded record is ever unloaded.
  if (result_ == kVeskOk) record_ = record;
}

FsdInodeLoad::~FsdInodeLoad() {
  if (record_ != nullptr) UnloadInodeOrLog(drive_, container_, inode_);
}

void FsdInodeLoad::Release() {
  if (record_ != nullptr) UnloadInodeOrLog(drive_, container_, inode_);
  // Clearing record_ keeps the destructor from unloading it a second time.
  record_ = nullptr;
}

core::InodeRecord* FsdInodeLoad::RecordOrBadInput() const {
  // Lets a handler treat a failed load as bad input by throwing FsdBadInput.
  if (record_ == nullptr) throw FsdBadInput{};
  return record_;
}

NodeSpinLock::NodeSpinLock(Mcb* node, const char* owner) : node_(node), owner_(owner) {
  veskAcquireSpinLock(&node_->spin_lock, 1, owner_, __LINE__);
}

NodeSpinLock::~NodeSpinLock() { veskReleaseSpinLock(&node_->spin_lock, owner_, __LINE__); }

OrderedNodeLocks::OrderedNodeLocks(std::initializer_list<Mcb*> nodes, const char* owner)
    : owner_(owner) {
  for (Mcb* node : nodes) {
    // Null nodes and any node past the fourth are skipped without error. A repeated node is kept
    // once, so its spin lock is not taken twice.
    if (node == nullptr || count_ == 4) continue;
    if (std::find(nodes_, nodes_ + count_, node) != nodes_ + count_) continue;
    nodes_[count_++] = node;
  }
  // Locks are taken in ascending inode order, so callers that name the same nodes in any order
  // lock them alike. For example, nodes with inodes 9 and 3 lock 3, then 9.
  std::sort(nodes_, nodes_ + count_,
            [](const Mcb* a, const Mcb* b) { return a->inode_number < b->inode_number; });
  for (int i = 0; i < count_; ++i) veskAcquireSpinLock(&nodes_[i]->spin_lock, 1, owner_, __LINE__);
}

OrderedNodeLocks::~OrderedNodeLocks() {
  // Released in the reverse of the order they were taken.
  for (int i = count_ - 1; i >= 0; --i)
    veskReleaseSpinLock(&nodes_[i]->spin_lock, owner_, __LINE__);
}

FreeBlocksReply::~FreeBlocksReply() {
  // The dispatcher checked the reply's size against the code's: the word fits.
  if (offset_ + sizeof(uint32_t) <= call_.reply.capacity()) {
    call_.reply.Put<uint32_t>(offset_, GetFreeFileBlocks(call_.drive));
  }
}

bool HasClientFlag(uint32_t bit) {
  const ClientState* state = GetClientState();
  // No client state reads as the flag being clear.
  return state != nullptr && (state->client_flags.load() & bit) != 0;
}

int64_t ThisClientId() {
  const ClientState* state = GetClientState();
  return state != nullptr ? state->Identity().client_id : 0;
}

int IsInodeWritable(int32_t drive, uint32_t inode) {
  FsdInodeLoad loaded(drive, kMainContainer, inode);
  // An inode that cannot be loaded counts as not writable.
  if (!loaded.ok()) return 0;
  return IsRecordWritable(loaded.record());
}

uint32_t GetFreeFileBlocks(int32_t drive) {
  core::SuperBlock* super = nullptr;
  // A failed super-block load reads as zero free blocks.
  if (veskLoadSuper(drive, kMainContainer, &super) != kVeskOk || super == nullptr) return 0;
  return core::LoadFreeFileBlocks(super);
}

void MarkInodeChanged(int32_t drive, core::InodeRecord* record, uint32_t mask) {
  SetFlagWordBits(record, mask);
  // The flag bits go on the record first. The change counter is bumped only when a node for the
  // inode is found.
  HeldNode node(drive, record->inode_number);
  if (node.get() != nullptr) node.get()->change_counter.fetch_add(1);
}

}  // namespace vesk::client
