// DriveContext: the client's record of one drive letter (one volume slot).
//
// Every part of the client that works on a mounted volume reaches its group
// identity, rights, special folders, trees, container parameters and cipher
// handle through it. The record lives as long as the process; a mount resets
// and fills it, an unmount empties it.
//
// Life of a record, and the invariants that keep lookups safe:
//   free        GroupID 0, gate closed. Only the mount and unmount paths
//               (under VolumeLock) touch it.
//   filling     InitDriveContext, then the mount fills the DriveFields and the
//               live fields, opens containers and trees. GroupID stays 0, so
//               no lookup finds the half-filled volume.
//   published   PublishDriveContext opens the request gate and then stores
//               GroupID (release). Lookups load it (acquire) and so see every
//               field the mount wrote. The DriveFields no longer change.
//   draining    the unmount closes the gate and waits for the requests in
//               flight (RequestGate::CloseAndDrain) before any teardown.
//   free again  the unmount clears GroupID and calls ClearDriveContext.
//
// The locks are members built with the record and never reset or wiped: a
// reset only ever touches data fields.
#ifndef VESK_CLIENT_VOLUME_DRIVE_CONTEXT_H_
#define VESK_CLIENT_VOLUME_DRIVE_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/volume/request_gate.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/thread_annotations.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct Mcb;            // a node of an in-memory container tree
struct CmdQueueState;  // the volume's command queue (its database, threads, locks)

// GroupFlags bits.
inline constexpr uint32_t kGroupFlagPersonal = 0x1;
inline constexpr uint32_t kGroupFlagReadOnlyGroup = 0x4;
// UserFlags bits.
inline constexpr uint32_t kUserFlagPersonal = 0x10000;
inline constexpr uint32_t kUserFlagFullRights = 0x20000;

// The special-folder inode numbers, in order; kNoSpecialFolder when none.
enum SpecialFolder : int {
  kSpecialMainFolder = 0,        // main container; nothing sets it
  kSpecialReceivedDocs = 1,      // main container; nothing sets it
  kSpecialUnusedWord = 2,        // reset to 0, not used
  kSpecialDiffFolder = 3,        // second container's "Diff" folder (kind 1)
  kSpecialDeletedFolder = 4,     // second container; not used
  kSpecialMainFolder2 = 5,       // main container; not used
  kSpecialPriorityFolder = 6,    // main container's kind-4 folder: downloaded first
  kSpecialRestrictedFolder = 7,  // main container; set by the access check
  kSpecialKind5Folder = 8,       // main container's kind-5 folder
  kSpecialFolderCount = 9,
};
inline constexpr int32_t kNoSpecialFolder = -1;

// Most entries the process black list of a drive holds.
inline constexpr size_t kBlackListCapacity = 64;

// The fields the mount writes before the record is published and that do not
// change while it is. Their default values are the values of a reset.
struct DriveFields {
  uint32_t GroupFlags = 0;
  uint32_t UserFlags = 0;
  Guid group_guid{};         // GroupUUID in 16-byte form; the container key comes from it
  char GroupUUID[40] = {};   // dashed 36-character text, NUL-terminated
  uint32_t personal = 0;     // 1 for a personal space
  uint32_t full_rights = 0;  // UserFlags & kUserFlagFullRights
  int64_t InboxID = 0;
  uint32_t MemberRight = 0;
  int32_t quota_mib = 0;               // server storage quota; 0 means no room left
  core::FsParams fs_params{};          // its drive_slot is the drive index
  Mcb* tree_roots[2] = {};             // per container; the tree owner sets and frees them
  CmdQueueState* cmd_queue = nullptr;  // owned by the command queue
};

struct DriveContext : DriveFields {
  DriveContext() = default;
  DriveContext(const DriveContext&) = delete;
  DriveContext& operator=(const DriveContext&) = delete;

  // The server's group identifier; 0 while the slot is free. Stored last at
  // mount (PublishDriveContext), so a non-zero value means a complete volume.
  std::atomic<uint32_t> GroupID{0};

  // Fields that commands change while the volume is published.
  std::atomic<int32_t> ReadOnly{0};
  std::atomic<uint32_t> AccessOnDemand{1};
  std::atomic<uint32_t> remount{0};  // 1 while the mount releases a stale letter
  std::atomic<int32_t> special_folders[kSpecialFolderCount];
  std::atomic<uint32_t> last_tree_request_tick{0};

  // The group name, the volume label's source (at most 63 units); the label
  // command replaces it while the volume is published.
  std::u16string GroupName() const;
  void SetGroupName(std::u16string_view name);

  // Owned by the record: made by InitDriveContext, freed by the next reset
  // or by ClearDriveContext.
  CipherHandle* cipher = nullptr;

  // Per container; guards that container's tree.
  std::recursive_mutex tree_locks[2];
  // Orders this volume's exchanges with the server: held by a queue pass
  // from its send to the applied answer, and by the tree refresh from its
  // tree request to the merged answer, so that neither overlaps the other
  // on the server. Held across round trips and waits: never taken by a
  // driver request or the GUI listener. Taken before busy_lock.
  RecursiveMutex server_order_lock;
  // Held while a volume's local state is made to match the server: the
  // queue pass's work before and after its send, a tree merge (refreshed
  // or pushed), the teardown. Never held across a round trip or a sleep:
  // a pushed tree waits for it on the GUI listener thread.
  RecursiveMutex busy_lock ACQUIRED_AFTER(server_order_lock);
  Mutex black_list_lock;
  // Executable names refused on this drive, at most kBlackListCapacity.
  std::vector<std::u16string> black_list GUARDED_BY(black_list_lock);

  RequestGate gate;

 private:
  mutable Mutex group_name_lock_;
  std::u16string group_name_ GUARDED_BY(group_name_lock_);
};

// Resets `context` for drive `drive_index` and gives it a new cipher handle
// (freeing the one it held). Only for a record that is not published.
// kVeskNoMoreMemory when no cipher handle can be made.
[[nodiscard]] ResultCode InitDriveContext(int32_t drive_index, DriveContext* context);

// Makes a reset record visible to lookups: opens its request gate, then
// stores `group_id` (not 0). Call once every field is filled.
void PublishDriveContext(DriveContext* context, uint32_t group_id);

// Empties a record whose volume is torn down: GroupID 0, values reset, the
// cipher handle freed. The gate must have been drained.
void ClearDriveContext(DriveContext* context);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVE_CONTEXT_H_
