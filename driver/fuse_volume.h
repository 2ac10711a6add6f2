// FuseVolume: one mounted letter. A libfuse low-level session mounted at the
// letter's folder, whose operations become the driver's numbered file-system
// requests (FsdRequests). The session loop runs on its own thread with a
// large pool of workers, because a handler may block for seconds waiting on
// the server's lock.
#ifndef VESK_DRIVER_FUSE_VOLUME_H_
#define VESK_DRIVER_FUSE_VOLUME_H_

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "driver/fsd_requests.h"
#include "platform/driver_channel.h"

struct fuse_session;

namespace vesk::driver {

class FuseVolume {
 public:
  // Worker threads of the session loop: far more than the handlers that
  // may block at once.
  static constexpr unsigned kMaxThreads = 64;
  static constexpr size_t kMaxTransfer = 1 << 20;

  // `callback` must outlive the volume.
  FuseVolume(const platform::DriverRequestCallback* callback, uint32_t drive, char letter,
             std::string mount_point);
  ~FuseVolume();
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  // Mounts and starts the session loop; 0 or an errno. With `beneath`, the
  // mount goes under the dead mount that covers the folder, which is then
  // detached; EINVAL or ENOSYS when the kernel cannot (nothing changed).
  int Mount(bool beneath);
  // Takes the volume out of the name space at once (a lazy unmount; with
  // `force` also cutting the kernel connection so that open handles fail).
  // Safe from any thread.
  void Detach(bool force);
  // Detach, then join the loop and free the session. Not from a session
  // thread.
  void Unmount(bool force);

  // Frees, through FREE_INODE, every deleted inode whose node the kernel
  // still holds: a mount that goes gets no forget for them. From now on a
  // delete frees its inode at once. Not under the channel's lock: the
  // client's handler may call back into the channel.
  void FreeDeletedInodes();

  // Handles open on the volume (files and directories).
  size_t OpenHandles() const;
  // Open handles of one inode.
  size_t OpenCount(uint32_t inode) const;
  // The inode a node id names; 0 when it was deleted since.
  uint32_t InodeOfNode(uint64_t node_id) const { return InodeOf(node_id); }

  // What a hold of a file keeps out: an exclusive hold every open, unlink
  // and rename of it; a hold for delete opens and renames, so that the
  // unlink it was taken for finds the file closed (see FuseDriverChannel).
  enum class HoldKind : uint8_t { kExclusive, kForDelete };
  int Hold(uint64_t node_id, HoldKind kind);
  // Ends the hold of the node; nothing when the node was deleted since (its
  // inode number may hold another file now).
  void Unhold(uint64_t node_id);
  // SAVE_SUPER with `label`; 0 or an errno.
  int SaveLabel(std::u16string_view label);

  // Drops the kernel's cached entry `name` under the directory at `dir_path`
  // (folders below the root, '/'-separated, empty for the root) and the
  // cached attributes and data of the item itself.
  void InvalidatePath(std::string_view dir_path, std::string_view name);
  // Drops the kernel's cached attributes and data of the item behind
  // `node_id`, and what the last open saw of it, so that the next open
  // keeps no cached page. Its entries (names) stay.
  void InvalidateNode(uint64_t node_id);

  const std::string& mount_point() const { return mount_point_; }

  // The operations, called by libfuse through the session's user data.
  struct Ops;

 private:
  friend struct Ops;

