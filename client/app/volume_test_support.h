// A client with its volume services installed, a loopback driver with
// scripted answers, and recorders for every report, broadcast and shell
// record, for the mount and unmount tests.
#ifndef VESK_CLIENT_APP_VOLUME_TEST_SUPPORT_H_
#define VESK_CLIENT_APP_VOLUME_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/volume_module.h"
#include "client/fs/loopback_driver_channel.h"
#include "client/volume/drive_announce.h"
#include "client/volume/drive_startup.h"
#include "client/volume/fsd_control_request.h"
#include "client/volume/posted_unmount.h"
#include "client/volume/volume_services.h"
#include "client/volume/volume_table.h"
#include "core/core_test_support.h"
#include "core/vesk_core.h"
#include "platform/clock.h"
#include "platform/drive_mounts.h"
#include "platform/drive_shell.h"
#include "platform/shell_notify.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/shell_notify_recorder.h"
#include "platform/text.h"

namespace vesk::client::testing {

inline constexpr int32_t kDrive = 5;  // F:
inline constexpr uint32_t kGroup = 77;

// What the volume code sent outside itself.
struct Recorded {
  // Guards every field below; the service callbacks and the accessors lock it before touching the
  // vectors or the opt-in.
  std::mutex mu;
  std::vector<std::u16string> statuses;    // "drive:status:text"
  std::vector<std::string> shell_records;  // "fill F" / "clear F"
  std::vector<std::pair<int32_t, uint32_t>> tree_refreshes;
  std::vector<int32_t> resumed_transfers;
  int end_client = 0;
  // Read by the startup_files_allowed callback; tests set it under mu.
  bool startup_opt_in = false;

  // Returns a copy taken under the lock, so tests compare without holding mu.
  std::vector<std::u16string> Statuses() {
    std::lock_guard<std::mutex> g(mu);
    return statuses;
  }
  std::vector<std::string> ShellRecords() {
    std::lock_guard<std::mutex> g(mu);
    return shell_records;
  }
};

class VolumeTest : public ::testing::Test {
 public:
  // The order matters. The volume table, block size and platform fakes come first, then the drive
  // root and driver channel. The real services are installed next and then partly overridden. The
  // two threads start last, so they only ever see the recording services.
  void SetUp() override {
    ASSERT_EQ(CreateVolumeTable(), kVeskOk);
    GetClientState()->block_size = kClientBlockSize;
    platform::SetClock(&clock_);
    platform::SetShellNotifier(&notices_);
    platform::SetDriveShell(&shell_);
    // Returns a copy of mount_info_ under its own lock; SetMountInfo changes it between calls.
    platform::SetMountInfoSource([this] {
      std::lock_guard<std::mutex> g(mount_info_lock_);
      return mount_info_;
    });
    drive_root_ = container_folder_.path() + "/drives";
    std::filesystem::create_directories(drive_root_);
    // Points the drive roots into the temporary folder; the startup-files test writes under
    // drive_root_/F.
    setenv("VESK_DRIVE_ROOT", drive_root_.c_str(), 1);
    SetActiveDriverChannel(&driver_);
    InstallVolumeServices();
    // The installed table keeps its real entries, such as the command queue. Only the entries that
    // reach outside the volume code are replaced with recorders below.
    VolumeServices services = GetVolumeServices();
    services.send_status = [this](int32_t drive, int32_t status, std::u16string_view text) {
      std::lock_guard<std::mutex> g(recorded_.mu);
      recorded_.statuses.push_back(
          platform::Utf8ToUtf16(std::to_string(drive) + ":" + std::to_string(status) + ":") +
          std::u16string(text));
    };
    services.fill_shell_record = [this](int32_t drive, const DriveContext&) {
      std::lock_guard<std::mutex> g(recorded_.mu);
      recorded_.shell_records.push_back(std::string("fill ") + DriveLetter(drive));
    };
    services.clear_shell_record = [this](int32_t drive) {
      std::lock_guard<std::mutex> g(recorded_.mu);
      recorded_.shell_records.push_back(std::string("clear ") + DriveLetter(drive));
    };
    services.require_tree_refresh = [this](int32_t drive, uint32_t group) {
      std::lock_guard<std::mutex> g(recorded_.mu);
      recorded_.tree_refreshes.push_back({drive, group});
    };
    services.resume_transfers = [this](int32_t drive) {
      std::lock_guard<std::mutex> g(recorded_.mu);
      recorded_.resumed_transfers.push_back(drive);
    };
    services.end_client = [this] {
      std::lock_guard<std::mutex> g(recorded_.mu);
      ++recorded_.end_client;
    };
    // InstallVolumeServices leaves this entry empty; the tests supply it so the opt-in can be
    // switched.
    services.startup_files_allowed = [this] {
      std::lock_guard<std::mutex> g(recorded_.mu);
      return recorded_.startup_opt_in;
    };
    SetVolumeServices(services);
    ASSERT_TRUE(StartPostedUnmounts());
    ASSERT_TRUE(StartDriveStartupThread());
  }

