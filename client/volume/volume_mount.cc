/*
 * Runs the mount command end to end, plus the smaller shrink and tree-refresh commands. OnCmdMount
 * takes VolumeLock and hands off to MountLocked. MountLocked resets and fills the drive's context
 * from the command, opens or formats the containers through OpenDiskContainers, starts the
 * optional services, publishes the context and asks the driver for the letter through MountVolume.
 * How a failure is rolled back depends on how far the mount got: before the open the context is
 * cleared, between the open and publishing TeardownVolume runs, and after publishing UnmountVolume
 * runs; ReportMountFailure reports each failure to the GUI program and the debug log.
 */
#include "client/volume/volume_mount.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/volume/drive_announce.h"
#include "client/volume/drive_records.h"
#include "client/volume/drive_startup.h"
#include "client/volume/driver_channel.h"
#include "client/volume/fsd_control_request.h"
#include "client/volume/mcb_load.h"
#include "client/volume/posted_unmount.h"
#include "client/volume/volume_services.h"
#include "client/volume/volume_table.h"
#include "client/volume/volume_unmount.h"
#include "core/vesk_core.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "util/vesk_util.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "mount";
// The extensions of a container's twelve files ("vesk<ext><container>").
constexpr const char* kContainerExtensions[] = {".sup", ".ibm", ".itb", ".dad", ".dab", ".ddt",
                                                ".ddb", ".fad", ".fab", ".fdt", ".fdb", ".vrf"};
// Last of the run-time words of FsParams: 1.
constexpr uint32_t kRunTimeWord3 = 1;

// A popup that is not tied to any drive (drive -1); it is dropped when the application set no
// send_status.
void Report(std::u16string_view text) {
  const VolumeServices services = GetVolumeServices();
  if (services.send_status) services.send_status(-1, kStatusPopup, text);
}

// The 64-byte buffer easily holds the 24 characters of "mountFailed", the letter and eight hex
// digits; the step name goes only to the debug log.
void ReportMountFailure(int32_t drive, ResultCode code, const char* step) {
  char text[64];
  std::snprintf(text, sizeof(text), "mountFailed %c 0x%08X", DriveLetter(drive), code);
  // The code's text too: a person reading the log should not need the table.
  platform::DebugOutput(kTag, "%c: mount failed at %s: %s (0x%08x)", DriveLetter(drive), step,
                        VeskResultText(code), code);
  Report(platform::Utf8ToUtf16(text));
}

// Any successful stat counts, including a directory of that name; a failing stat counts as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// True when the folder holds any file of either container.
bool AnyContainerFile(const std::u16string& folder) {
  // Names are built as <folder>/vesk<ext><container>, e.g. <folder>/vesk.sup0 or
  // <folder>/vesk.vrf1; the first file found ends the scan.
  const std::string base = platform::Utf16ToUtf8(folder) + "/vesk";
  for (int container = 0; container < 2; ++container) {
    for (const char* extension : kContainerExtensions) {
      if (FileExists(base + extension + std::to_string(container))) return true;
    }
  }
  return false;
}

// Reads up to the first NUL, so the field must hold a terminated string; FillContext refuses paths
// that would break that.
std::u16string ContainerFolderOf(const core::FsParams& params) {
  const char16_t* folder = params.container_folder;
  return std::u16string(folder, std::char_traits<char16_t>::length(folder));
}

