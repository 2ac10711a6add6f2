// FuseDriverChannel: the driver channel over FUSE. Control requests mount a
// volume at the letter's folder (platform::DriveRootPath) and release it;
// every file-system operation on a mounted letter becomes a call of the
// registered callback, made on the session's own threads.
//
// Answers to a mount: 0 once the session runs, 1 when a volume of ours is
// already mounted there (ours or one a killed client left), 2 when it cannot
// mount. To a release: 1 without force while handles are open on the letter;
// else 0 once the mount is detached; the session is joined on the reaper
// thread. A forced release also ends a dead mount left at the letter's
// folder (by aborting its connection) but leaves it over the folder, out of
// the mount table the client reads, until the next mount of the letter goes
// in beneath it and detaches it: the folder never shows the empty folder
// under both.
#ifndef VESK_DRIVER_FUSE_DRIVER_CHANNEL_H_
#define VESK_DRIVER_FUSE_DRIVER_CHANNEL_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_channel.h"
#include "platform/shell_notify.h"

namespace vesk::driver {

class FuseVolume;

class FuseDriverChannel : public platform::DriverChannel {
 public:
  static constexpr uint32_t kAnswerMounted = 0;
  static constexpr uint32_t kAnswerAlreadyMounted = 1;
  static constexpr uint32_t kAnswerCannotMount = 2;
  static constexpr uint32_t kAnswerReleased = 0;
  static constexpr uint32_t kAnswerBusy = 1;

  FuseDriverChannel();
  // Unmounts every letter still mounted and joins the reaper.
  ~FuseDriverChannel() override;

  bool Register(uint32_t mode, platform::DriverRequestCallback callback) override;
  bool Send(const void* request, size_t request_length, void* answer, size_t answer_capacity,
            uint32_t* answer_length) override;
  bool Run() override;
  void Stop() override;
  void Release() override;

  // Handles open on drive `drive`'s volume; -1 when it is not mounted.
  long OpenHandles(uint32_t drive) const;
  // The exclusive hold of a file, by the node id the mount shows as its
  // inode number (st_ino): granted only while no handle of it is open (else
  // EBUSY); while held, every open, unlink or rename of it is EBUSY. ENOENT
  // when the drive is not mounted or the node is gone.
  int Hold(uint32_t drive, uint64_t node_id);
  // A hold taken to delete the file only while it is closed: granted as
  // Hold is; while held every open and rename of it is EBUSY, but an unlink
  // goes through. The check and the unlink are then one step for the file's
  // users: an open that came between them would make the unlink hide the
  // file until its last close instead of deleting it. Unhold ends it.
  int HoldForDelete(uint32_t drive, uint64_t node_id);
  // Handles open on the node; -1 when the drive is not mounted or the node
  // is gone.
  long OpenCountOf(uint32_t drive, uint64_t node_id) const;
  void Unhold(uint32_t drive, uint64_t node_id);
  // Stores the volume label through the volume's SAVE_SUPER; 0 or an errno
  // (ENOENT when the drive is not mounted).
  int SaveLabel(uint32_t drive, std::u16string_view label);

  // The kernel's caches for a drive path ("X:\dir\name") are dropped.
  void Invalidate(std::u16string_view drive_path);
  // The kernel's cached attributes and data of a file, by its node id
  // (st_ino), are dropped; its names stay cached.
  void InvalidateNode(uint32_t drive, uint64_t node_id);

  // The letter's folder, for a drive index 0-25.
  static std::string MountPointOf(uint32_t drive);

 private:
  std::shared_ptr<FuseVolume> VolumeOf(uint32_t drive) const;
  uint32_t Mount(uint32_t drive);
  uint32_t ReleaseLetter(uint32_t drive, bool force);
  // Hands a volume to the reaper thread, which unmounts and frees it.
  void Reap(std::shared_ptr<FuseVolume> volume, bool force);
  void ReaperLoop();
  // Aborts the connections of the dead mounts of ours over the letter's
  // folder and retires them (they stay until DropDeadMounts or a mount).
  void RetireDeadMounts(uint32_t drive);
  // Detaches the retired mounts on top of the letter's folder.
  void DropDeadMounts(uint32_t drive);
  // Forgets the retired mounts of the letter that are gone.
  void ForgetGoneDeadMounts(uint32_t drive);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  platform::DriverRequestCallback callback_;
  bool registered_ = false;
  bool stop_ = false;
  std::array<std::shared_ptr<FuseVolume>, 26> volumes_;
  // Devices of the dead mounts retired over each letter's folder.
  std::array<std::vector<std::string>, 26> dead_mounts_;

  std::mutex reap_mu_;
  std::condition_variable reap_cv_;
  std::deque<std::pair<std::shared_ptr<FuseVolume>, bool>> reap_queue_;
  size_t reaping_ = 0;
  bool reaper_stop_ = false;
  std::thread reaper_;
};

// Turns change notices into kernel cache invalidations on the channel's
// drives, on the notifying thread.
class FuseShellNotifier : public platform::ShellNotifier {
 public:
  explicit FuseShellNotifier(FuseDriverChannel& channel) : channel_(channel) {}
  void ChangeNotify(uint32_t event, uint32_t flags, std::u16string_view path1,
                    std::u16string_view path2) override;
  void TouchItem(std::u16string_view path) override;

 private:
  FuseDriverChannel& channel_;
};

}  // namespace vesk::driver

#endif  // VESK_DRIVER_FUSE_DRIVER_CHANNEL_H_
