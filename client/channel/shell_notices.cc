/*
 * Turns a drive path and a SHCNE event into calls on the platform's shell notifier. Renames
 * rebuild the old path and wait for the shell, an item update opens the item first, and the other
 * listed events go out without waiting. Any other event sends nothing and returns 1.
 */
#include "client/channel/shell_notices.h"

#include <string>

#include "platform/shell_notify.h"

namespace vesk::client {

using platform::GetShellNotifier;

namespace {

constexpr uint32_t kWaitFlags = platform::kShcnfPathW | platform::kShcnfFlush;          // 0x1005
constexpr uint32_t kNoWaitFlags = platform::kShcnfPathW | platform::kShcnfFlushNoWait;  // 0x2005

}  // namespace

int NotifyShellChange(std::u16string_view path, uint32_t event, std::u16string_view old_name) {
  switch (event) {
    case platform::kShcneRenameItem:
    case platform::kShcneRenameFolder: {
      // The old path is the new path's folder, backslash kept, plus the old name: X:\a\c with b
      // gives X:\a\b; a path without a backslash gives the old name alone.
      const size_t cut = path.rfind(u'\\');
      std::u16string old_path(cut == std::u16string_view::npos ? std::u16string_view()
                                                               : path.substr(0, cut + 1));
      old_path.append(old_name);
      // Cut to kMaxNoticePath units, so a long old name can push the folder prefix's tail but
      // never the prefix itself past the cap.
      if (old_path.size() > kMaxNoticePath) old_path.resize(kMaxNoticePath);
      GetShellNotifier().ChangeNotify(event, kWaitFlags, old_path, path);
      return 0;
    }
    case platform::kShcneUpdateItem:
      // Opening the file lets the drive see an access before the shell asks;
      // a file that cannot be opened still gets its notice.
      GetShellNotifier().TouchItem(path);
      GetShellNotifier().ChangeNotify(event, kNoWaitFlags, path, {});
      return 0;
    case platform::kShcneCreate:
    case platform::kShcneDelete:
    case platform::kShcneMkdir:
    case platform::kShcneRmdir:
    case platform::kShcneAttributes:
    case platform::kShcneUpdateDir:
      GetShellNotifier().ChangeNotify(event, kNoWaitFlags, path, {});
      return 0;
    default:
      return 1;
  }
}

void NotifyShellRefresh(std::u16string_view path) {
  // Both paths are the item's own, and the no-wait flags keep a refresh from blocking on the
  // shell.
  GetShellNotifier().ChangeNotify(platform::kShcneRenameItem, kNoWaitFlags, path, path);
}

}  // namespace vesk::client
