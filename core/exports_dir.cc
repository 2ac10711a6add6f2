// Exports of the directory family: add, delete, find, lookups, set parent.
#include "core/dir_cache.h"
#include "core/directory.h"
#include "core/export_frame.h"
#include "core/vesk_core.h"

using vesk::core::Access;
using vesk::core::Container;
using vesk::core::DirEntryHeader;
using vesk::core::RunOnContainer;

extern "C" {

// Takes the exclusive lock because adding changes the container. The entry pointer is passed to
// AddDirectoryEntry without any check here.
[[nodiscard]] ResultCode veskAddDiretoryEntry(uint32_t slot, uint32_t container, uint32_t directory,
                                              const DirEntryHeader* entry) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    return vesk::core::AddDirectoryEntry(c, directory, entry);
  });
}

[[nodiscard]] ResultCode veskDeleteDiretoryEntry(uint32_t slot, uint32_t container,
                                                 uint32_t directory, const uint32_t* inode) {
  // A null `inode` is refused before any container lookup. The number is read once here and passed
  // by value into the locked work.
  if (inode == nullptr) return kVeskError;
  const uint32_t number = *inode;
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    return vesk::core::DeleteDirectoryEntry(c, directory, number);
  });
}

[[nodiscard]] ResultCode veskFindDirEntryByName(uint32_t slot, uint32_t container,
                                                uint32_t directory, uint32_t* cursor,
                                                const char16_t* name, uint32_t name_length,
                                                DirEntryHeader** copy) {
  // `*copy` is cleared before the lookup, so the caller sees nullptr on every failure, including a
  // missing container. `cursor` and `name` are passed through unchecked.
  if (copy == nullptr) return kVeskError;
  *copy = nullptr;
  return RunOnContainer(slot, container, Access::kShared, kVeskError, [&](Container& c) {
    return vesk::core::FindEntryByName(c, directory, cursor, name, name_length, copy);
  });
}

[[nodiscard]] ResultCode veskLookupDirEntryByInodeNo(uint32_t slot, uint32_t container,
                                                     uint32_t directory, uint32_t inode,
                                                     DirEntryHeader** copy) {
  // Same contract as veskFindDirEntryByName: `*copy` is cleared first, and a null `copy` is
  // refused.
  if (copy == nullptr) return kVeskError;
  *copy = nullptr;
  return RunOnContainer(slot, container, Access::kShared, kVeskError, [&](Container& c) {
    return vesk::core::LookupEntryByInode(c, directory, inode, copy);
  });
}

[[nodiscard]] ResultCode veskLookupDirEntryByGuid(uint32_t slot, uint32_t container,
                                                  uint32_t directory, uint32_t file_id_low,
                                                  uint32_t file_id_high, DirEntryHeader** copy) {
  if (copy == nullptr) return kVeskError;
  *copy = nullptr;
  // For example, file_id_high=2 and file_id_low=7 give the id 0x200000007.
  const uint64_t file_id = (uint64_t{file_id_high} << 32) | file_id_low;
  return RunOnContainer(slot, container, Access::kShared, kVeskError, [&](Container& c) {
    return vesk::core::LookupEntryByFileId(c, directory, file_id, copy);
  });
}

// Takes the exclusive lock, but discards the result, so a failed update cannot be seen by the
// caller.
void veskSetParentDir(uint32_t slot, uint32_t container, uint32_t directory, uint32_t parent) {
  RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    return vesk::core::SetParentDirectory(c, directory, parent);
  });
}

}  // extern "C"