  // The inode behind a node id; 0 when the id names an item deleted since.
  uint32_t InodeOf(uint64_t node_id) const;
  uint64_t NodeIdOf(uint32_t inode) const;
  // A delete of `inode` succeeded: true when its inode is to be freed now,
  // false when that waits for the kernel to forget the deleted node.
  [[nodiscard]] bool NoteDeleted(uint32_t inode);
  // The kernel took `count` more references (lookups) of `node_id`.
  void NoteLookups(uint64_t node_id, uint64_t count);
  // The kernel let go of `count` references of `node_id`: the inode to free
  // now (a deleted one it held last), else 0.
  uint32_t NoteForgotten(uint64_t node_id, uint64_t count);
  // FREE_INODE for a deleted inode; a failure is logged (the consistency
  // check frees what is left).
  void FreeInode(uint32_t inode);
  // Counts a handle of the node `node_id` (inode `inode`) opened: 0, or
  // (nothing counted) EBUSY while the inode is held, ESTALE once the node
  // was deleted after the caller looked it up. A deleted inode stays
  // allocated, unnamed, until FREE_INODE, so without the second check an
  // open could slip in between a hold for delete and its unlink and keep
  // a file no name reaches.
  [[nodiscard]] int NoteOpened(uint64_t node_id, uint32_t inode);
  bool IsHeld(uint32_t inode) const;
  // Whether a hold keeps an unlink of `inode` out (an exclusive one).
  bool HeldAgainstUnlink(uint32_t inode) const;
  // Whether the kernel may keep the file's cached pages: its attributes
  // are those of the last open. Remembers `info` for the next open.
  bool SameAsLastOpen(const InodeInfo& info);
  // The size of open file `inode` as this mount last knew it: false when it
  // does not know it. A read or write needs only the size of the file, and
  // asking the client for it costs a load and an unload per request.
  bool KnownSize(uint32_t inode, uint64_t* size) const;
  // The version of what the mount knows of sizes: taken before a size is
  // asked of the client, and given back to RememberSize with it.
  uint64_t SizeEpoch() const;
  // Remembers the size of open file `inode` read from the client: kept
  // only while the file is open and nothing was forgotten since `epoch`
  // (a notice that came between the question and the answer may have made
  // the answer old).
  void RememberSize(uint32_t inode, uint64_t size, uint64_t epoch);
  // A write through this mount ended at `end`: a known size grows to it.
  void NoteWrittenTo(uint32_t inode, uint64_t end);
  // Forgets the size of `inode` (0: of every file).
  void ForgetSize(uint32_t inode);
  // Counts a handle of `inode` closed; true when it was the last handle
  // of an item whose delete waits for it (`*dir` its folder; it is then
  // marked as being deleted).
  bool NoteClosed(uint32_t inode, uint32_t* dir);
  // The delete of hidden `inode` waits until its last handle closes: true
  // when a handle is still open or another delete of it runs; false when the
  // caller must delete it now (it is then marked as being deleted).
  [[nodiscard]] bool NotePendingDelete(uint32_t inode, uint32_t dir);
  // Marks a hidden file that no handle, pending delete or running delete of
  // this mount holds as being deleted; false when something holds it.
  [[nodiscard]] bool ClaimLeftOver(uint32_t inode);
  // The delete of a hidden file is over (done or failed).
  void EndDelete(uint32_t inode);

  FsdRequests fsd_;
  const char letter_;
  const std::string mount_point_;
  // Guards session_ against an unmount while a notice uses it.
  mutable std::shared_mutex session_mu_;
  fuse_session* session_ = nullptr;
  bool detached_ = false;
  std::thread loop_;
  unsigned long connection_ = 0;  // the kernel's connection number (st_dev)

  mutable std::mutex mu_;
  // Generation of each inode number that has been deleted at least once; a
  // node id carries the generation it was made with.
  std::unordered_map<uint32_t, uint32_t> generation_;
  std::unordered_map<uint32_t, size_t> open_count_;
  size_t open_handles_ = 0;
  // Files deleted while open, hidden until their last close: inode -> folder.
  std::unordered_map<uint32_t, uint32_t> pending_delete_;
  // Hidden files whose delete runs now.
  std::unordered_set<uint32_t> deleting_;
  // Files held, and how.
  std::unordered_map<uint32_t, HoldKind> held_;
  // What each file looked like at its last open.
  struct OpenedAs {
    uint64_t size, write_time, creation_time;
    uint32_t server_flags;
    uint8_t attributes;
    bool operator==(const OpenedAs&) const = default;
  };
  std::unordered_map<uint32_t, OpenedAs> opened_as_;
  // The size of each open file whose size the mount knows: from its open or
  // a load, raised by the writes through this mount. Forgotten at a resize,
  // at the file's last close and at every notice of a change the client
  // made, which is how a change made elsewhere reaches an open file.
  std::unordered_map<uint32_t, uint64_t> known_sizes_;
  uint64_t size_epoch_ = 0;  // counts the forgets of known_sizes_
  // The kernel's references (lookups) of each node id it holds.
  std::unordered_map<uint64_t, uint64_t> lookups_;
  // Deleted inodes waiting for the kernel to forget their node: inode ->
  // the node id the kernel holds.
  std::unordered_map<uint32_t, uint64_t> unfreed_;
  bool free_at_once_ = false;  // set by FreeDeletedInodes
};

}  // namespace vesk::driver

#endif  // VESK_DRIVER_FUSE_VOLUME_H_
