/*
 * Rebuilds an older version of a file from its diff chain and makes it a new file beside the
 * original, queued to the server like any new file. A request comes in through
 * OnCmdCreateHistoryFile, which posts a work item. CreateHistoryFileFunc checks that the drive's
 * group and the master's file id still match, then calls MakeVersionCopy. MakeCopy gets the chain
 * entries with RebuildPlan, replays them into fresh diff inodes with Rebuild, and hands the result
 * to FinishCopy, which creates the file, links the rebuilt inode as its data and first diff, and
 * queues both creates.
 */
#include "client/sync/diff/version_copy.h"

#include <cstring>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/delta/container_block_source.h"
#include "client/sync/delta/diff_file_reader.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/copy_names.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

using core::InodeRecord;

// One chain link's fields, copied out while its record was loaded so the plan can be checked after
// the loads are released. `complete` is true for a diff made on this machine, or for one whose
// data is marked as fully present.
struct ChainEntry {
  uint32_t inode;
  uint32_t kind;
  uint32_t version;
  uint32_t base_version;
  bool complete;
};

// The entries that rebuild `version`: the last full copy at or before the
// newest entry of that version, and the deltas after it, each on the
// version before it. Empty when the chain cannot give the version.
std::vector<ChainEntry> RebuildPlan(int32_t drive, const InodeRecord& master, uint32_t version) {
  // Entries are gathered in link order starting from master.version_chain. kMaxChainLength bounds
  // the walk even if the links loop, and an entry that does not belong to the master ends the
  // walk.
  std::vector<ChainEntry> chain;
  uint32_t link = master.version_chain;
  for (int steps = 0; !IsEndOfChain(link) && steps < kMaxChainLength; ++steps) {
    LoadedCoreInode entry(drive, kDiffContainer, link);
    if (entry.get() == nullptr || !DiffBelongsTo(*entry.get(), master)) break;
    const InodeRecord& e = *entry.get();
    chain.push_back({link, e.diff_type, e.version, e.base_version,
                     e.fill_position == kMadeHere || (LoadSyncFlags(&e) & kSyncDataComplete) != 0});
    link = e.next_diff;
  }
  // `end` stops one past the last entry of the wanted version. For a chain of full 1, delta 2,
  // delta 3 and version 2, end is 2; start steps back from entry 1 to the full copy at 0, giving a
  // plan of entries 0 and 1.
  size_t end = chain.size();
  while (end > 0 && chain[end - 1].version != version) --end;
  if (end == 0) return {};
  size_t start = end - 1;
  while (start > 0 && chain[start].kind != kDiffFull) --start;
  // Reaching the front without finding a full copy means nothing to start from.
  if (chain[start].kind != kDiffFull) return {};
  std::vector<ChainEntry> plan(chain.begin() + static_cast<std::ptrdiff_t>(start),
                               chain.begin() + static_cast<std::ptrdiff_t>(end));
  // Every entry must be complete, and each entry after the first must be a delta on the previous
  // entry's version, so applying them in order gives exactly the asked version.
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!plan[i].complete) return {};
    if (i > 0 && (plan[i].kind != kDiffDelta || plan[i].base_version != plan[i - 1].version)) {
      return {};
    }
  }
  return plan;
}

// A fresh full diff inode, local-only and not on the server, with the master's key word. Rebuild
// uses one for each intermediate result and for the final one.
InodeRecord* NewRebuildTarget(int32_t drive, uint32_t key_word) {
  NewInodeFields f;
  f.sync_flag_bits = kSyncNotOnServer | kSyncLocalOnly;
  f.key_word = key_word;
  f.diff_type = kDiffFull;
  return CreateNamedDiffInode(drive, &f);
}

