#include "client/volume/drive_subtree.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "platform/fsd_records.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

std::atomic<DriveItemRemover*> g_remover{nullptr};

constexpr uint32_t kNoServerDelete = kSyncNotOnServer | kSyncClientDelete;

// Deletes the item of one held node; true when it is gone.
bool DeleteItem(int32_t drive, int32_t container, uint32_t stop, Mcb* node,
                DriveItemRemover& remover) {
  std::u16string path;
  core::InodeRecord* record = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, container));
    record = node->record;
    if (record == nullptr || IsDotName(node->name)) return true;
    // A file deleted while open, hidden by the driver: its delete is the
    // driver's, at its last close or when its folder is listed, and the
    // drive refuses its name to everybody else.
    if (node->name.starts_with(platform::kPendingDeletePrefix16)) return true;
    if (GetMcbPath(drive, container, stop, node, &path) != kVeskOk) return false;
  }
  const bool directory = (record->attributes & core::kAttributeDirectory) != 0;
  SetSyncFlags(record, kNoServerDelete);
  platform::ShellNotifier& shell = platform::GetShellNotifier();
  bool gone;
  if (directory) {
    gone = remover.RemoveDirectory(path);
  } else {
    shell.ChangeNotify(platform::kShcneDelete, platform::kShcnfFlush | platform::kShcnfPathW, path,
                       u"");
    remover.SetNormalAttributes(path);
    gone = remover.DeleteFile(path);
  }
  if (gone) {
    shell.ChangeNotify(directory ? platform::kShcneRmdir : platform::kShcneDelete,
                       platform::kShcnfFlushNoWait | platform::kShcnfPathW, path, u"");
  } else {
    ClearSyncFlags(record, kNoServerDelete);
  }
  return gone;
}

}  // namespace

void SetDriveItemRemover(DriveItemRemover* remover) { g_remover.store(remover); }
DriveItemRemover* GetDriveItemRemover() { return g_remover.load(); }

[[nodiscard]] ResultCode DeleteSubtreeOnDrive(int32_t drive, int32_t container, uint32_t stop,
                                              Mcb* node) {
  DriveItemRemover* remover = g_remover.load();
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (remover == nullptr || lock == nullptr || node == nullptr) return kVeskError;
  // Children before parents, every node held until it was handled.
  std::vector<Mcb*> order;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    order = SubtreePostOrder(node, true);
    for (Mcb* n : order) HoldMcb(drive, container, n);
  }
  bool failed = false;
  for (Mcb* n : order) {
    if (!DeleteItem(drive, container, stop, n, *remover)) failed = true;
    ReleaseMcb(drive, container, n);
  }
  return failed ? kVeskError : kVeskOk;
}

}  // namespace vesk::client