// Fills the context from the command; kVeskError for a value the context
// cannot hold (no group, a malformed GUID, a folder that does not fit).
[[nodiscard]] ResultCode FillContext(DriveContext* c, const MountArgs& a) {
  Guid group{};
  Guid root{};
  Guid second_root{};
  // The group text is normalised to the 36-character form before parsing, and that form is what
  // GroupUUID keeps.
  const std::optional<std::string> group_text = UuidStr32To36(a.group_uuid);
  // Group 0 is refused because it marks a free slot: GetDriveIndexByGroupId never matches it and
  // it cannot be published. Every GUID, the fixed second-root one included, must parse before
  // anything is written, so a refused command leaves the context as the reset left it.
  if (a.group_id == 0 || !group_text || !UuidFromStr(*group_text, &group) ||
      !UuidFromStr(a.root_uuid, &root) || !UuidFromStr(kSecondRootGuid, &second_root)) {
    return kVeskError;
  }
  // At most 259 units leaves the field's last unit free; an embedded NUL would make
  // ContainerFolderOf cut the folder short.
  if (a.container_path.empty() || a.container_path.size() >= kContainerFolderUnits ||
      a.container_path.find(u'\0') != std::u16string::npos) {
    return kVeskError;
  }
  c->group_guid = group;
  std::snprintf(c->GroupUUID, sizeof(c->GroupUUID), "%s", group_text->c_str());
  core::FsParams& p = c->fs_params;
  std::memcpy(p.root_guids[0], &root, sizeof(root));
  std::memcpy(p.root_guids[1], &second_root, sizeof(second_root));
  p.root_ids[0] = static_cast<uint64_t>(a.root_id);
  // Only the main container's root comes from the command; the second container always gets the
  // fixed GUID and id 0.
  p.root_ids[1] = 0;
  // OnCmdMount already checked drive_no with IsDriveIndex, so narrowing it to a byte keeps the
  // value.
  p.drive_slot = static_cast<uint8_t>(a.drive_no);
  p.run_time_words[3] = kRunTimeWord3;
  std::memcpy(p.container_folder, a.container_path.data(),
              a.container_path.size() * sizeof(char16_t));
  c->InboxID = a.inbox_id;
  c->UserFlags = a.user_flags;
  c->GroupFlags = a.group_flags;
  c->MemberRight = a.member_right;
  c->AccessOnDemand.store(a.access_on_demand);
  c->personal =
      ((a.user_flags & kUserFlagPersonal) != 0 || (a.group_flags & kGroupFlagPersonal) != 0) ? 1
                                                                                             : 0;
  c->full_rights = a.user_flags & kUserFlagFullRights;
  int32_t read_only = a.read_only;
  // A read-only group forces read-only only for a member who is neither on a personal volume nor
  // holding full rights. For example, kGroupFlagReadOnlyGroup with user_flags 0 and a.read_only 0
  // still mounts read-only. The same command with kUserFlagFullRights keeps 0.
  if (c->personal == 0 && c->full_rights == 0 && (a.group_flags & kGroupFlagReadOnlyGroup) != 0) {
    read_only = 1;
  }
  c->ReadOnly.store(read_only);
  // Computed in 64 bits, then clamped: 3 GiB gives 3072 MiB, a negative size gives 0, and
  // 3,000,000 GiB (3,072,000,000 MiB) is cut to INT32_MAX.
  const int64_t quota = static_cast<int64_t>(a.server_storage_gib) * 1024;
  c->quota_mib =
      static_cast<int32_t>(std::clamp<int64_t>(quota, 0, std::numeric_limits<int32_t>::max()));
  c->SetGroupName(a.group_name);
  return kVeskOk;
}

// Overwrites the format-time sizes in the parameter block with the client's constants, then
// formats. Only VeskFormat and the removal of the queue files decide the result.
[[nodiscard]] ResultCode FormatContainers(DriveContext* context) {
  core::FsParams& p = context->fs_params;
  p.superblock_size = kFormatSuperblockSize;
  p.dir_block_size = kFormatDirBlockSize;
  p.dir_block_count = kFormatDirBlockCount;
  p.inode_count = kFormatInodeCount;
  ResultCode rc = VeskFormat(&p);
  if (rc != kVeskOk) return rc;
  VeskFinishFormat(p.drive_slot, 0, 0);
  // Rows of an earlier queue name inodes of the containers just replaced.
  const VolumeServices services = GetVolumeServices();
  if (services.delete_cmd_queue_files) {
    rc = services.delete_cmd_queue_files(ContainerFolderOf(p));
    if (rc != kVeskOk) return rc;
  }
  return kVeskOk;
}