// Rebuilds the plan's last version into a new diff inode, whose number is
// returned (kNoInode on failure, with every target deleted).
uint32_t Rebuild(int32_t drive, const std::vector<ChainEntry>& plan, uint32_t key_word) {
  DriveContext* context = GetDriveContext(drive);
  const uint32_t slot = static_cast<uint32_t>(drive);
  InodeRecord* target = NewRebuildTarget(drive, key_word);
  if (target == nullptr) return core::kNoInode;
  // A plan holding only the full copy needs no delta, so its data is copied straight into the
  // target.
  if (plan.size() == 1) {
    if (veskCopyInode(slot, kDiffContainer, plan[0].inode, kDiffContainer, target->inode_number,
                      context->cipher) != kVeskOk) {
      LogIfFailed(DeleteDiffInode(drive, target->inode_number), "dropping a failed version copy");
      return core::kNoInode;
    }
    target->version = target->base_version = plan[0].version;
    return target->inode_number;
  }
  // `base` starts as the plan's full copy and then becomes each target just written. For full,
  // delta, delta: target A is full plus the first delta, then target B is A plus the second delta,
  // A is deleted, and B is returned.
  uint32_t base = plan[0].inode;
  for (size_t i = 1; i < plan.size(); ++i) {
    ResultCode rc;
    {
      delta::ContainerBlockSource from({slot, kDiffContainer, base}, context->cipher);
      delta::ContainerBlockSource changes({slot, kDiffContainer, plan[i].inode}, context->cipher);
      delta::ContainerBlockSink into({slot, kDiffContainer, target->inode_number}, context->cipher,
                                     {});
      uint64_t size = 0;
      rc = delta::ApplyDiffFile(from, changes, into, {}, &size);
    }
    // An earlier target served its turn as a base.
    if (base != plan[0].inode)
      LogIfFailed(DeleteDiffInode(drive, base), "dropping an intermediate version");
    if (rc != kVeskOk) {
      LogIfFailed(DeleteDiffInode(drive, target->inode_number), "dropping a failed version copy");
      return core::kNoInode;
    }
    target->version = target->base_version = plan[i].version;
    // The last result is kept, so no further target is made.
    if (i + 1 == plan.size()) break;
    base = target->inode_number;
    target = NewRebuildTarget(drive, key_word);
    if (target == nullptr) {
      LogIfFailed(DeleteDiffInode(drive, base), "dropping an intermediate version");
      return core::kNoInode;
    }
  }
  return target->inode_number;
}

// Makes the copy file, its data living in `rebuilt`, and queues it to the
// server. The drive path of the copy goes to *path.
bool FinishCopy(int32_t drive, const InodeRecord& master, const std::u16string& name,
                uint32_t rebuilt, std::u16string* path) {
  // The copy is created in the master's parent folder, with the rebuilt inode as its data.
  LoadedCoreInode parent(drive, kMainContainer, master.parent_inode);
  LoadedCoreInode data(drive, kDiffContainer, rebuilt);
  if (parent.get() == nullptr || data.get() == nullptr) return false;
  NewInodeFields f;
  // A fresh GUID and a file id of zero make the copy a separate new file rather than another name
  // for the master.
  f.creation_time = f.access_time = platform::GetClock().FileTimeNow();
  f.sync_flag_bits = kSyncNotOnServer;
  f.key_word = master.key_word;
  if (VeskCreateGuid(&f.guid) != kVeskOk) return false;
  Mcb* node = nullptr;
  {
    // The folder node is held and locked only while the child inode is created.
    HeldNode folder(drive, kMainContainer,
                    [&] { return McbOfInode(drive, kMainContainer, master.parent_inode); });
    folder.Lock("MakeVersionCopy", __LINE__);
    node = InternalCreateInode(drive, kMainContainer, parent.get(), name, f);
  }
  if (node == nullptr) return false;
  HeldNode copy(drive, kMainContainer,
                [&] { return McbOfInode(drive, kMainContainer, node->inode_number); });
  if (copy.get() == nullptr) return false;
  copy.Lock("MakeVersionCopy", __LINE__);
  InodeRecord* c = copy.get()->record;
  InodeRecord* r = data.get();
  // The copy is marked data-complete and create-queued before its create command is queued.
  SetSyncFlags(c, kSyncDataComplete | kSyncCreateQueued);
  LogIfFailed(QueueCreateFileCmd(drive, c, name.data(), static_cast<uint32_t>(name.size())),
              "queueing a version copy's create");
  SetFlagWordBits(r, kFlagDataToSend);
  if (veskLinkInode(static_cast<uint32_t>(drive), c->inode_number, rebuilt) != kVeskOk ||
      SetMasterBlockCount(drive, *c, r->address_count) != kVeskOk) {
    return false;
  }
  // The copy starts over at version 1. Its rebuilt data becomes its own version-1 full diff, made
  // here, with the sizes taken from the rebuilt inode.
  HandMasterToDiff(drive, *c);
  r->master_size = r->size;
  c->size = r->size;
  r->fill_position = kMadeHere;
  c->version = 1;
  r->version = r->base_version = 1;
  LinkDiffIntoChain(drive, c, r);
  // Dropping the local-only mark lets the diff be sent, and the "not on server" and "create
  // queued" marks go on before its diff-file create is queued.
  ClearSyncFlags(r, kSyncLocalOnly);
  SetSyncFlags(r, kSyncNotOnServer | kSyncCreateQueued);
  LogIfFailed(QueueCreateDiffFileCmd(drive, r), "queueing a version copy's diff file");
  // The path is looked up under the tree lock. It is used only to notify the shell.
  std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
  if (lock != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    // Without a path the copy is still made; only the shell is not told.
    if (GetMcbPath(drive, kMainContainer, core::kRootInode, copy.get(), path) != kVeskOk) {
      path->clear();
    }
  }
  return true;
}

