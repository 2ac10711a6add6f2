// VolumeServices: what the mount and unmount need from parts of the client
// that build on the volumes (the command queue and the tree merge of the
// sync engine, the reports to the GUI program, the shell extension's drive
// records, the end of the client). The volume code never includes those
// parts; the application fills this table at start-up and tests fill it
// with their own functions. An empty entry is an absent part: its step is
// skipped.
#ifndef VESK_CLIENT_VOLUME_VOLUME_SERVICES_H_
#define VESK_CLIENT_VOLUME_VOLUME_SERVICES_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "util/result_code.h"

namespace vesk::client {

struct DriveContext;

// Status codes of the reports the volume code sends.
inline constexpr int32_t kStatusPopup = 4;

struct VolumeServices {
  // The volume's command queue: started once the containers are open,
  // stopped before they close; the files removed by every format.
  std::function<ResultCode(DriveContext*)> start_cmd_queue;
  std::function<void(DriveContext*)> stop_cmd_queue;
  std::function<ResultCode(std::u16string_view container_folder)> delete_cmd_queue_files;
  // Merges the second container's default folders and records the special
  // folders that come from them. Runs before the volume is published.
  std::function<ResultCode(DriveContext*)> merge_default_folders;
  // Records the main container's special folders in the context.
  std::function<void(int32_t drive)> refresh_special_folders;
  // Asks the server for the drive's tree.
  std::function<void(int32_t drive, uint32_t group_id)> require_tree_refresh;
  // Puts the drive's unfinished downloads back on the transfer list once it
  // is mounted.
  std::function<void(int32_t drive)> resume_transfers;
  // A status report to the GUI program (drive -1: none).
  std::function<void(int32_t drive, int32_t status, std::u16string_view text)> send_status;
  // The shell extension's record of a drive: filled once the drive is
  // mounted, cleared when its letter is released.
  std::function<void(int32_t drive, const DriveContext& context)> fill_shell_record;
  std::function<void(int32_t drive)> clear_shell_record;
  // Ends the client (the unmount command's exit flag).
  std::function<void()> end_client;
  // The user's opt-in to being offered a drive's startup files; off when empty.
  std::function<bool()> startup_files_allowed;
};

// Replaces the table. Safe at any time: a caller keeps the table it took.
void SetVolumeServices(VolumeServices services);
// The table in force (a copy).
VolumeServices GetVolumeServices();

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_VOLUME_SERVICES_H_
