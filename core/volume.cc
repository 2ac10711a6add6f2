#include "core/volume.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/allocator.h"
#include "core/consistency_check.h"
#include "core/container_files.h"
#include "core/dir_cache.h"
#include "core/export_frame.h"
#include "core/inode_ops.h"
#include "core/verification.h"
#include "platform/debug_log.h"
#include "platform/file_io.h"

namespace vesk::core {
namespace {

constexpr size_t kKeyTextLength = 32;
// The client's command-queue database, which a format empties.
constexpr const char* kQueueDatabase = "veskop.dat";

// Binds the five maps to their mapped files and forgets the run marks.
void BindMaps(Container& c) {
  const ContainerFigures& f = c.figures;
  struct Binding {
    MapIndex map;
    int file;
    uint32_t bits;
  };
  const Binding bindings[] = {{kInodeMap, kIbm, f.inode_count},
                              {kDirAdMap, kDab, f.dir_block_count},
                              {kDirDataMap, kDdb, f.dir_block_count},
                              {kFileAdMap, kFab, f.file_ad_count},
                              {kFileDataMap, kFdb, f.file_ad_count}};
  for (const Binding& b : bindings) {
    std::lock_guard<std::mutex> lock(c.maps[b.map].mutex);
    c.maps[b.map].bits.Bind(c.files[b.file].view, b.bits);
    c.maps[b.map].exhausted = 0;
  }
  platform::DebugOutput("VeskInitBitmap",
                        " InodeBitmapSize=%#.8x DirAdBitmapSize=%#.8x FileAdBitmapSize=%#.8x",
                        f.inode_count, f.dir_block_count, f.file_ad_count);
}

// Entry 0 of the address and data maps and inodes 0 to 2 are never handed
// out, so 0 can mean "none" everywhere.
void ReserveFixedEntries(Container& c) {
  for (MapIndex m : {kDirAdMap, kDirDataMap, kFileAdMap, kFileDataMap}) {
    std::lock_guard<std::mutex> lock(c.maps[m].mutex);
    c.maps[m].bits.SetRun(0, 1);
  }
  std::lock_guard<std::mutex> lock(c.maps[kInodeMap].mutex);
  c.maps[kInodeMap].bits.SetRun(0, kFirstUserInode);
}

void WriteNewSuperBlock(Container& c) {
  const ContainerFigures& f = c.figures;
  SuperBlock* sb = c.super();
  std::memset(sb, 0, sizeof(SuperBlock));
  sb->superblock_size = f.superblock_size;
  sb->inode_count = f.inode_count;
  sb->free_inodes = f.inode_count;
  sb->highest_inode = 0;
  sb->file_block_count = f.file_block_count;
  sb->free_file_blocks = f.file_block_count;
  sb->dir_block_count = f.dir_block_count;
  sb->free_dir_entries = f.dir_block_count;
  sb->file_block_size = f.file_block_size;
  sb->dir_block_size = f.dir_block_size;
  sb->signature = kSuperBlockSignature;
  const uint32_t r1 = static_cast<uint32_t>(std::rand());
  const uint32_t r2 = static_cast<uint32_t>(std::rand());
  sb->serial = ((r1 << 15) ^ r2) + 0x56800000u;
  sb->format_tag = kFormatTag;
}

[[nodiscard]] ResultCode FormatContainer(Container& c, const FsParams& params) {
  const bool presize_data = c.index == 1 && params.data_container_space != 0;
  if (!CreateContainerFiles(c, FormatFileSizes(c.figures, presize_data))) return kVeskError;
  if (!MapContainerFiles(c)) return kVeskError;
  WriteNewSuperBlock(c);
  BindMaps(c);
  for (AllocationMap& map : c.maps) map.bits.ClearAll();
  ReserveFixedEntries(c);
  c.super()->free_inodes -= kFirstUserInode;
  ResultCode result = MakeRootDirectory(c, params.root_dir_blocks);
  if (result != kVeskOk) return kVeskError;
  c.super()->flags |= kSuperBlockFlagFormatted;
  return kVeskOk;
}

// Figures of an existing container from its superblock, checked against
// each other and the sizes of its mapped files, so that no index within the
// figures leaves a mapping.
bool TakeFiguresFromSuperBlock(Container& c) {
  const SuperBlock* sb = c.super();
  FileSizes sizes{};
  for (int i = 0; i < kFileCount; ++i) sizes[i] = c.files[i].size;
  sizes[kFdt] = c.data.length();
  if (const char* fault = FaultInFigures(c.index, *sb, sizes)) {
    platform::DebugOutput("core", "slot %u container %u: superblock refused (%s)", c.slot, c.index,
                          fault);
    return false;
  }
  ContainerFigures f;
  f.superblock_size = sb->superblock_size;
  f.inode_count = sb->inode_count;
  f.dir_block_count = sb->dir_block_count;
  f.dir_block_size = sb->dir_block_size;
  f.file_block_count = sb->file_block_count;
  f.file_block_size = sb->file_block_size;
  f.file_ad_count = static_cast<uint32_t>(AddressEntriesHeld(sizes));
  c.figures = f;
  return true;
}

// Before any file of the slot is changed: the figures of both superblocks,
// read without mapping, must fit each other and the files. kVeskError when
// they do not. A container whose files are missing or whose format tag is
// another is left to the open, which answers for those.
[[nodiscard]] ResultCode CheckStoredFigures(Slot& s, const std::string& folder) {
  SuperBlock stored[kContainersPerSlot];
  bool usable[kContainersPerSlot] = {};
  for (Container& c : s.containers) {
    BuildPaths(c, folder);
    FileSizes sizes;
    SuperBlock& sb = stored[c.index];
    if (!ReadStoredFigures(c.paths, &sb, &sizes) || sb.format_tag != kFormatTag) continue;
    if (const char* fault = FaultInFigures(c.index, sb, sizes)) {
      platform::DebugOutput("core", "slot %u container %u: superblock refused (%s)", c.slot,
                            c.index, fault);
      return kVeskError;
    }
    usable[c.index] = true;
  }
  if (usable[0] && usable[1]) {
    if (const char* fault = FaultBetweenContainers(stored[0], stored[1])) {
      platform::DebugOutput("core", "slot %u: superblocks refused (%s)", s.containers[0].slot,
                            fault);
      return kVeskError;
    }
  }
  return kVeskOk;
}

// Gives the address side room for `blocks` file blocks: ".fad", ".fab" and
// ".fdb" get exactly the entries the count asks (within the cap), but never
// fewer than their highest entry in use, and the free counter follows the
// change of the block count without wrapping.
bool ResizeAddressSide(Container& c, uint32_t blocks) {
  SuperBlock* sb = c.super();
  uint64_t entries = std::min(blocks, AddressEntryCap(c.index));
  for (MapIndex m : {kFileAdMap, kFileDataMap}) {
    uint32_t highest = c.maps[m].bits.HighestSetBit();
    if (highest != Bitmap::kNoRun) entries = std::max<uint64_t>(entries, uint64_t{highest} + 1);
  }
  entries = std::max<uint64_t>(entries, 1);
  const uint32_t count = static_cast<uint32_t>(entries);
  const bool shrinking = count < c.figures.file_ad_count;
  auto count_blocks = [&] {
    StoreFreeFileBlocks(sb, SaturatingAdd(sb->free_file_blocks,
                                          int64_t{blocks} - int64_t{sb->file_block_count}, blocks));
    sb->file_block_count = blocks;
  };
  // The superblock never names more entries than the files hold: shrink it
  // before the files, grow it after them.
  if (shrinking) {
    count_blocks();
    if (!platform::SyncMapping(c.files[kSup].view, c.files[kSup].size)) return false;
  }
  if (!ResizeMappedFile(c, kFad, FileAdTableBytes(count)) ||
      !ResizeMappedFile(c, kFab, Bitmap::BytesFor(count)) ||
      !ResizeMappedFile(c, kFdb, Bitmap::BytesFor(count))) {
    return false;
  }
  if (!shrinking) count_blocks();
  c.figures.file_ad_count = count;
  c.figures.file_block_count = blocks;
  BindMaps(c);
  return true;
}

// Load counts are run-time state: nobody holds a record before the open.
void ClearLoadCounts(Container& c) {
  for (uint32_t n = 0; n < c.figures.inode_count; ++n) {
    InodeRecord* r = c.inode(n);
    if (r->load_count != 0) r->load_count = 0;
  }
}

// *checked tells whether the files were not vouched for and so were checked.
[[nodiscard]] ResultCode OpenContainer(Container& c, const std::string& folder, FsParams* params,
                                       CipherHandle* handle, const char* key_text, bool* checked) {
  *checked = false;
  c.Reset();
  BuildPaths(c, folder);
  // A handle without a cipher context would fail every read and write.
  const ResultCode keyed =
      VeskInitCrypto(reinterpret_cast<const uint8_t*>(key_text), kKeyTextLength, handle);
  if (keyed != kVeskOk) return keyed;
  std::memcpy(c.key_text, key_text, kKeyTextLength);

  // A missing or short record (a crash while it was replaced, or a lost
  // file) vouches for nothing; the files are then checked, not given up.
  // Missing container files still fail below, with kVeskCantOpenContainers.
  VerificationRecord stored;
  const bool have_record = ReadVerificationRecord(c.paths[kVrf], &stored) == kVeskOk;
  VerificationRecord computed;
  const bool vouched =
      have_record && DigestContainerFiles(c.paths, &computed) && computed == stored;

  if (c.index == 1) {
    params->file_block_count = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{params->file_block_count} * 2, UINT32_MAX));
  }
  if (!MapContainerFiles(c)) return kVeskCantOpenContainers;
  if (c.files[kSup].size < sizeof(SuperBlock) || c.super()->format_tag != kFormatTag) {
    return kVeskVersionMismatch;
  }
  if (!TakeFiguresFromSuperBlock(c)) return kVeskError;
  BindMaps(c);
  if (!ResizeAddressSide(c, params->file_block_count)) return kVeskError;
  ReserveFixedEntries(c);
  ClearLoadCounts(c);
  // Files not vouched for by the record (a crash, or damage) are checked
  // now that they are mapped.
  if (!vouched) {
    if (CheckContainer(c) != kVeskOk) return kVeskVerifyContainersError;
    *checked = true;
  }

