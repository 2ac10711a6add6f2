/*
 * Answers the application-rule questions about the process behind a driver request. IdentifyCaller
 * reads a thread's process group and name through one shared CallerCache, then takes the name from
 * a settable source when one is set. The predicates compare that CallerProcess with the client
 * state, the fixed-role names, the reader list, the per-drive black list and the temporary-file
 * table. The cache-folder checks hold main-container inodes for the length of a guarded call and
 * look for each cache-folder name on their tree path. KeepDeletedCopy builds a diff inode from the
 * file's current size and stamps it with the file's identity.
 */
#include "client/volume/app_rules.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/volume/app_rule_tables.h"
#include "client/volume/caller_cache.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/case_fold.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/process.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

// Only the prefix-long head of text is compared, so a text shorter than the prefix is false before
// any case fold.
bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::NamesEqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// A loaded main-container inode whose tree node is held; both let go at the
// end of the scope.
class HeldInodeNode {
 public:
  // The tree-node hold is taken only after a successful load; after a failed load node() is null
  // and the destructor unloads nothing.
  HeldInodeNode(int32_t drive, uint32_t inode) : drive_(drive), inode_(inode) {
    core::InodeRecord* record = nullptr;
    if (veskLoadInode(drive, kMainContainer, inode, &record) != kVeskOk) return;
    loaded_ = true;
    hold_.emplace(drive, kMainContainer, inode);
  }
  ~HeldInodeNode() {
    // The hold is dropped before the inode is unloaded, the reverse of the order the constructor
    // took them in.
    hold_.reset();
    if (loaded_) UnloadInodeOrLog(drive_, kMainContainer, inode_);
  }
  HeldInodeNode(const HeldInodeNode&) = delete;
  HeldInodeNode& operator=(const HeldInodeNode&) = delete;

  Mcb* node() const { return hold_ ? hold_->get() : nullptr; }

 private:
  int32_t drive_;
  uint32_t inode_;
  bool loaded_ = false;
  std::optional<InodeMcbHold> hold_;
};

// A null node (the inode did not load or has no tree node) lies under no name.
bool NameOnPath(int32_t drive, Mcb* node, std::u16string_view name) {
  return node != nullptr && IsNameOnMcbPath(drive, kMainContainer, node, name);
}

// The first cache-folder name on `from`'s path, when `to`'s path lacks it.
bool LeavesCacheFolder(int32_t drive, uint32_t from_dir, uint32_t to_dir) {
  return platform::GuardedCallWithoutDump(false, [&] {
    HeldInodeNode from(drive, from_dir);
    HeldInodeNode to(drive, to_dir);
    // Only the first cache-folder name found on from's path decides. For example, from under
    // .dropbox.cache and to under .klive gives true, because to's path lacks .dropbox.cache.
    for (std::u16string_view name : kCacheFolderNames) {
      if (NameOnPath(drive, from.node(), name)) return !NameOnPath(drive, to.node(), name);
    }
    return false;
  });
}

}  // namespace

namespace {
// Null means names are read from /proc. The store uses release and the loads use acquire, so a
// thread that sees a source sees it as it was set.
std::atomic<ProcessNameSource> g_name_source{nullptr};
}  // namespace

void SetProcessNameSource(ProcessNameSource source) {
  g_name_source.store(source, std::memory_order_release);
}

std::u16string GetProcessNameById(uint32_t id) {
  if (ProcessNameSource source = g_name_source.load(std::memory_order_acquire)) return source(id);
  std::string name;
  if (platform::ExecutableBaseName(static_cast<pid_t>(id), &name) != kVeskOk) return {};
  return platform::Utf8ToUtf16(name);
}

CallerProcess IdentifyCaller(uint32_t id) {
  // Requests come on many driver threads; the cache serialises per slot.
  static CallerCache* const cache = new CallerCache();  // lives to the end
  CallerProcess caller;
  caller.id = id;
  std::string name;
  // The cache always fills the group (0 when the thread cannot be found) and its /proc name; when
  // a source is set, that name is replaced.
  cache->Identify(id, &caller.group, &name);
  if (ProcessNameSource source = g_name_source.load(std::memory_order_acquire)) {
    caller.name = source(id);
  } else {
    caller.name = platform::Utf8ToUtf16(name);
  }
  return caller;
}

