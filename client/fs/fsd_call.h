// FsdCall: one driver request as a handler sees it, and the pieces every
// handler uses: the request's volume, its checked request and reply views,
// the hooks, and scoped holds that give back an inode load or a node's spin
// lock on every path out of a handler, an exception included.
#ifndef VESK_CLIENT_FS_FSD_CALL_H_
#define VESK_CLIENT_FS_FSD_CALL_H_

#include <cstdint>
#include <initializer_list>

#include "client/common/server_flags.h"
#include "client/fs/fs_hooks.h"
#include "client/fs/fsd_records.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb.h"
#include "client/volume/mcb_tree.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

struct FsdCall {
  uint32_t code;
  int32_t drive;          // 0 to 25, checked
  DriveContext* context;  // published, and held open by the request's GatePass
  const FsHooks& hooks;
  FsdRequestView request;
  FsdReplyView reply;
  // The status the reply carries when the handler returns normally.
  uint32_t status = kNtUnsuccessful;
  // Data replies only: the number of data bytes written from offset 0.
  uint32_t data_length = 0;
};

// A handler fills the reply's results and sets call.status; the dispatcher
// writes tag, status and size. The ResultCode is for logs only.
using FsdHandler = ResultCode (*)(FsdCall& call);

// One inode load, given back when the scope ends.
class FsdInodeLoad {
 public:
  FsdInodeLoad(int32_t drive, int32_t container, uint32_t inode);
  ~FsdInodeLoad();
  FsdInodeLoad(const FsdInodeLoad&) = delete;
  FsdInodeLoad& operator=(const FsdInodeLoad&) = delete;

  [[nodiscard]] ResultCode result() const { return result_; }
  bool ok() const { return record_ != nullptr; }
  core::InodeRecord* record() const { return record_; }
  // The record; a failed load throws FsdBadInput.
  core::InodeRecord* RecordOrBadInput() const;
  // Keeps the load past the scope (the driver gives it back later).
  void Keep() { record_ = nullptr; }
  // Gives the load back now.
  void Release();

 private:
  int32_t drive_;
  int32_t container_;
  uint32_t inode_;
  ResultCode result_;
  core::InodeRecord* record_ = nullptr;
};

// The attached node of `inode` in the main container, held so that it
// cannot be freed while the handler uses it.
class HeldNode : public InodeMcbHold {
 public:
  HeldNode(int32_t drive, uint32_t inode) : InodeMcbHold(drive, kMainContainer, inode) {}
};

// A node's spin lock (the VeskCore named lock on its word), tagged with the
// holder's name.
class NodeSpinLock {
 public:
  NodeSpinLock(Mcb* node, const char* owner);
  ~NodeSpinLock();
  NodeSpinLock(const NodeSpinLock&) = delete;
  NodeSpinLock& operator=(const NodeSpinLock&) = delete;

 private:
  Mcb* node_;
  const char* owner_;
};

// The spin locks of up to four nodes (a rename's item, the item it
// replaces and the two directories), taken in one total order (inode
// number; a node named twice is locked once) and released in reverse, so
// that handlers locking several nodes never wait on each other in a cycle.
// Every node is held by use count for the scope.
class OrderedNodeLocks {
 public:
  OrderedNodeLocks(std::initializer_list<Mcb*> nodes, const char* owner);
  ~OrderedNodeLocks();
  OrderedNodeLocks(const OrderedNodeLocks&) = delete;
  OrderedNodeLocks& operator=(const OrderedNodeLocks&) = delete;

 private:
  Mcb* nodes_[4] = {};
  int count_ = 0;
  const char* owner_;
};

// Writes the main container's free file-block count into the reply at
// `offset` when the handler's scope ends, on every path out of it.
class FreeBlocksReply {
 public:
  FreeBlocksReply(const FsdCall& call, size_t offset) : call_(call), offset_(offset) {}
  ~FreeBlocksReply();
  FreeBlocksReply(const FreeBlocksReply&) = delete;
  FreeBlocksReply& operator=(const FreeBlocksReply&) = delete;

 private:
  const FsdCall& call_;
  size_t offset_;
};

// Shared routines of the handlers.
// True when the client flag word has `bit` (ClientState::client_flags).
bool HasClientFlag(uint32_t bit);
// True for a directory's record.
inline bool IsDirectoryRecord(const core::InodeRecord* r) {
  return (r->attributes & core::kAttributeDirectory) != 0;
}
// This client's identifier on the server; 0 before the user information.
int64_t ThisClientId();
// 1 when the inode loads from the main container and the server has not
// marked it read-only (kServerReadOnly).
int IsInodeWritable(int32_t drive, uint32_t inode);
// The same for a record the caller has loaded already.
inline int IsRecordWritable(const core::InodeRecord* r) {
  return (r->server_flags & kServerReadOnly) == 0 ? 1 : 0;
}
// The main container's free file-block count; 0 when it is not open.
uint32_t GetFreeFileBlocks(int32_t drive);
// Ors `mask` into the inode's flag word and counts up its node's change
// counter. The caller holds the node's spin lock, which guards the flag word.
void MarkInodeChanged(int32_t drive, core::InodeRecord* record, uint32_t mask);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FSD_CALL_H_