  const SuperBlock* sb = c.super();
  params->file_block_size = sb->file_block_size;
  params->file_block_count = sb->file_block_count;
  params->dir_block_size = sb->dir_block_size;
  params->dir_block_count = sb->dir_block_count;
  params->inode_count = sb->inode_count;
  params->change_counter_out = sb->change_counter;

  InodeRecord* root = c.inode(kRootInode);
  if (root->state == kInodeFree) return kVeskError;
  static const uint8_t kZero[8] = {};
  if (std::memcmp(root->guid, kZero, sizeof(kZero)) == 0) {
    // A fresh root takes the identity the client expects.
    std::memcpy(root->guid, params->root_guids[c.index], sizeof(root->guid));
    root->file_id = params->root_ids[c.index];
  } else if (std::memcmp(root->guid, params->root_guids[c.index], sizeof(root->guid)) != 0) {
    return kVeskRootGuidMismatch;
  }
  return kVeskOk;
}

// Undoes a failed format or open: what was mapped is written and closed.
void CloseWithoutRecord(Slot& s) {
  for (Container& c : s.containers) {
    c.mapped.store(false, std::memory_order_release);
    SyncContainer(c);
    c.Reset();
  }
}

}  // namespace

bool KeyCipher(const Guid& group, CipherHandle* handle, char* key_text) {
  char* text = VeskGuidToStringA(&group);
  if (text == nullptr) return false;
  bool ok = std::strlen(text) == kKeyTextLength;
  if (ok) {
    if (handle != nullptr) {
      ok =
          VeskInitCrypto(reinterpret_cast<const uint8_t*>(text), kKeyTextLength, handle) == kVeskOk;
    }
    if (key_text != nullptr) std::memcpy(key_text, text, kKeyTextLength + 1);
  }
  VeskFreeGuidString(text);
  return ok;
}

