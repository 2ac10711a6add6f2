#include "driver/fuse_driver_channel.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "driver/drive_paths.h"
#include "driver/fuse_connection.h"
#include "driver/fuse_volume.h"
#include "platform/drive_mounts.h"
#include "platform/fsd_records.h"
#include "platform/text.h"

namespace vesk::driver {
namespace {

constexpr uint32_t kDriveCount = kDriveLetters;
constexpr std::string_view kFsType = "fuse.vesk";

// A mount of ours (ours now or one a killed client left) at `mount_point`.
bool HasVeskMount(const std::string& mount_point) {
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.mount_point == mount_point && entry.fs_type == kFsType) return true;
  }
  return false;
}

// "X:\dir\name" -> drive index, folder part ("dir", '/'-separated) and
// name; false for a path of no drive or with a part that is no drive name.
bool SplitDirAndName(std::u16string_view path, uint32_t* drive, std::string* dir,
                     std::string* name) {
  std::string relative;
  if (!SplitDrivePath(path, drive, &relative)) return false;
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *name = relative;
  } else {
    *dir = relative.substr(0, slash);
    *name = relative.substr(slash + 1);
  }
  return true;
}

// Whether a dead mount this process retired tops the folder.
bool RetiredOnTop(const std::string& mount_point) {
  const std::vector<platform::MountEntry> table = KernelMountTable();
  const platform::MountEntry* top = platform::TopmostAt(table, mount_point);
  return top != nullptr && platform::IsRetiredMount(top->device);
}

}  // namespace

FuseDriverChannel::FuseDriverChannel() : reaper_([this] { ReaperLoop(); }) {}

FuseDriverChannel::~FuseDriverChannel() {
  for (uint32_t drive = 0; drive < kDriveCount; ++drive) {
    std::shared_ptr<FuseVolume> volume;
    {
      std::lock_guard lock(mu_);
      volume = std::move(volumes_[drive]);
    }
    if (volume) Reap(std::move(volume), true);
  }
  {
    std::lock_guard lock(reap_mu_);
    reaper_stop_ = true;
  }
  reap_cv_.notify_all();
  reaper_.join();
  std::lock_guard lock(mu_);
  for (uint32_t drive = 0; drive < kDriveCount; ++drive) DropDeadMounts(drive);
}

std::string FuseDriverChannel::MountPointOf(uint32_t drive) { return MountPointOfDrive(drive); }

bool FuseDriverChannel::Register(uint32_t, platform::DriverRequestCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
  registered_ = true;
  return true;
}

bool FuseDriverChannel::Send(const void* request, size_t request_length, void* answer,
                             size_t answer_capacity, uint32_t* answer_length) {
  if (answer_length != nullptr) *answer_length = 0;
  if (request == nullptr || answer == nullptr || answer_capacity < sizeof(uint32_t) ||
      request_length < sizeof(platform::FsdControlRequest)) {
    return false;
  }
  platform::FsdControlRequest head;
  std::memcpy(&head, request, sizeof(head));
  if (head.signature != platform::kFsdSignature) return false;
  uint32_t word = 0;
  switch (head.command) {
    case platform::kFsdCommandMount: {
      if (request_length < sizeof(platform::FsdMountRequest)) return false;
      platform::FsdMountRequest mount;
      std::memcpy(&mount, request, sizeof(mount));
      word = Mount(mount.drive_index);
      break;
    }
    case platform::kFsdCommandRelease: {
      if (request_length < sizeof(platform::FsdReleaseRequest)) return false;
      platform::FsdReleaseRequest release;
      std::memcpy(&release, request, sizeof(release));
      word = ReleaseLetter(release.drive_index, release.force != 0);
      break;
    }
    case platform::kFsdCommandDriverFlags:
    case platform::kFsdCommandClientFlags:
      if (request_length < sizeof(platform::FsdFlagsRequest)) return false;
      break;  // nothing here depends on them
    default:
      return false;
  }
  std::memcpy(answer, &word, sizeof(word));
  if (answer_length != nullptr) *answer_length = sizeof(word);
  return true;
}

