/*
 * Tests mounting and shrinking drive kDrive through OnCmdMount, UnmountVolume and OnCmdShrinkDisk
 * on the VolumeTest fixture. Each test mounts from a temporary container folder. It then checks
 * four things: the statuses the volume code reported, the control requests that reached the
 * loopback driver, what the shell recorded, and what the container files hold. Table-driven tests
 * run each case under SCOPED_TRACE. Before the case ends, they restore the fixture's driver
 * channel or drive shell, so later cases and TearDown see the fixture's recorders again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/app/volume_test_support.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"

namespace vesk::client {
namespace {

using testing::kDrive;
using testing::kGroup;

class MountTest : public testing::VolumeTest {
 protected:
  // Truncates or creates the named file in the container folder; used to plant stale queue files
  // before a mount.
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(containers() + "/" + name, std::ios::binary) << bytes;
  }
  // Yields an empty string when the file is missing, so find and rfind checks on it still work.
  std::string ReadFile(const std::string& name) {
    std::ifstream in(containers() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Mounts a fresh volume, leaves a file in it and unmounts it again.
  void MountAndLeaveAFile() {
    ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
    NewInodeFields f;
    f.size = 10;
    // Creates "kept" with size 10 in the main container, directly under the record of tree 0's
    // root.
    ASSERT_NE(InternalCreateInode(kDrive, kMainContainer, TreeRoot(kDrive, 0)->record, u"kept", f),
              nullptr);
    // Unmounts unforced and without wiping, so "kept" survives into the next mount.
    ASSERT_EQ(UnmountVolume(kDrive, false, false), kVeskOk);
  }
  bool HasKeptFile() {
    // Looks "kept" up by name under tree 0's root, so the drive must be mounted when this is
    // called.
    return FindChildMcbByName(kDrive, kMainContainer, TreeRoot(kDrive, 0), u"kept") != nullptr;
  }
};

TEST_F(MountTest, AFreshFolderIsFormattedUnaskedOnceAndLosesAStaleQueue) {
  // Stale command-queue files are planted first; the mount of a fresh folder must replace both of
  // them.
  WriteFile("veskop.dat", "stale rows");
  WriteFile("veskop.dat-wal", "stale log");
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  EXPECT_TRUE(mounted());
  EXPECT_TRUE(slot_open());
  EXPECT_EQ(recorded_.Statuses(), std::vector<std::u16string>{});  // no "formating"
  // rfind("stale", 0) is 0 only when the file starts with "stale", so any other value shows the
  // rows were rewritten.
  EXPECT_NE(ReadFile("veskop.dat").rfind("stale", 0), 0u);
  // Also passes when the log file is gone, since ReadFile then returns an empty string.
  EXPECT_EQ(ReadFile("veskop.dat-wal").find("stale"), std::string::npos);
  EXPECT_EQ(DriverRequests(), std::vector<std::string>{"mount F"});
  EXPECT_EQ(recorded_.ShellRecords(), std::vector<std::string>{"fill F"});
  EXPECT_EQ(recorded_.tree_refreshes,
            (std::vector<std::pair<int32_t, uint32_t>>{{kDrive, kGroup}}));
  EXPECT_EQ(recorded_.resumed_transfers, std::vector<int32_t>{kDrive});
  // Arrival: the shell's notice and the device broadcast, twice.
  EXPECT_EQ(notices_.Notices().at(0).event, platform::kShcneDriveAdd);
  EXPECT_EQ(notices_.Notices().at(0).path1, u"F:\\");
  // The mask 1u << kDrive is 32 for drive 5; the same arrival is broadcast once with each of the
  // two third values.
  EXPECT_EQ(shell_.Broadcasts(), (std::vector<platform::DriveShellRecorder::Broadcast>{
                                     {platform::kDeviceArrival, 1u << kDrive, 1000},
                                     {platform::kDeviceArrival, 1u << kDrive, 200}}));
  EXPECT_EQ(shell_.Labels(), std::vector<std::u16string>{u"f:\\|Team folder"});

  // Mounted again, the volume is opened, not formatted: its file is there.
  ASSERT_EQ(UnmountVolume(kDrive, false, false), kVeskOk);
  // This mount opens the volume the first mount formatted, leaves "kept" in it and unmounts; the
  // next mount must find that file.
  MountAndLeaveAFile();
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  EXPECT_TRUE(HasKeptFile());
}

TEST_F(MountTest, AnAskedFormatEmptiesVolumeAndQueue) {
  MountAndLeaveAFile();
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  // One queued row is needed so the check below can show that the asked format also emptied the
  // queue.
  ASSERT_EQ(context()->cmd_queue->store.EnqueueCommand(0, 5, "uuid", 12, "x", 1, 0), kVeskOk);
  ASSERT_EQ(UnmountVolume(kDrive, false, false), kVeskOk);

  MountArgs a = Args();
  a.format = true;
  ASSERT_EQ(OnCmdMount(a), kVeskOk);
  // Both reports are popups, which use drive -1 and status 4.
  EXPECT_EQ(recorded_.Statuses(),
            (std::vector<std::u16string>{Popup("formating"), Popup("formatFin")}));
  EXPECT_FALSE(HasKeptFile());
  // Starts at -1 so that a count call which never writes would fail the check.
  int64_t rows = -1;
  ASSERT_EQ(context()->cmd_queue->store.CountQueuedCommands(&rows), kVeskOk);
  EXPECT_EQ(rows, 0);
}

TEST_F(MountTest, AContainerThatDoesNotOpenIsNeverFormattedUnasked) {
  struct Case {
    const char* what;
    std::function<void(MountTest*, MountArgs*)> damage;
    ResultCode expected;
  };
  const std::vector<Case> cases = {
      {"wrong format tag",
       [](MountTest* t, MountArgs*) {
         std::fstream f(t->containers() + "/vesk.sup0",
                        std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites 4 bytes at offset 56 of vesk.sup0, the place this case treats as the format
         // tag.
         f.seekp(56);
         f.write("\x01\x01\x01\x01", 4);
       },
       kVeskVersionMismatch},
      {"wrong root GUID",
       [](MountTest*, MountArgs* a) { a->root_uuid = "aaaaaaaa-bbbb-cccc-dddd-000000000000"; },
       kVeskRootGuidMismatch},
      {"a container file missing",
       [](MountTest* t, MountArgs*) { std::filesystem::remove(t->containers() + "/vesk.ibm1"); },
       kVeskCantOpenContainers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder holding one populated volume, so damage from the
    // previous case never carries over.
    std::filesystem::remove_all(containers());
    std::filesystem::create_directories(containers());
    MountAndLeaveAFile();
    MountArgs a = Args();
    c.damage(this, &a);
    // A failed mount must leave every container byte as it was; any unasked format would change
    // this map.
    const auto before = FolderBytes();
    const size_t requests = DriverRequests().size();
    const size_t statuses = recorded_.Statuses().size();
    EXPECT_EQ(OnCmdMount(a), c.expected);
    EXPECT_EQ(FolderBytes(), before);
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(slot_open());
    EXPECT_EQ(TreeRoot(kDrive, 0), nullptr);
    EXPECT_EQ(DriverRequests().size(), requests);  // the driver was never asked
    char text[40];
    // The expected text carries the result code as 8 hex digits, e.g. code 0x10 gives "mountFailed
    // F 0x00000010".
    std::snprintf(text, sizeof(text), "mountFailed F 0x%08X", c.expected);
    ASSERT_EQ(recorded_.Statuses().size(), statuses + 1);
    EXPECT_EQ(recorded_.Statuses().back(), Popup(text));
  }
}

TEST_F(MountTest, TheDriversAnswersDecideTheMount) {
  using Answer = LoopbackDriverChannel::ScriptedAnswer;
  struct Case {
    const char* what;
    std::vector<Answer> script;
    ResultCode expected;
    std::vector<std::string> requests;
  };
  // Answers are used in request order. For example, "held from before, released, mounted" answers
  // the first mount with 1. The client then sends a forced release, answered 0, and mounts again,
  // answered 0, which gives kVeskOk. An answer of 2, or an undelivered request, leads to one
  // forced release and kVeskError.
  const std::vector<Case> cases = {
      {"mounted", {Answer::Word(0)}, kVeskOk, {"mount F"}},
      {"held from before, released, mounted",
       {Answer::Word(1), Answer::Word(0), Answer::Word(0)},
       kVeskOk,
       {"mount F", "release F force", "mount F"}},
      {"held from before, release refused",
       {Answer::Word(1), Answer::Word(1)},
       kVeskVdiskExisting,
       {"mount F", "release F force", "release F force"}},
      {"held from before, second mount undelivered",
       {Answer::Word(1), Answer::Word(0), Answer::NotDelivered()},
       kVeskError,
       {"mount F", "release F force", "mount F", "release F force"}},
      {"answer 2", {Answer::Word(2)}, kVeskError, {"mount F", "release F force"}},
      {"undelivered", {Answer::NotDelivered()}, kVeskError, {"mount F", "release F force"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh channel per case means its SentRequests holds only this case's requests.
    LoopbackDriverChannel driver;
    SetActiveDriverChannel(&driver);
    for (const Answer& a : c.script) driver.ScriptAnswer(a);
    const ResultCode rc = OnCmdMount(Args());
    EXPECT_EQ(rc, c.expected);
    std::vector<std::string> requests;
    driver_.SentRequests();
    for (const auto& bytes : driver.SentRequests()) {
      FsdControlRequest head;
      std::memcpy(&head, bytes.data(), sizeof(head));
      // Every request that is not a mount is counted as a forced release for drive F.
      requests.push_back(head.command == kFsdCommandMount ? "mount F" : "release F force");
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(mounted(), rc == kVeskOk);
    EXPECT_EQ(slot_open(), rc == kVeskOk);
    // No case may leave a pending remount behind.
    EXPECT_EQ(context()->remount.load(), 0u);
    if (rc == kVeskOk) {
      // A forced unmount frees slot F so that the next case mounts into an empty slot.
      EXPECT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);
    } else {
      EXPECT_EQ(recorded_.ShellRecords().back(), "clear F");  // never filled
    }
    // The local channel dies at the end of this iteration, so the active channel must point back
    // to the fixture's before then.
    SetActiveDriverChannel(&driver_);
  }
}

TEST_F(MountTest, ASlotInUseIsUnmountedAndTheNextMountMounts) {
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  // Mounting into a slot already in use fails and unmounts it, as the release between the two
  // mount requests shows; the third call then mounts.
  EXPECT_EQ(OnCmdMount(Args()), kVeskVdiskExisting);
  EXPECT_FALSE(mounted());
  EXPECT_FALSE(slot_open());
  EXPECT_EQ(OnCmdMount(Args()), kVeskOk);
  EXPECT_EQ(DriverRequests(), (std::vector<std::string>{"mount F", "release F force", "mount F"}));
}

TEST_F(MountTest, AFolderPathThatDoesNotFitIsRefusedAndNothingIsCreated) {
  // One 300-character path component pushes the path past the limit.
  const std::string long_folder = containers() + "/" + std::string(300, 'p');
  MountArgs a = Args();
  a.container_path = platform::Utf8ToUtf16(long_folder);
  EXPECT_EQ(OnCmdMount(a), kVeskError);
  EXPECT_FALSE(mounted());
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(long_folder, error));
  // Neither the full folder nor its first 259 characters may have been created.
  EXPECT_FALSE(std::filesystem::exists(long_folder.substr(0, 259), error));
  // The length is refused before the driver is ever asked.
  EXPECT_TRUE(DriverRequests().empty());
  EXPECT_EQ(recorded_.Statuses().back(), Popup("mountFailed F 0x7FFF0001"));
}

TEST_F(MountTest, TheDiffFolderIsRecordedAsSpecialFolder4) {
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  Mcb* diff = GetSpecialFolderMcb(kDrive, kDiffContainer, kDiffKind);
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(diff->name, u"Diff");
  // The diff folder's inode number is stored in the kSpecialDiffFolder slot of the drive context.
  EXPECT_EQ(context()->special_folders[kSpecialDiffFolder].load(),
            static_cast<int32_t>(diff->inode_number));
  EXPECT_NE(GetSpecialFolderMcb(kDrive, kDiffContainer, kDeletedKind), nullptr);
}

TEST_F(MountTest, TheContextIsFilledFromTheCommand) {
  struct Case {
    const char* what;
    uint32_t user_flags;
    uint32_t group_flags;
    int32_t read_only;
    uint32_t personal, full_rights;
    int32_t expected_read_only;
    std::u16string label;
  };
  // The name has 36 characters; every label below that carries it is cut to the first 31.
  const std::u16string long_name = u"abcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<Case> cases = {
      {"personal by user flag", 0x10000, 0, 0, 1, 0, 0, u"f:\\|" + long_name.substr(0, 31)},
      {"personal by group flag", 0, 1, 0, 1, 0, 0, std::u16string(u"f:\\|") + kPersonalLabel},
      {"read-only group", 0, 4, 0, 0, 0, 1, u"f:\\|" + long_name.substr(0, 31)},
      {"read-only group, full rights", 0x20000, 4, 0, 0, 0x20000, 0,
       u"f:\\|" + long_name.substr(0, 31)},
      {"read-only as sent", 0, 0, 1, 0, 0, 1, u"f:\\|" + long_name.substr(0, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::DriveShellRecorder shell;
    // A shell recorder per case, so Labels lists only this mount's label; the fixture's shell is
    // restored at the end of the case.
    platform::SetDriveShell(&shell);
    MountArgs a = Args();
    a.user_flags = c.user_flags;
    a.group_flags = c.group_flags;
    a.read_only = c.read_only;
    a.group_name = long_name;
    a.inbox_id = 99;
    a.member_right = 3;
    ASSERT_EQ(OnCmdMount(a), kVeskOk);
    const DriveContext& ctx = *context();
    EXPECT_EQ(ctx.personal, c.personal);
    EXPECT_EQ(ctx.full_rights, c.full_rights);
    EXPECT_EQ(ctx.ReadOnly.load(), c.expected_read_only);
    // server_storage_gib 5 from Args becomes 5 * 1024 = 5120 MiB.
    EXPECT_EQ(ctx.quota_mib, 5 * 1024);
    EXPECT_EQ(ctx.InboxID, 99);
    EXPECT_EQ(ctx.MemberRight, 3u);
    EXPECT_EQ(ctx.GroupID.load(), kGroup);
    // Args sends the group UUID as 32 hex digits; the context holds the dashed form.
    EXPECT_STREQ(ctx.GroupUUID, "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(ctx.fs_params.root_ids[0], 0x5555u);
    FsdMountRequest request;
    const auto sent = driver_.SentRequests().back();
    ASSERT_EQ(sent.size(), sizeof(request));
    std::memcpy(&request, sent.data(), sizeof(request));
    EXPECT_EQ(request.volume_size,
              64u * 1048576);  // the size asked for, whatever the containers hold
    EXPECT_EQ(ctx.cipher->disabled, 1u);
    EXPECT_EQ(shell.Labels(), std::vector<std::u16string>{c.label});
    ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);
    platform::SetDriveShell(&shell_);
  }
}

TEST_F(MountTest, TheLabelIsTriedSevenTimesUnlessRefused) {
  // Nine failures are scripted, but only seven label attempts are made.
  for (int i = 0; i < 9; ++i) shell_.ScriptLabel(platform::LabelResult::kFailed);
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  EXPECT_EQ(shell_.Labels().size(), 7u);
  ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);

  platform::DriveShellRecorder refusing;
  // A refusal stops the retries after the first attempt.
  refusing.ScriptLabel(platform::LabelResult::kAccessDenied);
  platform::SetDriveShell(&refusing);
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  EXPECT_EQ(refusing.Labels().size(), 1u);
  platform::SetDriveShell(&shell_);
}

TEST_F(MountTest, StartupFilesRunOnlyWithTheOptInAndAYes) {
  // The startup folder sits under VESK_DRIVE_ROOT for drive F and holds one file and one
  // subfolder.
  const std::filesystem::path startup = std::filesystem::path(drive_root_) / "F" / "启动";
  std::filesystem::create_directories(startup);
  std::ofstream(startup / "setup.sh") << "echo";
  std::filesystem::create_directories(startup / "a folder");

  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  // Startup work runs on the drive-startup thread, so the test waits for it to go idle before
  // checking.
  WaitDriveStartupIdle();
  EXPECT_TRUE(shell_.Questions().empty());
  EXPECT_TRUE(shell_.Opened().empty());
  ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);

  {
    std::lock_guard<std::mutex> g(recorded_.mu);
    recorded_.startup_opt_in = true;
  }
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);  // the default answer is no
  WaitDriveStartupIdle();
  // With the opt-in set, the question is asked once, and the unscripted answer opens nothing.
  EXPECT_EQ(shell_.Questions().size(), 1u);
  EXPECT_TRUE(shell_.Opened().empty());
  ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);

  shell_.ScriptAnswer(true);
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  WaitDriveStartupIdle();
  // Only setup.sh is opened; the subfolder is not.
  ASSERT_EQ(shell_.Opened().size(), 1u);
  EXPECT_EQ(shell_.Opened()[0], platform::Utf8ToUtf16((startup / "setup.sh").string()));
}

TEST_F(MountTest, ShrinkReportsAroundItsWorkOnlyOnAMountedDrive) {
  // On an unmounted drive, shrink reports nothing.
  OnCmdShrinkDisk(kDrive);
  EXPECT_TRUE(recorded_.Statuses().empty());
  ASSERT_EQ(OnCmdMount(Args()), kVeskOk);
  OnCmdShrinkDisk(kDrive);
  EXPECT_EQ(recorded_.Statuses(),
            (std::vector<std::u16string>{u"5:4:shrinking", u"5:4:shrinkFin"}));
  // No request may stay counted in the drive's gate after the shrink.
  EXPECT_EQ(context()->gate.in_flight(), 0u);
}

}  // namespace
}  // namespace vesk::client
