// The writers' side of the shell channels (platform/shell_channels.h): a
// second instance of the client and the shell extension post through these.
#ifndef VESK_PLATFORM_SHELL_CHANNEL_POSTS_H_
#define VESK_PLATFORM_SHELL_CHANNEL_POSTS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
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

// The same queries with the channel's objects kept open between them, for a
// poster that asks often (an overlay handler asks for every item the shell
// shows). Objects held open stay the live objects of their names, so a
// client that restarts serves them again.
class OverlayQueryPoster {
 public:
  // Opens the channel's objects; kVeskItemNotExisted (nothing kept open)
  // when no client serves the channel.
  [[nodiscard]] ResultCode Open();
  void Close();
  bool is_open() const { return mapping_.is_open(); }
  // The whole mapping (drive records and query block); null when not open.
  unsigned char* view() const { return is_open() ? mapping_.data() : nullptr; }
  // PostOverlayQuery through the objects held open.
  [[nodiscard]] ResultCode Post(int64_t code, int64_t kind, std::u16string_view path,
                                uint32_t timeout_ms, int32_t* answer);

 private:
  NamedMutex poster_lock_;
  NamedMutex mutex_;
  NamedEvent posted_;
  NamedEvent answered_;
  NamedMapping mapping_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SHELL_CHANNEL_POSTS_H_