uint32_t FuseDriverChannel::Mount(uint32_t drive) {
  if (drive >= kDriveCount) return kAnswerCannotMount;
  const std::string mount_point = MountPointOf(drive);
  if (mount_point.empty()) return kAnswerCannotMount;
  std::lock_guard lock(mu_);
  if (!registered_) return kAnswerCannotMount;
  if (volumes_[drive] || HasVeskMount(mount_point)) return kAnswerAlreadyMounted;
  std::error_code ignored;
  std::filesystem::create_directories(mount_point, ignored);
  auto volume =
      std::make_shared<FuseVolume>(&callback_, drive, static_cast<char>('A' + drive), mount_point);
  // A dead mount released earlier still covers the folder, so that it never
  // lists as empty: the new mount takes its place in one step.
  int mounted = RetiredOnTop(mount_point) ? volume->Mount(true) : ENOENT;
  if (mounted != 0) {
    // No dead mount, or a kernel that cannot mount beneath one: the folder
    // shows empty for a moment.
    DropDeadMounts(drive);
    mounted = volume->Mount(false);
  }
  ForgetGoneDeadMounts(drive);
  if (mounted != 0) return kAnswerCannotMount;
  volumes_[drive] = std::move(volume);
  return kAnswerMounted;
}

uint32_t FuseDriverChannel::ReleaseLetter(uint32_t drive, bool force) {
  if (drive >= kDriveCount) return kAnswerReleased;
  std::shared_ptr<FuseVolume> volume;
  {
    std::lock_guard lock(mu_);
    if (!volumes_[drive]) {
      // A mount a killed client left behind answers nothing. Its connection
      // is aborted, so that a thread of the dead client waiting on its own
      // drive lets the process end (and give back what it holds); the mount
      // itself stays over the folder until the next mount of the letter
      // replaces it, so that the folder never lists as empty in between.
      if (force) RetireDeadMounts(drive);
      return kAnswerReleased;
    }
    if (!force && volumes_[drive]->OpenHandles() > 0) return kAnswerBusy;
    volume = std::move(volumes_[drive]);
    // Gone from the name space before the answer (and before a new mount
    // of the letter), so that a process ending right after it leaves no
    // mount; the join waits on the reaper.
    volume->Detach(force);
    DropDeadMounts(drive);
  }
  // Before the answer: the client closes the volume once it has it.
  volume->FreeDeletedInodes();
  Reap(std::move(volume), force);
  return kAnswerReleased;
}

void FuseDriverChannel::RetireDeadMounts(uint32_t drive) {
  const std::string mount_point = MountPointOf(drive);
  if (mount_point.empty()) return;
  for (const platform::MountEntry& entry : KernelMountTable()) {
    if (entry.mount_point != mount_point || entry.fs_type != kFsType ||
        platform::IsRetiredMount(entry.device)) {
      continue;
    }
    if (const unsigned long connection = ConnectionOfDevice(entry.device)) {
      AbortFuseConnection(connection);
    }
    platform::RetireMount(entry.device);
    dead_mounts_[drive].push_back(entry.device);
  }
}

void FuseDriverChannel::DropDeadMounts(uint32_t drive) {
  const std::string mount_point = MountPointOf(drive);
  if (mount_point.empty()) return;
  while (RetiredOnTop(mount_point) && umount2(mount_point.c_str(), MNT_DETACH) == 0) {
  }
  ForgetGoneDeadMounts(drive);
}

void FuseDriverChannel::ForgetGoneDeadMounts(uint32_t drive) {
  const std::vector<platform::MountEntry> table = KernelMountTable();
  std::erase_if(dead_mounts_[drive], [&](const std::string& device) {
    const bool present = std::any_of(table.begin(), table.end(),
                                     [&](const auto& entry) { return entry.device == device; });
    if (!present) platform::ForgetRetiredMount(device);
    return !present;
  });
}

void FuseDriverChannel::Reap(std::shared_ptr<FuseVolume> volume, bool force) {
  {
    std::lock_guard lock(reap_mu_);
    reap_queue_.emplace_back(std::move(volume), force);
  }
  reap_cv_.notify_all();
}