// Runs under VolumeLock. The context is reset and filled before any container opens. It is
// published only once the containers, the queue and the default-folder merge are ready.
[[nodiscard]] ResultCode MountLocked(const MountArgs& a) {
  const int32_t drive = a.drive_no;
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) {
    platform::DebugOutput(kTag, "mount of drive %d ignored", drive);
    return kVeskError;
  }
  // A nonzero GroupID means a volume is already published in this slot; IsVeskVolume catches a
  // letter that still carries a volume without one.
  if (context->GroupID.load(std::memory_order_acquire) != 0 || IsVeskVolume(drive)) {
    // The GUI program sends the mount again once the slot is free.
    LogIfFailed(UnmountVolume(drive, true, false), "unmount of a slot in use");
    ReportMountFailure(drive, kVeskVdiskExisting, "slot in use");
    return kVeskVdiskExisting;
  }
  ResultCode rc = InitDriveContext(drive, context);
  if (rc == kVeskOk) {
    context->cipher->disabled = 1;  // sectors are stored as written
    rc = FillContext(context, a);
  }
  if (rc != kVeskOk) {
    // Nothing is open yet, so clearing the context is the whole rollback.
    ClearDriveContext(context);
    ReportMountFailure(drive, rc, "the mount command");
    return rc;
  }
  const VolumeServices services = GetVolumeServices();
  // From here a failure rolls everything back through the teardown.
  auto fail = [&](ResultCode code, const char* step) {
    TeardownVolume(context, false);
    ReportMountFailure(drive, code, step);
    return code;
  };
  if (a.format) Report(u"formating");
  // Widened before multiplying: 20480 MiB gives 21474836480 bytes, which an int32 product would
  // overflow.
  const int64_t size_bytes = static_cast<int64_t>(a.disk_size_mib) * 1048576;
  rc = OpenDiskContainers(context, a.format, size_bytes, a.allocate_data_container_space);
  if (rc != kVeskOk) return fail(rc, "opening the containers");
  if (a.format) Report(u"formatFin");
  // A failed defragment or a queue that does not start is only logged; the mount goes on.
  LogIfFailed(veskDefragment(drive, kMainContainer, 1, 0, 0), "defragmentation at mount");
  if (services.start_cmd_queue && services.start_cmd_queue(context) != kVeskOk) {
    platform::DebugOutput(kTag, "%c: the command queue did not start", DriveLetter(drive));
  }
  // A failed merge is fatal and rolls back through the teardown, since the volume is not yet
  // published.
  if (services.merge_default_folders) {
    rc = services.merge_default_folders(context);
    if (rc != kVeskOk) return fail(rc, "merging the default folders");
  }
  // Driver requests for the volume start inside MountVolume.
  PublishDriveContext(context, a.group_id);
  // The context is now visible to lookups, so the fail lambda no longer applies; the failure path
  // below goes through UnmountVolume instead.
  rc = MountVolume(context);
  if (rc != kVeskOk) {
    // The driver may hold the letter: release it on the way out.
    LogIfFailed(UnmountVolume(drive, true, false), "unmount after a failed driver mount");
    ReportMountFailure(drive, rc, "the driver's mount");
    return rc;
  }
  // Only a fully mounted drive gets, in this order, its drive record, its shell record, its
  // startup work, its resumed transfers and a tree request.
  PublishDriveRecord(drive, *context);
  if (services.fill_shell_record) services.fill_shell_record(drive, *context);
  NoteMountCompleted(drive);
  PostDriveStartupWork(drive, a.open_explorer);
  if (services.resume_transfers) services.resume_transfers(drive);
  if (services.require_tree_refresh) services.require_tree_refresh(drive, a.group_id);
  platform::DebugOutput(kTag, "%c: mounted", DriveLetter(drive));
  return kVeskOk;
}

}  // namespace

[[nodiscard]] ResultCode OpenDiskContainers(DriveContext* context, bool format, int64_t size_bytes,
                                            uint32_t data_container_space) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    core::FsParams& p = context->fs_params;
    const ClientState* state = GetClientState();
    // The block size set by start-up in the client state wins; kClientBlockSize is used when none
    // was set.
    const int32_t block_size =
        state != nullptr && state->block_size > 0 ? state->block_size : kClientBlockSize;
    // For example, 100 MiB (104857600 bytes) at 4096-byte blocks gives 25600 blocks. A size under
    // one block, or one needing more than INT32_MAX blocks, is refused before anything is touched.
    const int64_t blocks = size_bytes / block_size;
    if (blocks <= 0 || blocks > std::numeric_limits<int32_t>::max()) return kVeskError;
    p.file_block_size = static_cast<uint32_t>(block_size);
    p.file_block_count = static_cast<uint32_t>(blocks);
    p.root_dir_blocks = kRootDirBlocks;
    p.data_container_space = data_container_space;
    // A folder holding even one container file is opened as it is, so without the format flag a
    // partial set is never wiped.
    if (format || !AnyContainerFile(ContainerFolderOf(p))) {
      const ResultCode rc = FormatContainers(context);
      if (rc != kVeskOk) return rc;
      // Written again after the format, so the open below uses the size computed here whatever the
      // format left in these fields.
      p.file_block_size = static_cast<uint32_t>(block_size);
      p.file_block_count = static_cast<uint32_t>(blocks);
    }
    const ResultCode rc = veskInitializeFileSystem(&p, context->cipher, &context->group_guid);
    if (rc != kVeskOk) return rc;
    // A failed check is only logged; the tree load decides the result.
    LogIfFailed(veskCheckFilesystem(p.drive_slot, kMainContainer), "check of the main container");
    const ResultCode loaded = LoadContainerTrees(context);
    if (loaded != kVeskOk) return loaded;
    const VolumeServices services = GetVolumeServices();
    if (services.refresh_special_folders) services.refresh_special_folders(p.drive_slot);
    return kVeskOk;
  });
}