// Answers kVeskOk without making anything when the master is gone, the version is not older than
// the current one, the chain is empty, the node is gone or no plan exists. It answers kVeskError
// only when rebuilding or finishing fails.
[[nodiscard]] ResultCode MakeCopy(int32_t drive, uint32_t master_inode, uint32_t version) {
  LoadedCoreInode master(drive, kMainContainer, master_inode);
  InodeRecord* m = master.get();
  if (m == nullptr || version >= m->version || IsEndOfChain(m->version_chain)) return kVeskOk;
  std::u16string file_name;
  {
    HeldNode node(drive, kMainContainer,
                  [&] { return McbOfInode(drive, kMainContainer, master_inode); });
    if (node.get() == nullptr) return kVeskOk;
    file_name = node.get()->name;
  }
  const std::vector<ChainEntry> plan = RebuildPlan(drive, *m, version);
  if (plan.empty()) return kVeskOk;
  const uint32_t rebuilt = Rebuild(drive, plan, m->key_word);
  if (rebuilt == core::kNoInode) return kVeskError;
  // The name comes from the master's name, the version and the current time; the test expects
  // "report.docx" at version 3 to become "report-V3-0305-14.07.09.045.docx".
  const std::u16string name =
      VersionCopyName(file_name, version, CopyStampOf(platform::GetClock().FileTimeNow()));
  std::u16string path;
  if (!FinishCopy(drive, *m, name, rebuilt, &path)) return kVeskError;
  if (!path.empty()) {
    platform::GetShellNotifier().ChangeNotify(
        platform::kShcneCreate, platform::kShcnfPathW | platform::kShcnfFlushNoWait, path, u"");
  }
  return kVeskOk;
}

}  // namespace

// The group id picks the drive and the GUID arrives in dashed text. If PostWorkItem does not
// answer 1, the item is released here; otherwise the queue owns it.
void OnCmdCreateHistoryFile(int32_t group_id, std::string_view file_uuid, uint32_t master_inode,
                            int64_t file_id, uint32_t version) {
  platform::GuardedCall([&] {
    const int32_t drive = GetDriveIndexByGroupId(static_cast<uint32_t>(group_id));
    Guid guid{};
    if (!IsDriveIndex(drive) || !UuidFromStr(file_uuid, &guid)) return;
    CreateHistoryFileItem* h = AllocWorkItemOf<CreateHistoryFileItem>();
    if (h == nullptr) return;
    h->item.kind = kWorkCreateHistoryFile;
    h->item.handler = CreateHistoryFileFunc;
    h->item.drive_index = drive;
    h->item.enqueue_tick = platform::GetClock().TickCount();
    h->group_id = static_cast<uint32_t>(group_id);
    std::memcpy(h->file_guid, &guid, sizeof(h->file_guid));
    h->file_id = file_id;
    h->master_inode = master_inode;
    h->version = version;
    if (PostWorkItem(&h->item) != 1) ReleaseWorkItem(&h->item);
  });
}

// Between posting and running, the drive may have moved to another group or the inode may hold
// another file, so either mismatch skips the copy. The item is released in every case.
void CreateHistoryFileFunc(WorkItem* item) {
  CreateHistoryFileItem* h = WorkItemAs<CreateHistoryFileItem>(item);
  const int32_t drive = item->drive_index;
  DriveContext* context = GetDriveContext(drive);
  if (context != nullptr && context->GroupID.load() == h->group_id) {
    LoadedCoreInode master(drive, kMainContainer, h->master_inode);
    if (master.get() != nullptr && static_cast<int64_t>(master.get()->file_id) == h->file_id) {
      LogIfFailed(MakeVersionCopy(drive, h->master_inode, h->version), "version copy");
    }
  }
  ReleaseWorkItem(item);
}

// Wraps MakeCopy in platform::GuardedCall, with kVeskError as the fallback result.
[[nodiscard]] ResultCode MakeVersionCopy(int32_t drive, uint32_t master_inode, uint32_t version) {
  return platform::GuardedCall<ResultCode>(kVeskError,
                                           [&] { return MakeCopy(drive, master_inode, version); });
}

}  // namespace vesk::client
