// Change notices for items of a drive's main container that changed behind
// the shell's back: changes that came from the server, new sync states. They
// go out through the platform's shell notifier.
//
// The caller gives the item's current drive path ("X:\dir\name"), built under
// the container's tree lock from the tree node; the notice is sent after that
// lock is released, since a flushed notice waits for the shell.
#ifndef VESK_CLIENT_CHANNEL_SHELL_NOTICES_H_
#define VESK_CLIENT_CHANNEL_SHELL_NOTICES_H_

#include <cstdint>
#include <string_view>

namespace vesk::client {

// Longest old path a rename notice names, in UTF-16 units.
inline constexpr size_t kMaxNoticePath = 260;

// Sends the notice for `event` (a SHCNE value) on the item at `path`; for the
// two rename events `old_name` is the item's name before the rename. Returns
// 0 when a notice was sent, 1 for an event that sends none.
int NotifyShellChange(std::u16string_view path, uint32_t event, std::u16string_view old_name);

// Asks the shell to redraw the item (its overlay icon): a rename of the item
// onto itself.
void NotifyShellRefresh(std::u16string_view path);

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_SHELL_NOTICES_H_
