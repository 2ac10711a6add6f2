/*
 * Turns shell-extension commands carrying selected paths into work on a drive. The share command
 * copies up to kMaxShareCheckPaths paths into a work item; its handler, ShareCheckFunc, runs
 * CheckSharePaths and hands the verdict to an optional observer. Keep-locally only resolves its
 * paths, and file security and history queue a request for the first path's file. The drive always
 * comes from the first path's letter. The drive's gate is passed before its main-container tree
 * lock is taken, and paths resolve through ResolveSelected only while that lock is held.
 */
#include "client/sync/shell/shell_commands.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string_view>

#include "client/common/flag_word.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/shell_channels.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "shell";

// Longest walk through a folder; more nodes than any container holds.
constexpr uint64_t kMaxWalkNodes = uint64_t{1} << 26;

// path_count counts the copies made so far. ReleaseShareCheckItem deletes all kMaxShareCheckPaths
// slots, not just path_count of them, so each slot is either a heap copy or null.
struct ShareCheckItem {
  WorkItem item;
  uint32_t path_count;
  char16_t* paths[kMaxShareCheckPaths];  // NUL-terminated heap copies owned by the item
};

// Guards g_observer. ShareCheckFunc calls the observer while holding this lock, so an observer
// must not call SetShareCheckObserver.
std::mutex g_observer_lock;
ShareCheckObserver* g_observer = nullptr;

// The drive index of a selected path's first character, or kNoDrive.
int32_t DriveOfPath(std::u16string_view path) {
  if (path.empty()) return kNoDrive;
  char16_t letter = path[0];
  // Only the first character counts: 'c' is raised to 'C' and gives 2, while a digit or any other
  // character gives kNoDrive. The colon after the letter is not checked here.
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return kNoDrive;
  return letter - u'A';
}

bool IsDirectory(const core::InodeRecord* record) {
  return (record->attributes & core::kAttributeDirectory) != 0;
}

// The node of a selected path in the main container. Caller holds the
// drive's tree lock (and a gate pass, so the volume stays).
Mcb* ResolveSelected(int32_t drive, std::u16string_view path) {
  // Everything after the first colon is looked up below the drive's root, so "C:\a\b" looks up
  // "\a\b". A path with no colon, or one longer than kMaxShellPathChars, resolves to nothing.
  const size_t colon = path.find(u':');
  if (colon == std::u16string_view::npos || path.size() > kMaxShellPathChars) return nullptr;
  uint32_t inode = core::kNoInode;
  Mcb* node = nullptr;
  if (!FindInodeByPath(drive, kMainContainer, path.substr(colon + 1), &inode, &node)) {
    return nullptr;
  }
  // A node that is found but detached counts as not found.
  return node != nullptr && !node->detached() ? node : nullptr;
}

// Inside the received-documents folder, the folder itself excluded.
bool InReceivedDocuments(const DriveContext& context, int32_t drive, uint32_t inode) {
  const int32_t folder = context.special_folders[kSpecialReceivedDocs].load();
  // kNoSpecialFolder means the drive has no such folder, and then nothing is inside it.
  if (folder == kNoSpecialFolder || static_cast<uint32_t>(folder) == inode) return false;
  return veskIsInodeUnderInode(static_cast<uint32_t>(drive), kMainContainer,
                               static_cast<uint32_t>(folder), inode) != 0;
}

// The first file below `folder` whose flag word has the modified bit, walked
// depth-first (first child, then next sibling), never above the folder.
bool FolderHasDirtyFile(Mcb* folder) {
  Mcb* at = folder->first_child;
  // The step cap bounds the walk; if the cap is reached before a dirty file turns up, the answer
  // is false.
  for (uint64_t steps = 0; at != nullptr && steps < kMaxWalkNodes; ++steps) {
    bool descend = false;
    // Detached nodes and dot names are skipped together with everything below them.
    if (!at->detached() && !IsDotName(at->name)) {
      if (!IsDirectory(at->record)) {
        if ((LoadFlagWord(at->record) & kFlagDataToSend) != 0) return true;
      } else {
        descend = at->first_child != nullptr;
      }
    }
    if (descend) {
      at = at->first_child;
      continue;
    }
    while (at != folder && at->next_sibling == nullptr) at = at->parent;
    at = at == folder ? nullptr : at->next_sibling;
  }
  return false;
}

using QueueFunction = ResultCode (*)(int32_t drive, int32_t container,
                                     const core::InodeRecord* inode, std::u16string_view path);