[[nodiscard]] ResultCode FormatSlot(const FsParams& params) {
  Slot* s = GetOrCreateSlot(params.drive_slot);
  const std::string folder = ContainerFolder(params);
  if (s == nullptr || folder.empty()) return kVeskError;
  ContainerFigures figures[kContainersPerSlot];
  for (uint32_t i = 0; i < kContainersPerSlot; ++i) {
    if (!FormatFigures(params, i, &figures[i])) return kVeskError;
  }
  std::lock_guard<std::mutex> lifecycle(s->lifecycle);
  if (s->state != SlotState::kClosed) return kVeskError;
  ResultCode lock_error;
  int lock_fd = LockFolder(folder, &lock_error);
  if (lock_fd < 0) return kVeskError;

  for (Container& c : s->containers) {
    c.Reset();
    c.figures = figures[c.index];
    BuildPaths(c, folder);
  }
  for (Container& c : s->containers) {
    if (FormatContainer(c, params) != kVeskOk) {
      for (Container& each : s->containers) {
        each.UnmapAll();
        WipeContainerFiles(each.paths);
        each.Reset();
      }
      UnlockFolder(lock_fd);
      return kVeskError;
    }
  }
  ::unlink((folder + "/" + kQueueDatabase).c_str());
  InvalidateDirectoryCache();
  for (Container& c : s->containers) c.mapped.store(true, std::memory_order_release);
  s->folder_lock_fd = lock_fd;
  s->state = SlotState::kFormatted;
  return kVeskOk;
}

