// The handlers of the shell extension's commands that carry selected paths:
// share check (1), keep locally (10), file security (12) and file history
// (13). The command server calls them on its thread with a copy of the
// block; the share check itself runs as a work item on the work queue.
//
// A selected path is "X:\path below the drive's root". Paths longer than
// kMaxShellPathChars are refused whole, never cut: a cut path can name
// another file.
#ifndef VESK_CLIENT_SYNC_SHELL_COMMANDS_H_
#define VESK_CLIENT_SYNC_SHELL_COMMANDS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/sync/work/work_item.h"
#include "util/result_code.h"

namespace vesk::platform {
struct ShellCommandBlock;
}

namespace vesk::client {

inline constexpr size_t kMaxShellPathChars = 259;
inline constexpr uint32_t kMaxShareCheckPaths = 64;

// Command 1: nothing when `parameter` is 0; otherwise the first (at most 64)
// paths go into a share-check item for the first path's drive.
void OnIpcShareFiles(int64_t parameter, const std::vector<std::u16string>& paths);

// Command 10: resolves each of the block's paths (at most `parameter`) in
// the first path's drive; nothing else is done with them.
void OnIpcCacheFiles(const platform::ShellCommandBlock& block);

// Commands 12 and 13: the first path's file; its request goes to the front
// of the drive's in-memory command queue. kVeskItemNotExisted when the path
// does not resolve (nothing is queued); the queue's failure otherwise.
[[nodiscard]] ResultCode OnIpcFileSecurity(int64_t parameter,
                                           const std::vector<std::u16string>& paths);
[[nodiscard]] ResultCode OnIpcFileHistory(int64_t parameter,
                                          const std::vector<std::u16string>& paths);

// The handler of kWorkShareCheck items.
void ShareCheckFunc(WorkItem* item);

// The check itself, on a copy of the paths (those that do not resolve come
// back as "*"): kVeskOk when nothing stands in the way of sharing,
// kVeskInodeHasDirtyData for a file with changes not yet sent, kVeskError
// for a drive root, a special folder, the received-documents folder's
// contents, a path too long, or a drive that is not mounted.
[[nodiscard]] ResultCode CheckSharePaths(int32_t drive, std::vector<std::u16string>* paths);

// Told of every finished share check: its drive, how many paths it had and
// its verdict, which nothing else receives. For tests; empty by default.
using ShareCheckObserver =
    std::function<void(int32_t drive, uint32_t path_count, ResultCode verdict)>;
void SetShareCheckObserver(ShareCheckObserver observer);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_SHELL_COMMANDS_H_
