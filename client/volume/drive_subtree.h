// Deleting a subtree through the mounted drive, so that the driver's own
// delete handling (and its notices) applies to every item.
#ifndef VESK_CLIENT_VOLUME_DRIVE_SUBTREE_H_
#define VESK_CLIENT_VOLUME_DRIVE_SUBTREE_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "client/volume/mcb.h"
#include "util/result_code.h"

namespace vesk::client {

// What a call through the drive came to.
enum class DriveCallResult {
  kOk,
  kInUse,     // another open of the item keeps it (sharing violation)
  kNotFound,  // no item at the path
  kFailed,    // anything else
};

// The file-system calls the client makes on drive paths ("X:\a\b"), which
// the drive hands back to the client's own request handlers.
class DriveItemRemover {
 public:
  virtual ~DriveItemRemover() = default;
  virtual bool RemoveDirectory(std::u16string_view path) = 0;
  virtual bool DeleteFile(std::u16string_view path) = 0;
  // Clears a file's read-only and other attributes before its delete.
  virtual void SetNormalAttributes(std::u16string_view path) = 0;

  // Opens the file for all access with no sharing, so that nobody else can
  // have it open meanwhile; kInUse while another open exists. A kOk open is
  // ended by CloseExclusive. A drive that cannot tell answers kFailed, which
  // callers treat as "in use": they never replace a file they could not
  // hold.
  virtual DriveCallResult OpenExclusive(std::u16string_view path) {
    (void)path;
    return DriveCallResult::kFailed;
  }
  virtual void CloseExclusive(std::u16string_view path) { (void)path; }
  // DeleteFile that tells "not found" and "in use" apart.
  virtual DriveCallResult DeleteFileAt(std::u16string_view path) {
    return DeleteFile(path) ? DriveCallResult::kOk : DriveCallResult::kFailed;
  }
  // Puts new content into the file at `path` in place, keeping the item
  // (its inode, name and handles-to-be): `replace` changes the file's
  // record and blocks while no other open of the file can exist, and
  // afterwards the drive keeps nothing it cached of the old content. kInUse
  // while another open exists and kNotFound when there is no file at the
  // path (`replace` then does not run); kOk once `replace` has run (its own
  // outcome is the caller's). The caller marks the file replacing
  // (kSyncReplacing) around the call.
  //
  // By default, for a drive whose caches of a file go with its delete:
  // attributes cleared, the file deleted through the drive (the mark makes
  // the handler of that delete change nothing; the delete is refused while
  // another open exists), then `replace`. A drive that can hold a file
  // against opens and drop its caches directly does that instead.
  virtual DriveCallResult ReplaceFileContent(std::u16string_view path,
                                             const std::function<void()>& replace) {
    SetNormalAttributes(path);
    const DriveCallResult deleted = DeleteFileAt(path);
    if (deleted == DriveCallResult::kOk) replace();
    return deleted;
  }
  // Moves the item at `from` to `to` on the same drive, never replacing an
  // item already at `to`. kInUse while the item is held; kNotFound when
  // there is nothing at `from`. A drive that cannot move answers kFailed.
  virtual DriveCallResult MoveItem(std::u16string_view from, std::u16string_view to) {
    (void)from;
    (void)to;
    return DriveCallResult::kFailed;
  }
};

// The remover in force; none until the drive installs one (the caller keeps
// ownership and clears it before destroying it).
void SetDriveItemRemover(DriveItemRemover* remover);
DriveItemRemover* GetDriveItemRemover();

// Deletes every item below `node`, children first, then `node`, through the
// remover. Each item's sync flags get kSyncNotOnServer and kSyncClientDelete first (the driver then
// queues no server delete for it) and lose them again when its delete
// fails. Files the driver hid until their last close are left to it (the
// folder that holds one stays while its handles do). Each node is held
// while it is handled. Paths run from the node
// whose inode is `stop`. kVeskOk, or kVeskError when any item remained (or
// no remover is installed).
[[nodiscard]] ResultCode DeleteSubtreeOnDrive(int32_t drive, int32_t container, uint32_t stop,
                                              Mcb* node);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVE_SUBTREE_H_