[[nodiscard]] ResultCode OpenSlot(FsParams* params, CipherHandle* handle, const Guid& group) {
  Slot* s = GetOrCreateSlot(params->drive_slot);
  const std::string folder = ContainerFolder(*params);
  if (s == nullptr || folder.empty() || handle == nullptr) return kVeskError;
  char key_text[kKeyTextLength + 1];
  if (!KeyCipher(group, nullptr, key_text)) return kVeskError;
  std::lock_guard<std::mutex> lifecycle(s->lifecycle);
  if (s->state != SlotState::kClosed) return kVeskError;
  ResultCode result;
  int lock_fd = LockFolder(folder, &result);
  if (lock_fd < 0) return result;

  result = CheckStoredFigures(*s, folder);
  if (result != kVeskOk) {
    UnlockFolder(lock_fd);
    return result;
  }

  InvalidateDirectoryCache();
  bool checked[kContainersPerSlot] = {};
  for (Container& c : s->containers) {
    result = OpenContainer(c, folder, params, handle, key_text, &checked[c.index]);
    if (result != kVeskOk) {
      CloseWithoutRecord(*s);
      VeskFreeCrypto(handle);
      UnlockFolder(lock_fd);
      return result;
    }
  }
  // Checked files get a fresh record, so that the next open after a crash
  // finds one to compare with.
  for (Container& c : s->containers) {
    if (checked[c.index] && !(SyncContainer(c) && WriteVerificationRecord(c.paths))) {
      platform::DebugOutput("core", "slot %u container %u: verification record not written", c.slot,
                            c.index);
    }
  }
  for (Container& c : s->containers) c.mapped.store(true, std::memory_order_release);
  s->folder_lock_fd = lock_fd;
  s->state = SlotState::kOpen;
  return kVeskOk;
}

uint32_t CloseSlot(uint32_t slot, bool wipe, CipherHandle* handle) {
  Slot* s = FindSlot(slot);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> lifecycle(s->lifecycle);
  if (s->state == SlotState::kClosed) return 0;
  for (Container& c : s->containers) {
    {
      ContainerLock lock(c, Access::kExclusive);  // waits for the container's users
      c.mapped.store(false, std::memory_order_release);
      InvalidateDirectoryCache();
      if (!SyncContainer(c)) {
        platform::DebugOutput("core", "slot %u container %u: writing to disk failed", slot,
                              c.index);
      }
      c.UnmapAll();
    }
    if (wipe) {
      WipeContainerFiles(c.paths);
    } else if (s->distrusted.load()) {
      ::unlink(c.paths[kVrf].c_str());
      platform::DebugOutput("core", "slot %u container %u: closed unvouched, to be checked at open",
                            slot, c.index);
    } else if (!WriteVerificationRecord(c.paths)) {
      platform::DebugOutput("core", "slot %u container %u: verification record not written", slot,
                            c.index);
    }
    c.Reset();
  }
  if (handle != nullptr) VeskFreeCrypto(handle);
  s->distrusted.store(false);
  UnlockFolder(s->folder_lock_fd);
  s->folder_lock_fd = -1;
  s->state = SlotState::kClosed;
  return kContainersPerSlot;
}

void DistrustSlot(uint32_t slot) {
  Slot* s = FindSlot(slot);
  if (s == nullptr) return;
  // The faulted handler may have left the lifecycle lock held: then only
  // the mark, and the close, if it ever comes, drops the records.
  std::unique_lock<std::mutex> lifecycle(s->lifecycle, std::try_to_lock);
  if (!lifecycle.owns_lock()) {
    s->distrusted.store(true);
    return;
  }
  if (s->state != SlotState::kOpen) return;
  s->distrusted.store(true);
  // A record left now would vouch for the files after a kill.
  for (Container& c : s->containers) ::unlink(c.paths[kVrf].c_str());
}

[[nodiscard]] ResultCode FlushContainer(Container& c) {
  return SyncContainer(c) ? kVeskOk : kVeskError;
}

}  // namespace vesk::core

namespace vesk::core {

[[nodiscard]] ResultCode CheckSlotFolder(const std::string& folder,
                                         CheckReport reports[kContainersPerSlot]) {
  ResultCode result;
  const int lock_fd = LockFolder(folder, &result);
  if (lock_fd < 0) return result;
  // Containers of no slot: nothing in the process can reach them.
  auto containers = std::make_unique<std::array<Container, kContainersPerSlot>>();
  result = kVeskOk;
  for (Container& c : *containers) {
    c.index = static_cast<uint32_t>(&c - containers->data());
    c.slot = kSlotCount;
    BuildPaths(c, folder);
    if (!MapContainerFiles(c)) {
      result = kVeskCantOpenContainers;
    } else if (c.files[kSup].size < sizeof(SuperBlock) || c.super()->format_tag != kFormatTag) {
      result = kVeskVersionMismatch;
    } else if (!TakeFiguresFromSuperBlock(c)) {
      result = kVeskError;
    } else {
      BindMaps(c);
      ReserveFixedEntries(c);
      ClearLoadCounts(c);
      result = CheckContainer(c, &reports[c.index]);
    }
    c.UnmapAll();
    c.Reset();
    if (result != kVeskOk) break;
  }
  UnlockFolder(lock_fd);
  return result;
}

}  // namespace vesk::core