  // The threads stop before the final unmount. The unmount runs forced, without wiping, while the
  // recorders are still installed. The globals are cleared only after that.
  void TearDown() override {
    StopPostedUnmounts();
    StopDriveStartupThread();
    EXPECT_EQ(UnmountAllVolumes(true, false, false), kVeskOk);
    SetActiveDriverChannel(nullptr);
    SetVolumeServices(VolumeServices{});
    platform::SetMountInfoSource(nullptr);
    platform::SetDriveShell(nullptr);
    platform::SetShellNotifier(nullptr);
    platform::SetClock(nullptr);
    unsetenv("VESK_DRIVE_ROOT");
  }

  // Defaults: a 64 MiB disk and 5 GiB of server storage. The group UUID is in undashed 32-digit
  // form, and the container folder falls back to containers().
  MountArgs Args(const std::string& folder = "") const {
    MountArgs a;
    a.drive_no = kDrive;
    a.group_id = kGroup;
    a.group_uuid = "0123456789abcdef0123456789abcdef";
    a.group_name = u"Team folder";
    a.root_id = 0x5555;
    a.root_uuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    a.disk_size_mib = 64;
    a.container_path = platform::Utf8ToUtf16(folder.empty() ? containers() : folder);
    a.server_storage_gib = 5;
    a.access_on_demand = 1;
    return a;
  }

  std::string containers() const { return container_folder_.path(); }
  DriveContext* context() const { return GetDriveContext(kDrive); }
  // A drive counts as mounted while its context holds a nonzero group id.
  bool mounted() const { return context()->GroupID.load() != 0; }

  // The drive's slot is open in the storage kernel.
  bool slot_open() const {
    core::SuperBlock* super = nullptr;
    // Slot 0's super block loads only while the storage kernel has the slot open.
    return veskLoadSuper(kDrive, 0, &super) == kVeskOk;
  }

  // Every file of the container folder and a digest of its bytes.
  std::map<std::string, size_t> FolderBytes() const {
    std::map<std::string, size_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(containers())) {
      if (!entry.is_regular_file()) continue;
      // Read in one piece: a character iterator over the containers' tens
      // of MiB took seconds per call.
      std::string bytes(entry.file_size(), '\0');
      std::ifstream in(entry.path(), std::ios::binary);
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Trims to what was read in case the file is shorter than its listed size.
      bytes.resize(static_cast<size_t>(in.gcount()));
      // The value is the string hash XORed with the length, enough to see a change; a file added
      // or removed also changes the keys.
      out[entry.path().filename().string()] = std::hash<std::string>()(bytes) ^ bytes.size();
    }
    return out;
  }

  // The commands of the control requests sent so far, with their drive and
  // force bytes: "mount F", "release F force".
  std::vector<std::string> DriverRequests() const {
    // Reads the common head first to learn the command, then re-reads the bytes as the full
    // request type; other commands are skipped.
    std::vector<std::string> out;
    for (const auto& bytes : driver_.SentRequests()) {
      FsdControlRequest head;
      std::memcpy(&head, bytes.data(), sizeof(head));
      if (head.command == kFsdCommandMount) {
        FsdMountRequest m;
        std::memcpy(&m, bytes.data(), sizeof(m));
        out.push_back(std::string("mount ") + DriveLetter(static_cast<int32_t>(m.drive_index)));
      } else if (head.command == kFsdCommandRelease) {
        FsdReleaseRequest r;
        std::memcpy(&r, bytes.data(), sizeof(r));
        out.push_back(std::string("release ") + DriveLetter(static_cast<int32_t>(r.drive_index)) +
                      (r.force != 0 ? " force" : ""));
      }
    }
    return out;
  }

  void SetMountInfo(std::string text) {
    std::lock_guard<std::mutex> g(mount_info_lock_);
    mount_info_ = std::move(text);
  }

  // Popup reports arrive with drive -1 and status 4, so expected texts get that prefix.
  static std::u16string Popup(const char* text) { return u"-1:4:" + platform::Utf8ToUtf16(text); }

  // The fixture owns these recorders; SetUp hands their addresses to the platform hooks and
  // TearDown clears them.
  platform::FakeClock clock_;
  platform::ShellNotifyRecorder notices_;
  platform::DriveShellRecorder shell_;
  LoopbackDriverChannel driver_;
  Recorded recorded_;
  core::testing::TempFolder container_folder_;
  std::string drive_root_;
  std::mutex mount_info_lock_;
  std::string mount_info_;
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_APP_VOLUME_TEST_SUPPORT_H_
