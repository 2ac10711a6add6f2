// The drive item remover of the FUSE drives: the client's calls on drive
// paths ("X:\a\b") become system calls on the letter's mount, which the
// driver hands back to the client's own request handlers.
//
// Linux has no share modes, so the exclusive open is a hold the driver
// keeps: granted only while no handle of the file is open, and while held
// every open, unlink or rename of the file fails with EBUSY. Deleting an
// open file is refused as "in use" rather than left to POSIX's delete after
// the last close: the callers expect an open file to stay. The delete holds
// the file while it unlinks it, so that no open can come in between.
#ifndef VESK_CLIENT_APP_MOUNT_ITEM_REMOVER_H_
#define VESK_CLIENT_APP_MOUNT_ITEM_REMOVER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "client/volume/drive_subtree.h"
#include "driver/fuse_driver_channel.h"

namespace vesk::client {

class MountItemRemover : public DriveItemRemover {
 public:
  // `channel` must outlive the remover.
  explicit MountItemRemover(driver::FuseDriverChannel& channel) : channel_(channel) {}
  // Ends the holds still kept.
  ~MountItemRemover() override;

  // A folder that holds only files a past mount left hidden (deleted while
  // open) is listed, which deletes them, and removed.
  bool RemoveDirectory(std::u16string_view path) override;
  bool DeleteFile(std::u16string_view path) override;
  // Gives the owner write permission (clears the read-only attribute).
  void SetNormalAttributes(std::u16string_view path) override;
  DriveCallResult OpenExclusive(std::u16string_view path) override;
  void CloseExclusive(std::u16string_view path) override;
  DriveCallResult DeleteFileAt(std::u16string_view path) override;
  // Nothing is deleted: the file is held (opens meanwhile fail with EBUSY,
  // and none can be open when the hold is granted), `replace` runs, the
  // kernel's cached attributes and pages of the file are dropped, and the
  // hold ends. Its name, node id and attributes stay as they were.
  DriveCallResult ReplaceFileContent(std::u16string_view path,
                                     const std::function<void()>& replace) override;
  // renameat2 with RENAME_NOREPLACE.
  DriveCallResult MoveItem(std::u16string_view from, std::u16string_view to) override;

 private:
  struct Held {
    uint32_t drive;
    uint64_t node_id;
  };

  driver::FuseDriverChannel& channel_;
  std::mutex mu_;
  std::map<std::u16string, Held, std::less<>> held_;  // by the path it was taken with
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_MOUNT_ITEM_REMOVER_H_
