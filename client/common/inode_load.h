// Loads of VeskCore inodes held by the client. A load pins the inode's
// record in memory until it is given back; every load is given back once.
#ifndef VESK_CLIENT_COMMON_INODE_LOAD_H_
#define VESK_CLIENT_COMMON_INODE_LOAD_H_

#include <cstdint>

#include "core/vesk_core.h"
#include "util/result_code.h"

namespace vesk::client {

// Gives back a load taken with veskLoadInode. It fails only when the inode
// was freed or its container closed while loaded, a broken invariant of the
// caller's: the failure is logged, as there is nothing else to undo.
void UnloadInodeOrLog(uint32_t slot, uint32_t container, uint32_t inode);

// Logs an undo step that failed. What the step could not take back (an
// entry, a half-made inode) stays in the container for its check to find;
// the failure is logged so that it is never silent. `rc` kVeskOk logs nothing.
void LogIfUndoFailed(ResultCode rc, const char* step);

// Where inodes are loaded from: VeskCore, or a test's own records. Each
// Load that succeeds is paired with one Unload of the same inode.
class InodeSource {
 public:
  virtual ~InodeSource() = default;
  // kVeskOk and the in-memory record of `inode` in `container`, or the
  // failure and null.
  [[nodiscard]] virtual ResultCode Load(uint32_t container, uint32_t inode,
                                        core::InodeRecord** record) = 0;
  virtual void Unload(uint32_t container, uint32_t inode) = 0;
};

// Loads through VeskCore from the volume slot `slot`.
class CoreInodeSource : public InodeSource {
 public:
  explicit CoreInodeSource(uint32_t slot) : slot_(slot) {}
  [[nodiscard]] ResultCode Load(uint32_t container, uint32_t inode,
                                core::InodeRecord** record) override;
  void Unload(uint32_t container, uint32_t inode) override;

 private:
  uint32_t slot_;
};

// An inode loaded for a scope; get() is null when the load failed.
class LoadedInode {
 public:
  LoadedInode(InodeSource& inodes, uint32_t container, uint32_t inode)
      : inodes_(inodes), container_(container), inode_(inode) {
    result_ = inodes.Load(container, inode, &record_);
    if (result_ == kVeskOk && record_ == nullptr) result_ = kVeskError;
    if (result_ != kVeskOk) record_ = nullptr;
  }
  ~LoadedInode() {
    if (ok()) inodes_.Unload(container_, inode_);
  }
  LoadedInode(const LoadedInode&) = delete;
  LoadedInode& operator=(const LoadedInode&) = delete;
  bool ok() const { return result_ == kVeskOk; }
  [[nodiscard]] ResultCode result() const { return result_; }
  core::InodeRecord* get() const { return record_; }

 private:
  InodeSource& inodes_;
  uint32_t container_;
  uint32_t inode_;
  core::InodeRecord* record_ = nullptr;
  ResultCode result_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_INODE_LOAD_H_