// Commands 12 and 13: the first path's file, resolved and copied under the
// gate and the tree lock, queued under the gate.
[[nodiscard]] ResultCode QueueForFirstPath(const std::vector<std::u16string>& paths,
                                           QueueFunction queue, const char* what) {
  if (paths.empty()) return kVeskItemNotExisted;
  const std::u16string& path = paths.front();
  const int32_t drive = DriveOfPath(path);
  DriveContext* context = GetDriveContext(drive);
  // The length limit is checked before the gate, so a path that is too long never takes the locks.
  if (context == nullptr || path.size() > kMaxShellPathChars) return kVeskItemNotExisted;
  // The pass lives until the return, so the volume stays while the request is queued after the
  // tree lock is dropped.
  GatePass pass(context->gate);
  if (!pass.admitted()) return kVeskItemNotExisted;
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  if (tree == nullptr) return kVeskItemNotExisted;
  core::InodeRecord record;
  {
    std::lock_guard<std::recursive_mutex> hold(*tree);
    Mcb* node = ResolveSelected(drive, path);
    if (node == nullptr) return kVeskItemNotExisted;
    // The record is copied under the tree lock, and the queue function gets only the copy, so it
    // runs without the lock.
    record = *node->record;
  }
  const ResultCode rc = queue(drive, kMainContainer, &record, path);
  // A failure is logged and still returned to the caller.
  if (rc != kVeskOk) platform::DebugOutput(kTag, "%s not queued (0x%08x)", what, rc);
  return rc;
}

void ReleaseShareCheckItem(WorkItem* item) {
  ShareCheckItem* check = WorkItemAs<ShareCheckItem>(item);
  // Deletes every path slot, set or not, then frees the item's block.
  for (uint32_t i = 0; i < kMaxShareCheckPaths; ++i) delete[] check->paths[i];
  FreeWorkItemBlock(item);
}

}  // namespace

void OnIpcShareFiles(int64_t parameter, const std::vector<std::u16string>& paths) {
  // A zero parameter or an empty list queues nothing.
  if (parameter == 0 || paths.empty()) return;
  const int32_t drive = DriveOfPath(paths.front());
  if (drive == kNoDrive) return;
  ShareCheckItem* check = AllocWorkItemOf<ShareCheckItem>();
  if (check == nullptr) return;
  check->item.kind = kWorkShareCheck;
  check->item.handler = ShareCheckFunc;
  check->item.release = ReleaseShareCheckItem;
  check->item.drive_index = drive;
  check->item.container = kMainContainer;
  check->item.enqueue_tick = platform::GetClock().TickCount();
  // Paths past the 64th are dropped. All kept paths are checked on the first path's drive,
  // whatever their own letters.
  const size_t count = std::min<size_t>(paths.size(), kMaxShareCheckPaths);
  for (size_t i = 0; i < count; ++i) {
    char16_t* copy = new (std::nothrow) char16_t[paths[i].size() + 1];
    // A failed copy releases the whole item, which frees the copies already made.
    if (copy == nullptr) {
      ReleaseWorkItem(&check->item);
      return;
    }
    std::copy(paths[i].begin(), paths[i].end(), copy);
    copy[paths[i].size()] = u'\0';
    check->paths[i] = copy;
    check->path_count = static_cast<uint32_t>(i + 1);
  }
  // PostWorkItem answers 0 when it did not take the item, which is then released here; otherwise
  // ShareCheckFunc releases it.
  if (PostWorkItem(&check->item) == 0) ReleaseWorkItem(&check->item);
}

void OnIpcCacheFiles(const platform::ShellCommandBlock& block) {
  // Only the low 32 bits of the parameter count, read as signed, so a zero or negative count does
  // nothing; ReadShellCommandPaths then reads at most that many paths.
  const int64_t parameter = static_cast<int32_t>(block.parameter);
  if (parameter < 1) return;
  const std::vector<std::u16string> paths =
      platform::ReadShellCommandPaths(block, static_cast<size_t>(parameter));
  if (paths.empty()) return;
  const int32_t drive = DriveOfPath(paths.front());
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return;
  GatePass pass(context->gate);
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  // The pass is taken before its result is checked, and it outlives the guarded call below.
  if (!pass.admitted() || tree == nullptr) return;
  // A fault while resolving ends the loop; the results are not used.
  platform::GuardedCall([&] {
    std::lock_guard<std::recursive_mutex> hold(*tree);
    for (const std::u16string& path : paths) ResolveSelected(drive, path);
  });
}

