// The command server: the thread that serves the shell extension's command
// channel (and a second instance's wake-up), one command at a time.
#ifndef VESK_CLIENT_APP_COMMAND_SERVER_H_
#define VESK_CLIENT_APP_COMMAND_SERVER_H_

#include <cstdint>
#include <functional>

#include "client/app/shell_channel_objects.h"
#include "platform/shell_channels.h"

namespace vesk::client {

// How long each server waits for its event before it looks at the stop flag.
inline constexpr uint32_t kServerPollMs = 1000;

// Serves `channel` until `stop_requested` returns true (looked at least once
// per kServerPollMs). Each round, under the channel's mutex, copies the block,
// sets its command word to 0 (so a writer may post the next one) and acts on
// the copy still holding the mutex. A round whose mutex came back abandoned
// acts on nothing and clears the command.
void CommandServerThread(CommandChannelObjects* channel,
                         const std::function<bool()>& stop_requested);

// Acts on one command block (a copy): 1, 2, 4, 10, 12 and 13; every other
// command does nothing.
void ActOnShellCommand(const platform::ShellCommandBlock& block);

// Command 4, for a drive index 0 to 25. The GUI program is told first
// (under a pass of the drive's request gate, so a racing unmount cannot
// clear the drive while the report reads it), also when the drive is not
// mounted; then a mounted drive is unmounted, forced and keeping its
// storage, if it is still the same volume.
void ReleaseDriveFromShell(int32_t drive);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_COMMAND_SERVER_H_
