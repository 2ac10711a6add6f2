// HeldNode: a tree node found under its container's tree lock and held
// (use count) for the life of the object, so that it stays valid, perhaps
// detached, after the lock is left; and, on demand, the node's spin lock,
// which the object gives back when it ends.
#ifndef VESK_CLIENT_SYNC_HELD_NODE_H_
#define VESK_CLIENT_SYNC_HELD_NODE_H_

#include <cstdint>
#include <mutex>

#include "client/common/result_log.h"
#include "client/volume/mcb.h"
#include "client/volume/mcb_tree.h"
#include "core/vesk_core.h"

namespace vesk::client {

class HeldNode {
 public:
  // Runs `find` (returning an Mcb* or none) under the tree lock of
  // `container` and holds what it found.
  template <typename Find>
  HeldNode(int32_t drive, int32_t container, Find find) : drive_(drive), container_(container) {
    std::recursive_mutex* tree_lock = TreeLock(drive, container);
    if (tree_lock == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(*tree_lock);
    node_ = find();
    if (node_ != nullptr) HoldMcb(drive, container, node_);
  }
  ~HeldNode() {
    Unlock();
    if (node_ != nullptr) ReleaseMcb(drive_, container_, node_);
  }
  HeldNode(const HeldNode&) = delete;
  HeldNode& operator=(const HeldNode&) = delete;

  Mcb* get() const { return node_; }

  // Takes the node's spin lock, waiting; `owner` and `line` tag the holder.
  void Lock(const char* owner, uint32_t line) {
    if (node_ == nullptr || locked_) return;
    veskAcquireSpinLock(&node_->spin_lock, 1, owner, line);
    owner_ = owner;
    locked_ = true;
  }
  void Unlock() {
    if (!locked_) return;
    veskReleaseSpinLock(&node_->spin_lock, owner_, __LINE__);
    locked_ = false;
  }

 private:
  int32_t drive_;
  int32_t container_;
  Mcb* node_ = nullptr;
  const char* owner_ = "";
  bool locked_ = false;
};

// An inode of a volume loaded through VeskCore (load count +1) for the life
// of the object; none when it cannot be loaded.
class LoadedCoreInode {
 public:
  LoadedCoreInode(int32_t drive, int32_t container, uint32_t inode)
      : drive_(drive), container_(container), inode_(inode) {
    if (veskLoadInode(static_cast<uint32_t>(drive), static_cast<uint32_t>(container), inode,
                      &record_) != kVeskOk) {
      record_ = nullptr;
    }
  }
  ~LoadedCoreInode() {
    if (record_ != nullptr) {
      LogIfFailed(
          veskUnloadInode(static_cast<uint32_t>(drive_), static_cast<uint32_t>(container_), inode_),
          "inode unload");
    }
  }
  LoadedCoreInode(const LoadedCoreInode&) = delete;
  LoadedCoreInode& operator=(const LoadedCoreInode&) = delete;

  core::InodeRecord* get() const { return record_; }

 private:
  int32_t drive_;
  int32_t container_;
  uint32_t inode_;
  core::InodeRecord* record_ = nullptr;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_HELD_NODE_H_