void FuseDriverChannel::ReaperLoop() {
  std::unique_lock lock(reap_mu_);
  for (;;) {
    reap_cv_.wait(lock, [this] { return reaper_stop_ || !reap_queue_.empty(); });
    if (reap_queue_.empty()) return;  // stopping, and nothing left
    auto [volume, force] = std::move(reap_queue_.front());
    reap_queue_.pop_front();
    lock.unlock();
    volume->Unmount(force);
    volume.reset();
    lock.lock();
  }
}

bool FuseDriverChannel::Run() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stop_; });
  stop_ = false;
  return true;
}

void FuseDriverChannel::Stop() {
  std::vector<std::shared_ptr<FuseVolume>> detached;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // The client stops the loop only once its volumes are gone: a letter
    // still mounted now would outlive the process as a dead mount.
    for (uint32_t drive = 0; drive < kDriveCount; ++drive) {
      if (volumes_[drive]) {
        volumes_[drive]->Detach(true);
        detached.push_back(volumes_[drive]);
      }
      DropDeadMounts(drive);
    }
  }
  for (const auto& volume : detached) volume->FreeDeletedInodes();
  cv_.notify_all();
}

void FuseDriverChannel::Release() {
  std::lock_guard lock(mu_);
  registered_ = false;
}

long FuseDriverChannel::OpenHandles(uint32_t drive) const {
  if (drive >= kDriveCount) return -1;
  std::lock_guard lock(mu_);
  if (!volumes_[drive]) return -1;
  return static_cast<long>(volumes_[drive]->OpenHandles());
}

std::shared_ptr<FuseVolume> FuseDriverChannel::VolumeOf(uint32_t drive) const {
  if (drive >= kDriveCount) return nullptr;
  std::lock_guard lock(mu_);
  return volumes_[drive];
}

int FuseDriverChannel::Hold(uint32_t drive, uint64_t node_id) {
  std::shared_ptr<FuseVolume> volume = VolumeOf(drive);
  return volume ? volume->Hold(node_id, FuseVolume::HoldKind::kExclusive) : ENOENT;
}

int FuseDriverChannel::HoldForDelete(uint32_t drive, uint64_t node_id) {
  std::shared_ptr<FuseVolume> volume = VolumeOf(drive);
  return volume ? volume->Hold(node_id, FuseVolume::HoldKind::kForDelete) : ENOENT;
}

long FuseDriverChannel::OpenCountOf(uint32_t drive, uint64_t node_id) const {
  std::shared_ptr<FuseVolume> volume = VolumeOf(drive);
  if (!volume) return -1;
  const uint32_t inode = volume->InodeOfNode(node_id);
  return inode == 0 ? -1 : static_cast<long>(volume->OpenCount(inode));
}

void FuseDriverChannel::Unhold(uint32_t drive, uint64_t node_id) {
  if (std::shared_ptr<FuseVolume> volume = VolumeOf(drive)) volume->Unhold(node_id);
}

int FuseDriverChannel::SaveLabel(uint32_t drive, std::u16string_view label) {
  std::shared_ptr<FuseVolume> volume = VolumeOf(drive);
  return volume ? volume->SaveLabel(label) : ENOENT;
}

void FuseDriverChannel::Invalidate(std::u16string_view drive_path) {
  uint32_t drive = 0;
  std::string dir, name;
  if (!SplitDirAndName(drive_path, &drive, &dir, &name)) return;
  std::shared_ptr<FuseVolume> volume;
  {
    std::lock_guard lock(mu_);
    volume = volumes_[drive];
  }
  if (volume) volume->InvalidatePath(dir, name);
}

void FuseDriverChannel::InvalidateNode(uint32_t drive, uint64_t node_id) {
  if (std::shared_ptr<FuseVolume> volume = VolumeOf(drive)) volume->InvalidateNode(node_id);
}

void FuseShellNotifier::ChangeNotify(uint32_t, uint32_t, std::u16string_view path1,
                                     std::u16string_view path2) {
  channel_.Invalidate(path1);
  if (!path2.empty()) channel_.Invalidate(path2);
}

void FuseShellNotifier::TouchItem(std::u16string_view path) {
  uint32_t drive = 0;
  std::string local;
  if (!LocalPathOf(path, &drive, &local)) return;
  const int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

}  // namespace vesk::driver
