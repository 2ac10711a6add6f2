// Exports of the volume family: format, open, flush, close, superblock.
#include <cstring>

#include "core/consistency_check.h"
#include "core/export_frame.h"
#include "core/vesk_core.h"
#include "core/volume.h"

using vesk::core::Access;
using vesk::core::Container;
using vesk::core::FsParams;
using vesk::core::RunOnContainer;
using vesk::core::SuperBlock;

extern "C" {

// Each export catches every exception so that none reaches its C caller, and turns it into the
// export's failure value: kVeskError here, 0 for the two closing calls and nothing for the void
// ones.
[[nodiscard]] ResultCode VeskFormat(FsParams* params) {
  if (params == nullptr) return kVeskError;
  try {
    return vesk::core::FormatSlot(*params);
  } catch (...) {
    return kVeskError;
  }
}

// Closes the slot that VeskFormat prepared through CloseSlot, with no cipher handle. A nonzero
// `wipe` becomes true, and the second argument is ignored.
uint32_t VeskFinishFormat(uint32_t slot, uint32_t /*unused*/, uint32_t wipe) {
  try {
    return vesk::core::CloseSlot(slot, wipe != 0, nullptr);
  } catch (...) {
    return 0;
  }
}

[[nodiscard]] ResultCode veskInitializeFileSystem(FsParams* params, CipherHandle* handle,
                                                  const Guid* group) {
  if (params == nullptr || handle == nullptr || group == nullptr) return kVeskError;
  try {
    return vesk::core::OpenSlot(params, handle, *group);
  } catch (...) {
    return kVeskError;
  }
}

// Closes a slot opened by veskInitializeFileSystem in the same way as VeskFinishFormat, but hands
// the cipher handle to CloseSlot.
uint32_t veskUninitializeFileSystem(uint32_t slot, uint32_t /*unused*/, uint32_t wipe,
                                    CipherHandle* handle) {
  try {
    return vesk::core::CloseSlot(slot, wipe != 0, handle);
  } catch (...) {
    return 0;
  }
}

void veskDistrustSlot(uint32_t slot) {
  try {
    vesk::core::DistrustSlot(slot);
  } catch (...) {
  }
}

// FlushContainer runs under shared access; kVeskError is the result given to RunOnContainer for
// failure.
[[nodiscard]] ResultCode veskFlushFileSystem(uint32_t slot, uint32_t container) {
  return RunOnContainer(slot, container, Access::kShared, kVeskError,
                        [](Container& c) { return vesk::core::FlushContainer(c); });
}

void veskInitCrypto(const Guid* group, CipherHandle* handle) {
  if (group == nullptr || handle == nullptr) return;
  try {
    vesk::core::KeyCipher(*group, handle, nullptr);
  } catch (...) {
  }
}

// Hands out the container's own superblock, not a copy, so the caller can write through it. The
// output is cleared first, so any failure leaves nullptr.
[[nodiscard]] ResultCode veskLoadSuper(uint32_t slot, uint32_t container, SuperBlock** superblock) {
  if (superblock == nullptr) return kVeskError;
  *superblock = nullptr;
  return RunOnContainer(slot, container, Access::kNone, kVeskError, [&](Container& c) {
    *superblock = c.super();
    return kVeskOk;
  });
}

[[nodiscard]] ResultCode veskSaveSuper(uint32_t slot, uint32_t container,
                                       const SuperBlock* superblock) {
  if (superblock == nullptr) return kVeskError;
  // Exclusive access, since every byte of the stored superblock is replaced.
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    // memmove allows the source to be the very pointer veskLoadSuper handed out.
    std::memmove(c.super(), superblock, sizeof(SuperBlock));
    return kVeskOk;
  });
}

[[nodiscard]] ResultCode veskCheckFilesystem(uint32_t slot, uint32_t container) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError,
                        [](Container& c) { return vesk::core::CheckContainer(c); });
}

}  // extern "C"