[[nodiscard]] ResultCode MountVolume(DriveContext* context) {
  const int32_t drive = context->fs_params.drive_slot;
  // remount is 1 only while a letter held from before is being released.
  context->remount.store(0);
  DriverChannel* channel = ActiveDriverChannel();
  if (channel == nullptr) return kVeskError;
  // The volume's size is the main container's: the open leaves the second
  // container's (larger) block count in the parameter block.
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(static_cast<uint32_t>(drive), kMainContainer, &super) != kVeskOk ||
      super == nullptr) {
    return kVeskError;
  }
  const int32_t block_count = static_cast<int32_t>(super->file_block_count);
  const int32_t block_size = static_cast<int32_t>(super->file_block_size);
  const FsdMountRequest request =
      MakeMountRequest(block_count, block_size, static_cast<uint32_t>(drive));
  // Word 0 grants the letter and word 1 says the driver still holds it. After one release and one
  // retry, a second 1 or any other word ends in kVeskError.
  FsdAnswer answer = SendFsdControlRequest(*channel, &request, sizeof(request));
  if (!answer.delivered) return kVeskError;
  if (answer.word == 1) {
    // The driver still holds the letter from an earlier volume.
    context->remount.store(1);
    if (SendReleaseRequest(*channel, static_cast<uint32_t>(drive), true) !=
        ReleaseOutcome::kReleased) {
      return kVeskVdiskExisting;
    }
    UmountDisk(drive);
    context->remount.store(0);
    answer = SendFsdControlRequest(*channel, &request, sizeof(request));
    if (!answer.delivered) return kVeskError;
  }
  if (answer.word != 0) {
    platform::DebugOutput(kTag, "%c: the driver answered the mount with %u", DriveLetter(drive),
                          answer.word);
    return kVeskError;
  }
  // The drive is announced and labelled only after the driver granted the letter.
  MountDisk(drive);
  SetDriveLabel(*context);
  return kVeskOk;
}

[[nodiscard]] ResultCode OnCmdMount(const MountArgs& args) {
  // The index is checked before the lock is taken, so a bad command never waits behind another
  // mount or unmount.
  if (!IsDriveIndex(args.drive_no)) {
    platform::DebugOutput(kTag, "mount of drive %d ignored", args.drive_no);
    return kVeskError;
  }
  return platform::GuardedCall<ResultCode>(kVeskError, [&] {
    // The lock is recursive, so taking it again further down on this thread would not block.
    std::lock_guard<std::recursive_mutex> lock(VolumeLock());
    return MountLocked(args);
  });
}

// Takes no lock and checks no drive: the command is passed on as it is, and nothing happens when
// the application set no tree refresh.
void OnCmdRequireUpdateLocalDirTree(int32_t drive_no, uint32_t group_id) {
  const VolumeServices services = GetVolumeServices();
  if (services.require_tree_refresh) services.require_tree_refresh(drive_no, group_id);
}

// Acts only on a published volume whose gate admits the call. Holding the pass keeps an unmount's
// CloseAndDrain waiting until both compactions are done.
void OnCmdShrinkDisk(int32_t drive_no) {
  platform::GuardedCall([&] {
    std::lock_guard<std::recursive_mutex> lock(VolumeLock());
    DriveContext* context = GetDriveContext(drive_no);
    if (context == nullptr || context->GroupID.load(std::memory_order_acquire) == 0) return;
    GatePass pass(context->gate);
    if (!pass.admitted()) return;
    const VolumeServices services = GetVolumeServices();
    if (services.send_status) services.send_status(drive_no, kStatusPopup, u"shrinking");
    // The diff container is compacted before the main one; each failure is only logged, and
    // shrinkFin is sent either way.
    LogIfFailed(veskDefragment(drive_no, kDiffContainer, 1, 0x40000000, 0),
                "shrink of the diff container");
    LogIfFailed(veskDefragment(drive_no, kMainContainer, 1, 0, 0), "shrink of the main container");
    if (services.send_status) services.send_status(drive_no, kStatusPopup, u"shrinkFin");
  });
}

}  // namespace vesk::client
