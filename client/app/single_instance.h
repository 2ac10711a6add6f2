// The single-instance rule: the running client holds "veskexereadymutex" for
// as long as it lives; a second instance finds it taken, wakes the running
// one through the shell command channel and ends.
#ifndef VESK_CLIENT_APP_SINGLE_INSTANCE_H_
#define VESK_CLIENT_APP_SINGLE_INSTANCE_H_

#include <cstddef>

namespace vesk::client {

inline constexpr char kClientReadyName[] = "veskexereadymutex";
// How long a second instance waits for the command channel's mutex.
inline constexpr unsigned kNotifyMutexWaitMs = 500;

// Writes the first `length` bytes of a ShellCommandBlock (at most the size of
// the mapping) into the running instance's command mapping and sets its
// event, but only into a block whose command has been read (command 0).
// Silently does nothing when the running instance's objects cannot be opened
// or the block does not come free within kNotifyMutexWaitMs.
void NotifyRunningInstance(const void* block, size_t length);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_SINGLE_INSTANCE_H_