bool IsClientProcess(const CallerProcess& caller) {
  const ClientState* state = GetClientState();
  // A group of 0 means the thread was not found, and it never counts as the client.
  return state != nullptr && caller.group != 0 && caller.group == state->process_id;
}

bool IsGuiProcess(const CallerProcess& caller) {
  const ClientState* state = GetClientState();
  // The GUI process id is read from an atomic on every call, so a GUI started later is recognised
  // at once.
  return state != nullptr && caller.group != 0 && caller.group == state->gui_process_id.load();
}

bool IsProcessNamed(const CallerProcess& caller, std::u16string_view name) {
  return !caller.name.empty() && platform::NamesEqualIgnoringCase(caller.name, name);
}

bool IsExplorerProcess(const CallerProcess& caller) {
  return IsProcessNamed(caller, kExplorerProgram);
}
bool IsCmdProcess(const CallerProcess& caller) { return IsProcessNamed(caller, kCmdProgram); }
bool IsVeskCmdProcess(const CallerProcess& caller) {
  return IsProcessNamed(caller, kVeskCmdProgram);
}
bool IsAlwaysRefusedProcess(const CallerProcess& caller) {
  return IsProcessNamed(caller, kAlwaysRefusedProgram);
}

bool IsReaderProcess(const CallerProcess& caller) {
  if (caller.name.empty()) return false;
  // The list is copied under its lock, so the matching below runs without the lock and cannot see
  // a list half replaced.
  const std::vector<std::u16string> names = ReaderProgramNames();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::u16string& name) { return IsProcessNamed(caller, name); });
}

bool IsTempFileOfProgram(const CallerProcess& caller, std::u16string_view file_name) {
  if (caller.name.empty()) return false;
  // Only the first kTempRuleNameUnits units count. For 130 'a's plus ".tmp", the cut leaves 127
  // 'a's and no dot, so there is no extension and winword's rule gives false.
  const std::u16string_view name = file_name.substr(0, kTempRuleNameUnits);
  // The extension is what follows the last dot: "a.b.tmp" gives "tmp", while "name." gives an
  // empty extension that equals no entry.
  const size_t dot = name.rfind(u'.');
  const bool has_extension = dot != std::u16string_view::npos;
  const std::u16string_view extension = has_extension ? name.substr(dot + 1) : u"";
  for (const TempFileRule& rule : kTempFileRules) {
    // The first row naming the program decides, because every path after this point returns.
    if (!IsProcessNamed(caller, rule.program)) continue;
    // excel.exe with "noextension" has no dot and its row sets no_extension, so the answer is
    // true; winword.exe falls through to its prefixes and gives false.
    if (!has_extension && rule.no_extension) return true;
    for (std::u16string_view e : rule.extensions) {
      if (!e.empty() && has_extension && platform::NamesEqualIgnoringCase(extension, e)) {
        return true;
      }
    }
    for (std::u16string_view p : rule.prefixes) {
      // Prefixes are compared with the cut name, so "~$report.docx" matches winword's "~$".
      if (!p.empty() && StartsWithIgnoringCase(name, p)) return true;
    }
    return false;
  }
  return false;
}

bool IsProcessBlackListed(const CallerProcess& caller, int32_t drive) {
  DriveContext* context = GetDriveContext(drive);
  // An empty name returns before the lock is taken, because it could match no entry.
  if (context == nullptr || caller.name.empty()) return false;
  MutexLock guard(context->black_list_lock);
  return std::any_of(context->black_list.begin(), context->black_list.end(),
                     [&](const std::u16string& entry) { return IsProcessNamed(caller, entry); });
}

void SetProcessBlackList(int32_t group_id, const std::vector<std::string>& names) {
  platform::GuardedCall([&] {
    // A group that no drive holds gives no context, and the list stays as it was.
    const int32_t drive = GetDriveIndexByGroupId(static_cast<uint32_t>(group_id));
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr) return;
    std::vector<std::u16string> list;
    // Names past the capacity are dropped, never rejected.
    const size_t count = std::min(names.size(), kBlackListCapacity);
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) list.push_back(platform::Utf8ToUtf16(names[i]));
    MutexLock guard(context->black_list_lock);
    // The new list is converted outside the lock and swapped in whole, so readers see the old list
    // or the new one. The old list is freed after the lock is released, because the guard is
    // destroyed before list.
    context->black_list.swap(list);
  });
}

