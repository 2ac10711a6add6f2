// The writers' side of the shell channels (platform/shell_channels.h): a
// second instance of the client and the shell extension post through these.
#ifndef VESK_PLATFORM_SHELL_CHANNEL_POSTS_H_
#define VESK_PLATFORM_SHELL_CHANNEL_POSTS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result_code.h"

namespace vesk::platform {

// Writes the first `length` bytes of a ShellCommandBlock (at least the
// command word, at most the whole mapping) into the command channel and sets
// its event. A command the server has not read yet (a nonzero command word)
// is never overwritten: the poster tries again until `timeout_ms` has passed.
// kVeskOk when posted; kVeskItemNotExisted when no client serves the channel;
// kVeskLockedByOther when the channel stayed busy; kVeskError for a bad length.
[[nodiscard]] ResultCode PostShellCommand(const void* block, size_t length, uint32_t timeout_ms);

// Asks the query server `code` with `kind` about `path` and waits for its
// answer, at most `timeout_ms` in all. The posters' lock is held across post,
// wait and read, and an answer is taken only once the server has cleared the
// query code, so an answer always belongs to its own query. On kVeskOk
// *answer holds the low 32 bits of the answer word. kVeskItemNotExisted when
// no client serves the channel; kVeskLockedByOther when no answer came in
// time (the query is withdrawn); kVeskError for code 0 or a path that does
// not fit the block whole.
[[nodiscard]] ResultCode PostOverlayQuery(int64_t code, int64_t kind, std::u16string_view path,
                                          uint32_t timeout_ms, int32_t* answer);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SHELL_CHANNEL_POSTS_H_
