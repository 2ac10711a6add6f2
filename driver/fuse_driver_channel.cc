#include "driver/fuse_driver_channel.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "driver/fuse_volume.h"
#include "platform/drive_mounts.h"
#include "platform/fsd_records.h"
#include "platform/text.h"

namespace vesk::driver {
namespace {

constexpr uint32_t kDriveCount = 26;
constexpr std::string_view kFsType = "fuse.vesk";

// A mount of ours (ours now or one a killed client left) at `mount_point`.
bool HasVeskMount(const std::string& mount_point) {
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.mount_point == mount_point && entry.fs_type == kFsType) return true;
  }
  return false;
}

// "X:\dir\name" -> drive index, folder part ("dir", '/'-separated) and
// name; false for a path of no drive.
bool SplitDrivePath(std::u16string_view path, uint32_t* drive, std::string* dir,
                    std::string* name) {
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return false;
  const char16_t letter = path[0] >= u'a' ? static_cast<char16_t>(path[0] - 0x20) : path[0];
  if (letter < u'A' || letter > u'Z') return false;
  *drive = letter - u'A';
  std::string rest = platform::Utf16ToUtf8(path.substr(3));
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  const size_t slash = rest.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *name = rest;
  } else {
    *dir = rest.substr(0, slash);
    *name = rest.substr(slash + 1);
  }
  return true;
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
}

std::string FuseDriverChannel::MountPointOf(uint32_t drive) {
  return platform::DriveRootPath(static_cast<char>('A' + drive));
}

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
  if (volume->Mount() != 0) return kAnswerCannotMount;
  volumes_[drive] = std::move(volume);
  return kAnswerMounted;
}

uint32_t FuseDriverChannel::ReleaseLetter(uint32_t drive, bool force) {
  if (drive >= kDriveCount) return kAnswerReleased;
  std::shared_ptr<FuseVolume> volume;
  {
    std::lock_guard lock(mu_);
    if (!volumes_[drive]) {
      // A mount a killed client left behind answers nothing: detach it.
      const std::string mount_point = MountPointOf(drive);
      if (force && !mount_point.empty() && HasVeskMount(mount_point)) {
        umount2(mount_point.c_str(), MNT_DETACH);
      }
      return kAnswerReleased;
    }
    if (!force && volumes_[drive]->OpenHandles() > 0) return kAnswerBusy;
    volume = std::move(volumes_[drive]);
    // Gone from the name space before the answer (and before a new mount
    // of the letter), so that a process ending right after it leaves no
    // mount; the join waits on the reaper.
    volume->Detach(force);
  }
  Reap(std::move(volume), force);
  return kAnswerReleased;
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
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // The client stops the loop only once its volumes are gone: a letter
    // still mounted now would outlive the process as a dead mount.
    for (const auto& volume : volumes_) {
      if (volume) volume->Detach(true);
    }
  }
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

void FuseDriverChannel::Invalidate(std::u16string_view drive_path) {
  uint32_t drive = 0;
  std::string dir, name;
  if (!SplitDrivePath(drive_path, &drive, &dir, &name)) return;
  std::shared_ptr<FuseVolume> volume;
  {
    std::lock_guard lock(mu_);
    volume = volumes_[drive];
  }
  if (volume) volume->InvalidatePath(dir, name);
}

void FuseShellNotifier::ChangeNotify(uint32_t, uint32_t, std::u16string_view path1,
                                     std::u16string_view path2) {
  channel_.Invalidate(path1);
  if (!path2.empty()) channel_.Invalidate(path2);
}

void FuseShellNotifier::TouchItem(std::u16string_view path) {
  uint32_t drive = 0;
  std::string dir, name;
  if (!SplitDrivePath(path, &drive, &dir, &name)) return;
  std::string local = FuseDriverChannel::MountPointOf(drive);
  if (!dir.empty()) local += "/" + dir;
  if (!name.empty()) local += "/" + name;
  const int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

}  // namespace vesk::driver
