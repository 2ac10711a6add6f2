// The access requests: CHECK_INODE_ACCESS, made when a file or directory is
// opened (which rights the process gets, and whether a write-class open
// takes the server's lock first), and CHECK_PROCESS_ACCESS.
#include <cstdint>
#include <optional>

#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/access_rules.h"
#include "client/fs/fsd_handlers.h"
#include "client/volume/app_rules.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"

namespace vesk::client {
namespace {

// Access masks (the system's file-access bits).
constexpr uint32_t kAllRights = 0xFFFFFFFF;
// Read-only results narrow the grant to this mask, so any desired right outside it fails the final
// compare and the open is denied.
constexpr uint32_t kReadOnlyGrant = 0x11F01B9;   // all but write data, append, delete child
// Only directories add these bits to the base, so a narrowed directory grant still lets entries be
// made and removed inside it.
constexpr uint32_t kDirectoryWidening = 0x46;    // add file, add subdirectory, delete child
// A non-directory open asks the server for its lock only when the desired mask touches one of
// these bits.
constexpr uint32_t kWriteClassRights = 0x10046;  // delete, write data, append, delete child
// Any of these bits in the desired mask makes the open a delete, which the incomplete-data limit
// never applies to.
constexpr uint32_t kDeleteClassRights = 0x10040;
constexpr uint32_t kDeleteRight = 0x10000;
constexpr uint32_t kReadDataAndExecute = 0x21;
constexpr uint32_t kReadAttributes = 0x80;

// Limit flags of the reply.
constexpr uint32_t kLimitNewerOnServer = 0x01;
constexpr uint32_t kLimitAttributesOnly = 0x04;
constexpr uint32_t kLimitNoReadData = 0x08;
constexpr uint32_t kLimitNoDelete = 0x10;

// File-error reports to the GUI program.
constexpr int32_t kReportLimited = 9;
constexpr int32_t kReportNewerOnServer = 12;
// MemberRight bit: no delete for this member.
constexpr uint32_t kMemberNoDelete = 0x01;

// The state of one access check; each request has its own.
struct AccessCheck {
  // Limit flags sent back at reply offset 24. granted starts at all rights, is narrowed step by
  // step and is compared with the desired mask at the end. base is what a narrowing keeps.
  uint32_t limit = 0;
  bool denied = false;
  bool lock_wanted = true;
  bool report_wanted = true;
  uint32_t granted = kAllRights;
  uint32_t base = kReadOnlyGrant;
};

// Steps 4 to 12 for an inode other than the root; `record` loaded, `node`
// held.
void CheckLoadedInode(const FsdCall& call, const CallerProcess& caller, uint32_t desired,
                      const core::InodeRecord* record, Mcb* node, AccessCheck* check) {
  DriveContext* context = call.context;
  // Only a drive that is neither personal nor full-rights gets the protected-folder, member-right
  // and access-class limits.
  const bool restricted = context->personal == 0 && context->full_rights == 0;
  const bool delete_wanted = (desired & kDeleteClassRights) != 0;
  const bool directory = (record->attributes & core::kAttributeDirectory) != 0;
  const bool explorer = IsExplorerProcess(caller);
  // A caller for which IsExplorerProcess holds never causes a GUI report, whatever limit it gets.
  if (explorer) check->report_wanted = false;
  const bool on_demand = IsDeferredFetchInode(call.drive, record->inode_number) != 0;

  if (restricted) {
    if ((record->server_flags & kServerProtectedFolder) != 0) {
      // The folder's inode is recorded on the drive context; when two protected folders are
      // checked, the one checked last stays recorded.
      context->special_folders[kSpecialRestrictedFolder].store(
          static_cast<int32_t>(record->inode_number));
      if (!IsReaderProcess(caller)) check->limit |= kLimitAttributesOnly;
    } else if (IsUnderProtectedDirectory(call.drive, node) && !IsReaderProcess(caller)) {
      check->limit |= kLimitAttributesOnly;
    }
  }
  // Skipped once attributes-only is already set, since the data check could add nothing.
  if ((check->limit & kLimitAttributesOnly) == 0 &&
      IsInodeDataIncomplete(call.drive, record, node, delete_wanted, on_demand) != 0) {
    check->limit |= kLimitAttributesOnly;
  }
  // A file not yet on the server, or being replaced, drops every limit set so far (even a
  // read-only drive's no-delete) and takes no server lock. A grant that was already narrowed stays
  // narrowed.
  if ((LoadSyncFlags(record) & (kSyncNotOnServer | kSyncReplacing)) != 0) {
    check->limit = 0;
    check->lock_wanted = false;
    return;
  }
  if ((LoadSyncFlags(record) & kSyncNewerOnServer) != 0) {
    check->limit |= kLimitNewerOnServer;
    // Write rights go, so a desired write fails the final compare: the open is denied with limit 1
    // and report 12.
    check->granted = kReadOnlyGrant;
  }
  if (node != nullptr && (node->state_flags.load() & kMcbAttributeAccessOnly) != 0) {
    check->limit |= kLimitAttributesOnly;
  }
  // A file without complete local data, opened by such a caller for anything but delete, shows
  // attributes only.
  if (!directory && (LoadSyncFlags(record) & kSyncDataComplete) == 0 && explorer &&
      !delete_wanted) {
    check->limit |= kLimitAttributesOnly;
  }
  // The command process gets the data back here, but the restricted steps below can set
  // attributes-only again.
  if (IsVeskCmdProcess(caller)) check->limit &= ~kLimitAttributesOnly;
  if (restricted) {
    if ((context->MemberRight & kMemberNoDelete) != 0) check->limit |= kLimitNoDelete;
    const int access_class = GetInodeAccessClass(call.drive, node);
    if (access_class == kAccessClassNoDelete) {
      check->limit |= kLimitNoDelete;
    } else if (access_class != kAccessClassFull) {
      // Any class other than full or no-delete, including the narrowest class given to an unlinked
      // node, also takes away read data and execute.
      check->limit |= kLimitAttributesOnly | kLimitNoReadData;
    }
  }
  if (directory) check->base |= kDirectoryWidening;
  if ((record->attributes & core::kAttributeReadOnly) != 0 ||
      (check->limit & (kLimitNewerOnServer | kLimitNoDelete)) != 0) {
    // A grant an earlier step narrowed stays narrowed.
    check->granted &= check->base;
  }
}

// Step 13: the limit flags narrow the grant; attributes-only wins.
void NarrowGrant(AccessCheck* check) {
  if ((check->limit & (kLimitNewerOnServer | kLimitNoDelete)) != 0) check->granted &= check->base;
  // Worked: a read-only drive and a desired delete. granted is kReadOnlyGrant, no-delete clears
  // kDeleteRight, and desired & ~granted stays nonzero, so the open is denied.
  if ((check->limit & kLimitNoDelete) != 0) check->granted &= ~kDeleteRight;
  if ((check->limit & kLimitNoReadData) != 0) check->granted &= ~kReadDataAndExecute;
  // Leaves at most the read-attributes bit, so even a plain read-data open is denied.
  if ((check->limit & kLimitAttributesOnly) != 0) check->granted &= kReadAttributes;
}

}  // namespace

ResultCode kuCheckProcessAccess(FsdCall& call) {
  // The process id is read from request offset 24, and the one-byte answer is written back at the
  // same offset: 1 means refused.
  const CallerProcess caller = IdentifyCaller(call.request.Get<uint32_t>(24));
  const bool refused = IsAlwaysRefusedProcess(caller) || IsProcessBlackListed(caller, call.drive);
  call.reply.Put<uint8_t>(24, refused ? 1 : 0);
  call.status = kNtSuccess;
  return kVeskOk;
}

ResultCode kuCheckInodeAccess(FsdCall& call) {
  const uint32_t process = call.request.Get<uint32_t>(24);
  const uint32_t inode = call.request.Get<uint32_t>(28);
  const uint32_t desired = call.request.Get<uint32_t>(32);
  // The limit word is zeroed first, so a return on a failed load leaves no stale limit in the
  // reply.
  call.reply.Put<uint32_t>(24, 0);
  const CallerProcess caller = IdentifyCaller(process);

  AccessCheck check;
  std::optional<FsdInodeLoad> loaded;
  std::optional<HeldNode> held;
  // The client's own process and the GUI program skip every limit and keep all rights, even on a
  // read-only drive.
  if (IsClientProcess(caller) || IsGuiProcess(caller)) {
    check.lock_wanted = check.report_wanted = false;
  } else {
    if (call.context->ReadOnly.load() != 0) {
      check.limit |= kLimitNoDelete;
      check.granted = kReadOnlyGrant;
    }
    // The root is never loaded or held, so it gets no lock and no report.
    if (inode == core::kRootInode) {
      check.lock_wanted = check.report_wanted = false;
    } else {
      loaded.emplace(call.drive, kMainContainer, inode);
      if (!loaded->ok()) return kVeskError;  // status stays a failure
      // The node stays held until the handler returns, which covers the wait for the server lock
      // below.
      held.emplace(call.drive, inode);
      CheckLoadedInode(call, caller, desired, loaded->record(), held->get(), &check);
    }
  }
  NarrowGrant(&check);
  // Worked: desired write data 0x2 against an attributes-only grant of 0x80 leaves 0x2, so the
  // open is denied and no lock is taken.
  if ((desired & ~check.granted) != 0) {
    check.denied = true;
    check.lock_wanted = false;
  }

  // Both stay null for the client, the GUI program and the root, so those cases take no lock and
  // send no report.
  const core::InodeRecord* record = loaded ? loaded->record() : nullptr;
  Mcb* node = held ? held->get() : nullptr;
  if (check.lock_wanted && record != nullptr) {
    const int64_t client_id = ThisClientId();
    const bool directory = (record->attributes & core::kAttributeDirectory) != 0;
    // This client already owns the server lock: only the count rises, and the server is not asked
    // again.
    if (node != nullptr && client_id != 0 &&
        node->lock_owner.load() == static_cast<uint64_t>(client_id)) {
      node->lock_count.fetch_add(1);
    } else if (!directory && (LoadSyncFlags(record) & kSyncNotOnServer) == 0 &&
               !IsExplorerProcess(caller) && (desired & kWriteClassRights) != 0) {
      // Waits for the server with no spin or tree lock held; the node is held.
      if (LockFileOnServer(call.hooks, call.drive, record) != kVeskOk) check.denied = true;
    }
  }
  // Reports go out even for a denied open; attributes-only or no-read-data takes precedence over
  // newer-on-server.
  if (check.report_wanted && node != nullptr) {
    if ((check.limit & (kLimitAttributesOnly | kLimitNoReadData)) != 0) {
      SendFileError(call.hooks, call.drive, kReportLimited, node);
    } else if ((check.limit & kLimitNewerOnServer) != 0) {
      SendFileError(call.hooks, call.drive, kReportNewerOnServer, node);
    }
  }
  // The request itself still succeeds; a denial travels only in the byte at reply offset 28.
  call.reply.Put<uint32_t>(24, check.limit);
  call.reply.Put<uint8_t>(28, check.denied ? 1 : 0);
  call.status = kNtSuccess;
  return kVeskOk;
}

}  // namespace vesk::client
