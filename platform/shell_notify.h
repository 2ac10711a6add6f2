// Shell change notices. The client tells the shell when an item of one of its
// drives changed behind the shell's back (a change that came from the server,
// a new sync state). The events and flags keep the shell's SHCNE_ / SHCNF_
// values. The drive stand-in installs a notifier that turns notices into
// kernel cache invalidations; tests install a recorder
// (platform/testing/shell_notify_recorder.h).
#ifndef VESK_PLATFORM_SHELL_NOTIFY_H_
#define VESK_PLATFORM_SHELL_NOTIFY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::platform {

// Events.
inline constexpr uint32_t kShcneRenameItem = 0x00001;
inline constexpr uint32_t kShcneCreate = 0x00002;
inline constexpr uint32_t kShcneDelete = 0x00004;
inline constexpr uint32_t kShcneMkdir = 0x00008;
inline constexpr uint32_t kShcneRmdir = 0x00010;
inline constexpr uint32_t kShcneAttributes = 0x00800;
inline constexpr uint32_t kShcneUpdateDir = 0x01000;
inline constexpr uint32_t kShcneUpdateItem = 0x02000;
inline constexpr uint32_t kShcneRenameFolder = 0x20000;

// Flags: the paths are UTF-16 path names; FLUSH waits until the shell has
// taken the notice, FLUSHNOWAIT does not.
inline constexpr uint32_t kShcnfPathW = 0x0005;
inline constexpr uint32_t kShcnfFlush = 0x1000;
inline constexpr uint32_t kShcnfFlushNoWait = 0x2000;

class ShellNotifier {
 public:
  virtual ~ShellNotifier() = default;
  // One notice. Paths are drive paths ("X:\dir\name"); `path2` is empty
  // unless the event names two items (a rename).
  virtual void ChangeNotify(uint32_t event, uint32_t flags, std::u16string_view path1,
                            std::u16string_view path2) = 0;
  // Opens the item for reading data and closes it at once, so that the drive
  // sees the access; an item that cannot be opened is not an error.
  virtual void TouchItem(std::u16string_view path) = 0;
};

// The notifier in force: one that drops every notice unless another was
// installed. SetShellNotifier(nullptr) restores it; the caller keeps
// ownership and restores before destroying its notifier.
ShellNotifier& GetShellNotifier();
void SetShellNotifier(ShellNotifier* notifier);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SHELL_NOTIFY_H_
