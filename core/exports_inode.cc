// Exports of the inode family: inodes, chains and data-block runs.
#include "core/allocator.h"
#include "core/export_frame.h"
#include "core/inode_ops.h"
#include "core/vesk_core.h"

using vesk::core::Access;
using vesk::core::Container;
using vesk::core::FileAdEntry;
using vesk::core::InodeRecord;
using vesk::core::RunOnContainer;

extern "C" {

uint32_t veskCreateInode(uint32_t slot, uint32_t container, uint32_t is_directory) {
  // Creates the inode while holding only the shared lock. Failure answers kNoInode, which the
  // tests expect to be 0xFFFFFFFF.
  return RunOnContainer(slot, container, Access::kShared, vesk::core::kNoInode, [&](Container& c) {
    return vesk::core::CreateInode(c, is_directory != 0);
  });
}

[[nodiscard]] ResultCode veskLoadInode(uint32_t slot, uint32_t container, uint32_t inode,
                                       InodeRecord** record) {
  // `*record` is cleared before the lookup, so a missing container leaves the caller with nullptr
  // rather than a stale pointer.
  if (record == nullptr) return kVeskError;
  *record = nullptr;
  return RunOnContainer(slot, container, Access::kShared, kVeskError,
                        [&](Container& c) { return vesk::core::LoadInode(c, inode, record); });
}

[[nodiscard]] ResultCode veskSaveInode(uint32_t slot, uint32_t container, uint32_t inode,
                                       const InodeRecord* record) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError,
                        [&](Container& c) { return vesk::core::SaveInode(c, inode, record); });
}

[[nodiscard]] ResultCode veskUnloadInode(uint32_t slot, uint32_t container, uint32_t inode) {
  // Unloading needs only the shared lock, unlike saving or deleting, which take the exclusive one.
  return RunOnContainer(slot, container, Access::kShared, kVeskError,
                        [&](Container& c) { return vesk::core::UnloadInode(c, inode); });
}

[[nodiscard]] ResultCode veskDeleteInode(uint32_t slot, uint32_t container, uint32_t inode) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError,
                        [&](Container& c) { return vesk::core::DeleteInode(c, inode); });
}

[[nodiscard]] ResultCode veskExpandInode(uint32_t slot, uint32_t container, uint32_t inode,
                                         int32_t count, uint32_t allocate_data) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    // `count` is signed and passed through as is. Any nonzero `allocate_data` becomes true.
    return vesk::core::ExpandInode(c, inode, count, allocate_data != 0);
  });
}

[[nodiscard]] ResultCode veskTruncateInode(uint32_t slot, uint32_t container, uint32_t inode,
                                           int32_t count) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError,
                        [&](Container& c) { return vesk::core::TruncateInode(c, inode, count); });
}

FileAdEntry* veskGetFileAdPointer(uint32_t slot, uint32_t container) {
  // Returns the address of entry 0 of the container's file AD table under Access::kNone. The
  // pointer is still used by the caller after this call has returned.
  return RunOnContainer(slot, container, Access::kNone, static_cast<FileAdEntry*>(nullptr),
                        [](Container& c) { return c.file_ad(0); });
}

uint32_t veskGetFileBlkNoByAdBlkNo(uint32_t slot, uint32_t container, uint32_t entry) {
  return RunOnContainer(slot, container, Access::kNone, 0xFFFFFFFFu, [&](Container& c) {
    // 0xFFFFFFFF is returned both for a missing container and for an entry that ValidFileAd
    // rejects.
    return c.ValidFileAd(entry) ? c.file_ad(entry)->block_number : 0xFFFFFFFFu;
  });
}

uint32_t veskFileNoToAdBlkNo(uint32_t slot, uint32_t container, InodeRecord* record,
                             uint32_t block_number) {
  // A null record answers 0 before any container lookup. 0 is also the answer for a missing
  // container.
  if (record == nullptr) return 0;
  return RunOnContainer(slot, container, Access::kNone, 0u, [&](Container& c) {
    return vesk::core::FileNoToAdBlkNo(c, record, block_number);
  });
}

[[nodiscard]] ResultCode VeskFreeFileDataBlocks(uint32_t slot, uint32_t container, uint32_t first,
                                                uint32_t count) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    // `first == 0` means nothing to release and answers kVeskOk, but only once the container has
    // been found and locked. A missing container still gives kVeskError.
    if (first == 0) return kVeskOk;
    // ReleaseRun's bool is turned into kVeskOk or kVeskError. No count of released blocks reaches
    // the caller.
    return vesk::core::ReleaseRun(c, vesk::core::kFileDataMap, first, count) ? kVeskOk : kVeskError;
  });
}

}  // extern "C"
