/*
 * Names and creates the GUID-named inodes of the Diff folder. GuidDiffName turns the GUID into
 * text, and CreateNamedDiffInode fills in missing fields, then creates the inode under the folder
 * with that name.
 */
#include "client/sync/diff/diff_inode_names.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "client/common/guid_text.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"

namespace vesk::client {

std::u16string GuidDiffName(const Guid& guid) {
  uint64_t first = 0;
  uint64_t second = 0;
  UuidToInt64Pair(guid, &first, &second);
  char text[40];
  // Each half prints in lowercase hex without padding: halves 0x1 and 0xab give "1ab". The two
  // halves need at most 32 digits, which fits the 40-byte buffer.
  const int n = std::snprintf(text, sizeof(text), "%" PRIx64 "%" PRIx64, first, second);
  // A negative snprintf result yields an empty name.
  return std::u16string(text, text + (n > 0 ? n : 0));
}

core::InodeRecord* CreateNamedDiffInode(int32_t drive, NewInodeFields* fields) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return nullptr;
  const int32_t folder = context->special_folders[kSpecialDiffFolder].load();
  if (folder < 0) return nullptr;
  const Guid zero{};
  // Fields are filled in through the pointer, so the caller sees the GUID and times that were
  // chosen here.
  if (std::memcmp(&fields->guid, &zero, sizeof(zero)) == 0 &&
      VeskCreateGuid(&fields->guid) != kVeskOk) {
    return nullptr;
  }
  if (fields->creation_time == 0) fields->creation_time = platform::GetClock().FileTimeNow();
  // A zero access time takes the creation time; write_time is left as given.
  if (fields->access_time == 0) fields->access_time = fields->creation_time;
  LoadedCoreInode parent(drive, kDiffContainer, static_cast<uint32_t>(folder));
  if (parent.get() == nullptr) return nullptr;
  Mcb* node =
      InternalCreateInode(drive, kDiffContainer, parent.get(), GuidDiffName(fields->guid), *fields);
  return node == nullptr ? nullptr : node->record;
}

}  // namespace vesk::client
