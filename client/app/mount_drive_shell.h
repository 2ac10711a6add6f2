// The drive shell of the FUSE drives: a volume's label is stored through the
// mounted volume's SAVE_SUPER request, as the file-system driver would.
// Every other call goes to the shell given.
#ifndef VESK_CLIENT_APP_MOUNT_DRIVE_SHELL_H_
#define VESK_CLIENT_APP_MOUNT_DRIVE_SHELL_H_

#include "driver/fuse_driver_channel.h"
#include "platform/drive_shell.h"

namespace vesk::client {

class MountDriveShell : public platform::DriveShell {
 public:
  // Both must outlive the shell.
  MountDriveShell(driver::FuseDriverChannel& channel, platform::DriveShell& base)
      : channel_(channel), base_(base) {}

  void BroadcastVolumeChange(uint32_t event, uint32_t unit_mask, uint32_t timeout_ms) override {
    base_.BroadcastVolumeChange(event, unit_mask, timeout_ms);
  }
  // `root` is "x:\"; kFailed while the letter is not mounted, kAccessDenied
  // when the volume refuses.
  platform::LabelResult SetVolumeLabel(std::u16string_view root,
                                       std::u16string_view label) override;
  bool OpenPath(std::u16string_view path) override { return base_.OpenPath(path); }
  bool AskYesNo(std::u16string_view question) override { return base_.AskYesNo(question); }

 private:
  driver::FuseDriverChannel& channel_;
  platform::DriveShell& base_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_MOUNT_DRIVE_SHELL_H_
