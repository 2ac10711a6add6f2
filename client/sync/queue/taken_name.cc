#include "client/sync/queue/taken_name.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/copy_names.h"
#include "client/sync/queue/rename_detection.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "QueueProcessor";

// When each waiting create was first refused, by drive and file. Entries go
// when the create is answered otherwise or its item becomes a copy.
struct Wait {
  uint64_t since = 0;
  bool renamed = false;  // the item became a conflict copy
};
struct Waits {
  std::mutex lock;
  std::map<std::pair<int32_t, std::string>, Wait> files;
};
Waits& TheWaits() {
  static Waits waits;
  return waits;
}

// The file's wait, begun now at its first refusal.
Wait NoteRefusal(int32_t drive, const Guid& guid) {
  Waits& waits = TheWaits();
  std::lock_guard<std::mutex> guard(waits.lock);
  return waits.files
      .try_emplace({drive, UuidToStr32(guid)}, Wait{platform::GetClock().TickCount64()})
      .first->second;
}

void NoteRenamed(int32_t drive, const Guid& guid) {
  Waits& waits = TheWaits();
  std::lock_guard<std::mutex> guard(waits.lock);
  waits.files[{drive, UuidToStr32(guid)}].renamed = true;
}

uint64_t WaitedMs(const Wait& wait) {
  const uint64_t now = platform::GetClock().TickCount64();
  return now > wait.since ? now - wait.since : 0;
}

// Whether a delete of the drive is on its way: queued, or held back by
// rename detection.
bool DeleteOnItsWay(int32_t drive) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->cmd_queue == nullptr) return false;
  bool queued = false;
  LogIfFailed(context->cmd_queue->store.AnyQueuedCommand(CMD_DeleteFile, &queued),
              "queued delete lookup");
  return queued || !UndecidedDeletions(drive).empty();
}

// The name main-container inode `inode` has now, while it is still file
// `guid`; none otherwise.
std::u16string NameNow(int32_t drive, uint32_t inode, const Guid& guid) {
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  Mcb* node = McbOfInode(drive, kMainContainer, inode);
  if (node == nullptr || node->detached() || node->record == nullptr ||
      std::memcmp(node->record->guid, &guid, sizeof(guid)) != 0) {
    return {};
  }
  return node->name;
}

// Gives main-container inode `inode` (its node held and locked) a conflict
// copy's name beside its own.
ResultCode RenameToConflictCopy(int32_t drive, uint32_t inode, HeldNode& node, const char* why) {
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    name = node.get()->name;
  }
  const uint32_t parent = node.get()->record->parent_inode;
  const std::u16string copy =
      ConflictCopyName(name, CopyStampOf(platform::GetClock().FileTimeNow()));
  const ResultCode renamed =
      InternalRenameInode(drive, kMainContainer, inode, parent, parent, copy);
  platform::DebugOutput(kTag, "drive %d: inode %u: %s; %s \"%s\"", drive, inode, why,
                        renamed == kVeskOk ? "created as" : "not renamed to",
                        platform::Utf16ToUtf8(copy).c_str());
  return renamed;
}

TakenNameStep BecomeConflictCopy(int32_t drive, uint32_t inode, const Guid& guid) {
  HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); });
  if (node.get() == nullptr || node.get()->detached()) return TakenNameStep::kGone;
  node.Lock("OnCreateNameTaken", __LINE__);
  const core::InodeRecord* record = node.get()->record;
  if (record == nullptr || std::memcmp(record->guid, &guid, sizeof(guid)) != 0) {
    return TakenNameStep::kGone;
  }
  const ResultCode renamed = RenameToConflictCopy(drive, inode, node, "name taken on the server");
  // A copy name that could not be taken is tried again with the next stamp.
  return renamed == kVeskOk ? TakenNameStep::kCopied : TakenNameStep::kWait;
}

}  // namespace

TakenNameStep OnCreateNameTaken(int32_t drive, uint32_t inode, const Guid& guid,
                                std::u16string_view sent_name) {
  return platform::GuardedCall(TakenNameStep::kWait, [&] {
    const std::u16string name = NameNow(drive, inode, guid);
    if (!name.empty() && !sent_name.empty() && name != sent_name) {
      // The item has given up that name since the create left (a server
      // item came to it): the name it has now is still to be tried.
      return TakenNameStep::kRenamed;
    }
    const Wait wait = NoteRefusal(drive, guid);
    if (wait.renamed) {
      ForgetTakenName(drive, guid);
      return TakenNameStep::kGone;
    }
    const uint64_t waited = WaitedMs(wait);
    if (waited < kTakenNameWaitMs && DeleteOnItsWay(drive)) {
      platform::DebugOutput(kTag,
                            "drive %d: inode %u: name taken on the server; waits %llu ms so far "
                            "for the deletes on their way",
                            drive, inode, static_cast<unsigned long long>(waited));
      return TakenNameStep::kWait;
    }
    const TakenNameStep step = BecomeConflictCopy(drive, inode, guid);
    if (step == TakenNameStep::kCopied) NoteRenamed(drive, guid);
    if (step == TakenNameStep::kGone) ForgetTakenName(drive, guid);
    return step;
  });
}

bool GiveNameToServerItem(int32_t drive, uint32_t inode) {
  return platform::GuardedCall(false, [&] {
    HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); });
    if (node.get() == nullptr || node.get()->detached()) return false;
    node.Lock("GiveNameToServerItem", __LINE__);
    const core::InodeRecord* record = node.get()->record;
    if (record == nullptr || record->file_id != 0) return false;
    const uint32_t flags = LoadSyncFlags(record);
    // Only what is to reach the server: a local-only item (a temporary
    // file) is no rival for the name, and one being deleted here goes.
    if ((flags & kSyncNotOnServer) == 0 || (flags & (kSyncLocalOnly | kSyncClientDelete)) != 0) {
      return false;
    }
    return RenameToConflictCopy(drive, inode, node, "name given to the server's item") == kVeskOk;
  });
}

bool RenameWaitsForDeletes(int32_t drive, const Guid& guid) {
  return platform::GuardedCall(false, [&] {
    const uint64_t waited = WaitedMs(NoteRefusal(drive, guid));
    if (waited < kTakenNameWaitMs && DeleteOnItsWay(drive)) {
      platform::DebugOutput(kTag,
                            "drive %d: file %s: new name taken on the server; the rename waits "
                            "%llu ms so far for the deletes on their way",
                            drive, UuidToStr32(guid).c_str(),
                            static_cast<unsigned long long>(waited));
      return true;
    }
    ForgetTakenName(drive, guid);
    return false;
  });
}

void ForgetTakenName(int32_t drive, const Guid& guid) {
  Waits& waits = TheWaits();
  std::lock_guard<std::mutex> guard(waits.lock);
  waits.files.erase({drive, UuidToStr32(guid)});
}

}  // namespace vesk::client
