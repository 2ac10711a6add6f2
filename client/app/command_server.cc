#include "client/app/command_server.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "client/channel/gui_reports.h"
#include "client/common/result_log.h"
#include "client/sync/shell/shell_commands.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"
#include "client/volume/volume_unmount.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

bool Took(platform::WaitResult result) {
  return result == platform::WaitResult::kSignaled || result == platform::WaitResult::kAbandoned;
}

// Waits for `mutex` without a limit, but gives up once a stop is asked for.
platform::WaitResult TakeUnlessStopped(platform::NamedMutex& mutex,
                                       const std::function<bool()>& stop_requested) {
  for (;;) {
    const platform::WaitResult result = mutex.Wait(kServerPollMs);
    if (result != platform::WaitResult::kTimeout || stop_requested()) return result;
  }
}

// The parameter as the server reads it: its low 32 bits.
int32_t LowWord(int64_t parameter) { return static_cast<int32_t>(parameter); }

}  // namespace

ResultCode CreateCommandChannel(CommandChannelObjects* out) {
  ResultCode rc =
      platform::NamedMutex::Create(platform::kShellCommandMutexName, false, &out->mutex);
  if (rc == kVeskOk) {
    rc = platform::NamedEvent::Create(platform::kShellCommandEventName, platform::EventReset::kAuto,
                                      false, &out->event);
  }
  if (rc == kVeskOk) {
    rc = platform::NamedMapping::Create(platform::kShellCommandMappingName,
                                        platform::kShellCommandMappingSize, &out->mapping);
  }
  return rc;
}

void ReleaseDriveFromShell(int32_t drive) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return;  // outside 0 to 25
  uint32_t group_id = 0;
  {
    GatePass pass(context->gate);
    if (pass.admitted()) group_id = context->GroupID.load(std::memory_order_acquire);
    // The GUI program hears of the release whether or not the drive is
    // mounted here: it may hold the drive as mounted all the same.
    SendUnmountMsg(drive);
  }
  if (group_id == 0) return;  // not mounted: nothing to unmount
  // The one unmount path, which checks again under the lock; a GUI unmount
  // (or a new volume in the slot) that came in between is left alone.
  std::lock_guard<std::recursive_mutex> lock(VolumeLock());
  if (context->GroupID.load(std::memory_order_acquire) != group_id) return;
  LogIfFailed(UnmountVolume(drive, true, false), "release of a drive from the shell");
}

void ActOnShellCommand(const platform::ShellCommandBlock& block) {
  switch (block.command) {
    case platform::kShellCommandShareFiles:
      OnIpcShareFiles(LowWord(block.parameter),
                      platform::ReadShellCommandPaths(block, kMaxShareCheckPaths));
      break;
    case platform::kShellCommandWakeClient:
      SendStatusMsg(-1, SM_None, std::nullopt);
      break;
    case platform::kShellCommandReleaseDrive:
      ReleaseDriveFromShell(LowWord(block.parameter));
      break;
    case platform::kShellCommandCacheFiles:
      OnIpcCacheFiles(block);
      break;
    case platform::kShellCommandFileSecurity:
      LogIfFailed(
          OnIpcFileSecurity(LowWord(block.parameter), platform::ReadShellCommandPaths(block, 1)),
          "file security from the shell");
      break;
    case platform::kShellCommandFileHistory:
      LogIfFailed(
          OnIpcFileHistory(LowWord(block.parameter), platform::ReadShellCommandPaths(block, 1)),
          "file history from the shell");
      break;
    default:
      break;
  }
}

void CommandServerThread(CommandChannelObjects* channel,
                         const std::function<bool()>& stop_requested) {
  auto copy = std::make_unique<platform::ShellCommandBlock>();
  auto* shared = reinterpret_cast<platform::ShellCommandBlock*>(channel->mapping.data());
  while (!stop_requested()) {
    const platform::WaitResult woken = channel->event.Wait(kServerPollMs);
    if (stop_requested()) break;
    if (woken == platform::WaitResult::kFailed) {
      platform::DebugOutput("shell", "the command channel's event failed; the server ends");
      break;
    }
    if (woken != platform::WaitResult::kSignaled) continue;
    const platform::WaitResult taken = TakeUnlessStopped(channel->mutex, stop_requested);
    if (!Took(taken)) continue;
    if (taken == platform::WaitResult::kAbandoned) {
      // The writer died half-way through its block: nothing in it is sure.
      shared->command = platform::kShellCommandNone;
    } else {
      std::memcpy(copy.get(), shared, sizeof(*copy));
      shared->command = platform::kShellCommandNone;
      platform::GuardedCall([&] { ActOnShellCommand(*copy); });
    }
    channel->mutex.Release();
  }
}

}  // namespace vesk::client
