/*
 * Names and creates the hidden diff inodes that hold a file's changed blocks. DiffInodeName
 * derives a 16-digit hexadecimal name from a GUID. CreateDiffFileInode looks up the drive's Diff
 * folder number, loads that folder from the second container, makes a fresh GUID and creates the
 * inode under the folder with that GUID's name. It then copies the master's version, size, GUID
 * and inode number into the new record. The folder stays loaded only for the length of the call.
 */
#include "client/volume/diff_inode.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "client/common/guid_text.h"
#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "util/vesk_util.h"

namespace vesk::client {

std::u16string DiffInodeName(const Guid& guid) {
  uint64_t first = 0;
  uint64_t second = 0;
  UuidToInt64Pair(guid, &first, &second);
  char text[40];
  std::snprintf(text, sizeof(text), "%016" PRIx64 "%016" PRIx64, first, second);
  // snprintf wrote exactly 32 digits; each char becomes one UTF-16 unit, and the terminator is
  // left out.
  const std::u16string wide(text, text + 32);
  const uint64_t hash = MyFnv64_2(wide.data(), 32);  // the first 16 units
  char name[20];
  std::snprintf(name, sizeof(name), "%016" PRIx64, hash);
  return std::u16string(name, name + 16);
}

core::InodeRecord* CreateDiffFileInode(int32_t drive, const core::InodeRecord* master,
                                       uint32_t kind, std::u16string* name, uint32_t sync_bits) {
  // The nullptr passed to GuardedCall is the answer given when the guarded body does not return
  // normally.
  return platform::GuardedCall<core::InodeRecord*>(nullptr, [&]() -> core::InodeRecord* {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || master == nullptr) return nullptr;
    const int32_t folder = context->special_folders[kSpecialDiffFolder].load();
    // A reset leaves this slot at kNoSpecialFolder (-1), so a drive whose mount found no Diff
    // folder stops here.
    if (folder < 0) return nullptr;
    const uint32_t slot = static_cast<uint32_t>(drive);
    core::InodeRecord* folder_record = nullptr;
    if (veskLoadInode(slot, kDiffContainer, static_cast<uint32_t>(folder), &folder_record) !=
            kVeskOk ||
        folder_record == nullptr) {
      return nullptr;
    }
    Guid guid{};
    core::InodeRecord* result = nullptr;
    // When no GUID can be made, result stays null, but the folder is still unloaded below.
    if (VeskCreateGuid(&guid) == kVeskOk) {
      const std::u16string diff_name = DiffInodeName(guid);
      if (name != nullptr) *name = diff_name;
      NewInodeFields f;
      f.access_time = platform::GetClock().FileTimeNow();
      f.guid = guid;
      // Everything the new inode carries from the start: the master's current flags,
      // kSyncNeverSent for kind 3 only, and the caller's bits.
      f.sync_flag_bits = LoadSyncFlags(master) | (kind == 3 ? kSyncNeverSent : 0u) | sync_bits;
      f.key_word = master->key_word;
      f.diff_type = kind;
      Mcb* node = InternalCreateInode(drive, kDiffContainer, folder_record, diff_name, f);
      if (node != nullptr) {
        result = node->record;
        result->version = master->version;
        result->master_size = master->size;
        std::memcpy(result->master_guid, master->guid, sizeof(result->master_guid));
        result->master_inode = master->inode_number;
        result->fill_position = 0xFFFFFFFF;
        SetSyncFlags(result, kSyncDataComplete);
      }
    }
    // Runs whether or not creation succeeded, pairing the successful load above.
    UnloadInodeOrLog(slot, kDiffContainer, static_cast<uint32_t>(folder));
    return result;
  });
}

}  // namespace vesk::client