void OnCmdProcBlackList(const ProcBlackList& message) {
  std::vector<std::string> names;
  names.reserve(std::min(static_cast<size_t>(message.procs_size()), kBlackListCapacity));
  for (const ProcInfo& proc : message.procs()) {
    // Collection stops at the capacity, so a 70-name message passes only its first names (64 in
    // the tests) to SetProcessBlackList.
    if (names.size() == kBlackListCapacity) break;
    names.push_back(proc.procname());
  }
  // The target drive is chosen by the group id in the command head, not by the process names.
  SetProcessBlackList(message.cmdhead().groupid(), names);
}

bool IsUnderCacheFolder(int32_t drive, uint32_t inode) {
  return platform::GuardedCallWithoutDump(false, [&] {
    HeldInodeNode item(drive, inode);
    // A path under any one of the cache-folder names is enough.
    return std::any_of(
        kCacheFolderNames.begin(), kCacheFolderNames.end(),
        [&](std::u16string_view name) { return NameOnPath(drive, item.node(), name); });
  });
}

bool IsMoveOutOfCacheFolder(int32_t drive, uint32_t source_dir, uint32_t dest_dir) {
  return LeavesCacheFolder(drive, source_dir, dest_dir);
}

bool IsMoveIntoCacheFolder(int32_t drive, uint32_t source_dir, uint32_t dest_dir) {
  // The arguments are swapped: a move into a cache folder is seen as leaving one when looked at
  // from the destination.
  return LeavesCacheFolder(drive, dest_dir, source_dir);
}

int KeepDeletedCopy(int32_t drive, const CallerProcess& caller, Mcb* node,
                    const BuildFileDiffFn& build_file_diff) {
  // These callers are never given a kept copy, and no build runs for them.
  if (IsClientProcess(caller) || IsExplorerProcess(caller) || IsCmdProcess(caller) ||
      IsVeskCmdProcess(caller)) {
    return 0;
  }
  return KeepCopyOfDeletedFile(drive, node, build_file_diff);
}

int KeepCopyOfDeletedFile(int32_t drive, Mcb* node, const BuildFileDiffFn& build_file_diff) {
  // A null node, a node without a record, or an empty build function gives 0 before anything is
  // locked.
  if (node == nullptr || node->record == nullptr || !build_file_diff) return 0;
  return platform::GuardedCall(0, [&] {
    const core::InodeRecord* file = node->record;
    // The copy holds the file as it is: built from the size before the last
    // resize (the master-size field of a master), a file written after it
    // was last resized would go to the server as a cut version, and a
    // replacing file would then build its version on the cut one.
    // Read under a reader hold: a write through another handle grows the
    // size under the container's writer lock.
    if (veskLockFileSystemShare(drive, kMainContainer) == 0) return 0;
    // The size is copied so the share lock can be released before the build, which then runs
    // without that hold.
    const uint64_t size = file->size;
    veskUnlockFileSystemShare(drive, kMainContainer);
    if (build_file_diff(drive, file, size) != kVeskOk) return 0;
    // The diff inode's number is read after the build has filled it.
    const uint32_t diff_number = veskGetDiffLink(drive, file);
    core::InodeRecord* diff = nullptr;
    if (veskLoadInode(drive, kDiffContainer, diff_number, &diff) != kVeskOk) return 0;
    // The diff takes the file's guid and file id and drops any master link, so it stands alone
    // under the file's identity.
    std::memcpy(diff->guid, file->guid, sizeof diff->guid);
    diff->file_id = file->file_id;
    std::memset(diff->master_guid, 0, sizeof diff->master_guid);
    diff->master_inode = 0;
    // Never sent, and a kept copy of a deleted file.
    SetSyncFlags(diff, kSyncNeverSent | kSyncMarkedForDeletion);
    diff->change_time = platform::GetClock().FileTimeNow();
    // The result of the unload does not change the 1 that follows.
    UnloadInodeOrLog(drive, kDiffContainer, diff_number);
    return 1;
  });
}

}  // namespace vesk::client
