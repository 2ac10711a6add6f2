// A real drive for tests: the client's volume code and request handlers
// behind the FUSE driver, mounted in the test's own temporary folder. The
// mount is released at teardown, lazily if need be, also after a failure.
#ifndef VESK_TESTS_DRIVE_DRIVE_FIXTURE_H_
#define VESK_TESTS_DRIVE_DRIVE_FIXTURE_H_

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "client/app/fs_hooks_wiring.h"
#include "client/app/volume_test_support.h"
#include "client/fs/fsd_dispatch.h"
#include "client/volume/drive_context.h"
#include "client/volume/fsd_control_request.h"
#include "client/volume/volume_mount.h"
#include "driver/fuse_driver_channel.h"
#include "tests/drive/fuse_abort_on_death.h"

namespace vesk::drive_testing {

class DriveTest : public client::testing::VolumeTest {
 public:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "drive tests mount FUSE file systems and run as root";
    ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse is missing";
    VolumeTest::SetUp();
    AbortFuseMountsOnSanitizerDeath();
    platform::SetMountInfoSource(nullptr);  // the kernel's own table
    channel_ = std::make_unique<driver::FuseDriverChannel>();
    ASSERT_TRUE(channel_->Register(platform::DriverChannel::kModeCurrent, dispatcher_.Callback()));
    client::SetActiveDriverChannel(channel_.get());
  }

  void TearDown() override {
    VolumeTest::TearDown();
    channel_.reset();  // unmounts what is left and joins its reaper
    // Never leave a mount behind, whatever happened above.
    umount2(mount_point().c_str(), MNT_DETACH);
  }

  // Mounts the drive (read-only when asked) and answers its folder.
  void MountDrive(int32_t read_only = 0, int32_t size_mib = 64) {
    client::MountArgs args = Args();
    args.read_only = read_only;
    args.disk_size_mib = size_mib;
    args.member_right = 0;
    args.user_flags = client::kUserFlagPersonal;
    ASSERT_EQ(client::OnCmdMount(args), kVeskOk);
    ASSERT_TRUE(mounted());
  }

  // Ends the mount under whatever handles are open (their releases never
  // come), lets `while_unmounted` run, and mounts the drive again once the
  // old session is gone (bounded).
  template <typename Step>
  void CutMountAndMountAgain(Step while_unmounted) {
    ASSERT_EQ(client::SendReleaseRequest(*channel_, client::testing::kDrive, true),
              client::ReleaseOutcome::kReleased);
    while_unmounted();
    client::MountOutcome mounted = client::MountOutcome::kStillMounted;
    for (int i = 0; i < 60000 && mounted != client::MountOutcome::kMounted; ++i) {
      mounted = client::SendMountRequest(*channel_, 16, 262144, client::testing::kDrive);
      if (mounted != client::MountOutcome::kMounted) usleep(1000);
    }
    ASSERT_EQ(mounted, client::MountOutcome::kMounted);
  }

  std::string mount_point() const { return drive_root_ + "/F"; }
  std::string Path(const std::string& relative) const { return mount_point() + "/" + relative; }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static bool WriteAll(const std::string& path, const std::string& bytes,
                       std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path, std::ios::binary | mode);
    out << bytes;
    out.close();
    return !out.fail();
  }

  client::DriverRequestDispatcher dispatcher_{client::DefaultFsHooks()};
  std::unique_ptr<driver::FuseDriverChannel> channel_;
};

}  // namespace vesk::drive_testing

#endif  // VESK_TESTS_DRIVE_DRIVE_FIXTURE_H_