ResultCode OnIpcFileSecurity(int64_t, const std::vector<std::u16string>& paths) {
  return QueueForFirstPath(paths, QueueFileSecurityCmd, "file security");
}

ResultCode OnIpcFileHistory(int64_t, const std::vector<std::u16string>& paths) {
  return QueueForFirstPath(paths, QueueFileHistoryCmd, "file history");
}

ResultCode CheckSharePaths(int32_t drive, std::vector<std::u16string>* paths) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return kVeskError;
  // The gate keeps the volume's trees; the tree lock keeps every node the
  // walk reads from being freed under it.
  GatePass pass(context->gate);
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  if (!pass.admitted() || tree == nullptr) return kVeskError;
  std::lock_guard<std::recursive_mutex> hold(*tree);

  // In this first pass every path is screened before any is checked for data. A refused path
  // anywhere therefore gives kVeskError even when an earlier path has unsent data.
  for (std::u16string& path : *paths) {
    if (path.size() <= 3) return kVeskError;  // a drive root
    // A path without a colon is left as it is; the second pass resolves it to nothing and skips
    // it.
    if (path.find(u':') == std::u16string::npos) continue;
    if (path.size() > kMaxShellPathChars) return kVeskError;  // never checked cut
    Mcb* node = ResolveSelected(drive, path);
    if (node == nullptr) {
      // Marks the path as unresolved, both for the caller and for the second pass, which skips
      // paths starting with '*'.
      path.assign(1, u'*');
      continue;
    }
    if ((node->record->server_flags & kServerSpecialFolder) != 0 ||
        InReceivedDocuments(*context, drive, node->inode_number)) {
      return kVeskError;
    }
  }

  // What the check learns of each path; nothing in the client uses it.
  std::vector<uint64_t> file_ids;
  std::vector<uint32_t> inodes;
  file_ids.reserve(paths->size());
  inodes.reserve(paths->size());
  // The second pass runs under the same tree lock and resolves the paths again. The first path
  // with unsent data, whether the file itself or any file below a folder, decides
  // kVeskInodeHasDirtyData.
  for (const std::u16string& path : *paths) {
    if (path.starts_with(u'*')) continue;
    Mcb* node = ResolveSelected(drive, path);
    if (node == nullptr) continue;
    const uint64_t file_id = node->record->file_id;  // the record is packed: copy, never bind
    file_ids.push_back(file_id);
    inodes.push_back(node->inode_number);
    if (!IsDirectory(node->record)) {
      if ((LoadFlagWord(node->record) & kFlagDataToSend) != 0) return kVeskInodeHasDirtyData;
    } else if (FolderHasDirtyFile(node)) {
      return kVeskInodeHasDirtyData;
    }
  }
  return kVeskOk;
}

void ShareCheckFunc(WorkItem* item) {
  ShareCheckItem* check = WorkItemAs<ShareCheckItem>(item);
  // path_count is clamped to the slot count, and null slots are skipped.
  const uint32_t count = std::min(check->path_count, kMaxShareCheckPaths);
  std::vector<std::u16string> paths;
  for (uint32_t i = 0; i < count; ++i) {
    if (check->paths[i] != nullptr) paths.emplace_back(check->paths[i]);
  }
  const int32_t drive = item->drive_index;
  // A fault inside the check gives kVeskError as the verdict.
  const ResultCode verdict =
      platform::GuardedCall<ResultCode>(kVeskError, [&] { return CheckSharePaths(drive, &paths); });
  platform::DebugOutput(kTag, "share check of %u paths on drive %d: 0x%08x", count, drive, verdict);
  {
    std::lock_guard<std::mutex> hold(g_observer_lock);
    // The observer gets the clamped count, including any slots that were null.
    if (g_observer != nullptr) (*g_observer)(drive, count, verdict);
  }
  // The handler releases its own item.
  ReleaseWorkItem(item);
}

void SetShareCheckObserver(ShareCheckObserver observer) {
  std::lock_guard<std::mutex> hold(g_observer_lock);
  // The old observer is deleted under the lock, so it is never deleted while ShareCheckFunc is
  // calling it. An empty function clears the slot.
  delete g_observer;
  g_observer = observer ? new ShareCheckObserver(std::move(observer)) : nullptr;
}

}  // namespace vesk::client
