/*
 * Unmounts volumes under the recursive VolumeLock, each public entry point taking it inside
 * platform::GuardedCall so that a fault becomes a result (or nothing) instead of ending the
 * client. UnmountLocked asks the driver to release the letter through the active channel, then
 * clears the drive and shell records, calls UmountDisk, and only for a context whose GroupID is
 * not 0 hands over to TeardownVolume. The all-drives paths call UnmountVolume while already
 * holding VolumeLock, so the nested lock is re-entered on the same thread. UnmountStaleVolumes
 * touches only letters that carry a volume but have no mounted context.
 */
#include "client/volume/volume_unmount.h"

#include <mutex>

#include "client/common/result_log.h"
#include "client/volume/drive_announce.h"
#include "client/volume/drive_records.h"
#include "client/volume/driver_channel.h"
#include "client/volume/fsd_control_request.h"
#include "client/volume/mcb_load.h"
#include "client/volume/volume_services.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "unmount";

// A missing driver channel is reported as kFailed, so the caller treats it like an undelivered
// request: the unmount stops without force and goes on with it.
ReleaseOutcome SendRelease(int32_t drive, bool force) {
  DriverChannel* channel = ActiveDriverChannel();
  if (channel == nullptr) return ReleaseOutcome::kFailed;
  return SendReleaseRequest(*channel, static_cast<uint32_t>(drive), force);
}

[[nodiscard]] ResultCode UnmountLocked(int32_t drive, bool force, bool wipe) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return kVeskError;
  // A slot with GroupID 0 may still own a letter that carries one of this system's volumes; that
  // case passes here, is released and unmounted below, but gets no teardown.
  const bool mounted = context->GroupID.load(std::memory_order_acquire) != 0;
  if (!mounted && !IsVeskVolume(drive)) return kVeskItemNotExisted;
  const ReleaseOutcome release = SendRelease(drive, force);
  // With force, a failed or refused release is only logged and the unmount continues; without
  // force it returns kVeskError or kVeskDeny before any record or context is touched.
  if (release == ReleaseOutcome::kFailed) {
    platform::DebugOutput(kTag, "release of %c: not delivered%s", DriveLetter(drive),
                          force ? "; forced" : "");
    if (!force) return kVeskError;
  } else if (release == ReleaseOutcome::kRefused) {
    platform::DebugOutput(kTag, "release of %c: refused%s", DriveLetter(drive),
                          force ? "; forced" : "");
    if (!force) return kVeskDeny;
  }
  const VolumeServices services = GetVolumeServices();
  // Records are cleared and the disk unmounted only after the release step, so a refused, unforced
  // release leaves them all in place.
  ClearDriveRecord(drive);
  if (services.clear_shell_record) services.clear_shell_record(drive);
  UmountDisk(drive);
  // `mounted` was read before the release; the letter-only case ends here with kVeskOk.
  if (mounted) TeardownVolume(context, wipe);
  return kVeskOk;
}

}  // namespace

void TeardownVolume(DriveContext* context, bool wipe) {
  const int32_t drive = context->fs_params.drive_slot;
  // GroupID goes to 0 before the drain, so no lookup can find the volume while passes are still
  // being waited for.
  context->GroupID.store(0, std::memory_order_release);
  // This waits for every gate pass of the drive, so a caller that holds one would wait for itself.
  context->gate.CloseAndDrain();
  {
    // A tree refresh or a pushed tree under way ends first (a new one sees
    // GroupID 0 under this lock and drops its work).
    RecursiveMutexLock busy(context->busy_lock);
  }
  // Stopping the command queue is optional and is skipped when no such service is registered.
  const VolumeServices services = GetVolumeServices();
  if (services.stop_cmd_queue) services.stop_cmd_queue(context);
  {
    RecursiveMutexLock busy(context->busy_lock);
    // Both container trees are freed while the busy lock keeps any refresh out, and before the
    // file system below them is uninitialized.
    FreeContainerTree(drive, kMainContainer);
    FreeContainerTree(drive, kDiffContainer);
    veskUninitializeFileSystem(static_cast<uint32_t>(drive), 0, wipe ? 1 : 0, context->cipher);
  }
  // The context is emptied last, after every step that read its fields (drive slot, cipher).
  ClearDriveContext(context);
}

[[nodiscard]] ResultCode UnmountVolume(int32_t drive, bool force, bool wipe) {
  // An index outside the drive range fails at once, before VolumeLock is taken.
  if (!IsDriveIndex(drive)) return kVeskError;
  return platform::GuardedCall<ResultCode>(kVeskError, [&] {
    std::lock_guard<std::recursive_mutex> lock(VolumeLock());
    return UnmountLocked(drive, force, wipe);
  });
}

[[nodiscard]] ResultCode UnmountAllVolumes(bool force, bool wipe, bool session_end) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&] {
    std::lock_guard<std::recursive_mutex> lock(VolumeLock());
    auto mounted = [](int32_t drive) {
      DriveContext* context = GetDriveContext(drive);
      return context != nullptr && context->GroupID.load(std::memory_order_acquire) != 0;
    };
    // At session end, the Explorer windows are left alone.
    if (!session_end) {
      for (int32_t drive = 0; drive < kDriveCount; ++drive) {
        if (mounted(drive)) CloseDriveExplorerWindows(drive);
      }
    }
    for (int32_t drive = 0; drive < kDriveCount; ++drive) {
      // A fault in one drive's teardown moves on to the next drive.
      if (mounted(drive)) LogIfFailed(UnmountVolume(drive, force, wipe), "unmount of a drive");
    }
    // Always kVeskOk: the failure of a single drive is only logged.
    return kVeskOk;
  });
}

void UnmountStaleVolumes() {
  platform::GuardedCall([] {
    std::lock_guard<std::recursive_mutex> lock(VolumeLock());
    for (int32_t drive = 0; drive < kDriveCount; ++drive) {
      DriveContext* context = GetDriveContext(drive);
      // A drive with a mounted context is skipped, so only leftovers are released; the outcome of
      // the forced release is not checked before UmountDisk.
      if (context != nullptr && context->GroupID.load(std::memory_order_acquire) != 0) continue;
      if (!IsVeskVolume(drive)) continue;
      platform::DebugOutput(kTag, "%c: left mounted by an earlier run", DriveLetter(drive));
      SendRelease(drive, true);
      UmountDisk(drive);
    }
  });
}

int CloseDriveExplorerWindows(int32_t) { return 0; }

void OnCmdUnmount(const UnmountArgs& args) {
  bool end_client = false;
  platform::GuardedCall([&] {
    std::lock_guard<std::recursive_mutex> lock(VolumeLock());
    // On the all-drives path the command's force and wipe are ignored: everything is forced and
    // nothing is wiped.
    if (args.drive_no >= kAllDrivesFrom) {
      LogIfFailed(UnmountAllVolumes(true, false, false), "unmount of every volume");
      // Only recorded here; the end of the client is asked for after GuardedCall has returned and
      // the lock is free.
      end_client = args.exit_app;
      return;
    }
    DriveContext* context = GetDriveContext(args.drive_no);
    // A drive without a mounted context does nothing, and nothing is logged.
    if (context == nullptr || context->GroupID.load(std::memory_order_acquire) == 0) return;
    CloseDriveExplorerWindows(args.drive_no);
    LogIfFailed(UnmountVolume(args.drive_no, args.force, args.wipe), "unmount");
  });
  // Outside the lock: ending the client unmounts under it on another thread.
  if (end_client) {
    const VolumeServices services = GetVolumeServices();
    if (services.end_client) services.end_client();
  }
}

}  // namespace vesk::client
