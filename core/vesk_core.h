// VeskCore: the exports of the storage kernel, all extern "C" with their
// fixed names. Most take the volume slot (0 to 25) and the container (0
// master, 1 diff) first. Every export checks its slot, container, the open
// state, and each index and chain link it is given against the container's
// tables; on any failure (C++ exceptions included) it answers the failure
// value given beside it and changes nothing it has not reported.
//
// Records handed out (SuperBlock, InodeRecord, FileAdEntry) point into the
// mapped container files and stay valid until the slot is closed.
#ifndef VESK_CORE_VESK_CORE_H_
#define VESK_CORE_VESK_CORE_H_

#include <cstdint>

#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

#if defined(VESK_CORE_BUILD)
#define VESK_CORE_API __attribute__((visibility("default")))
#else
#define VESK_CORE_API
#endif

extern "C" {

// ---- Volume: format, open, flush, close -------------------------------------

// Creates both containers of params->drive_slot in params->container_folder.
// They stay mapped until VeskFinishFormat. kVeskError on failure.
VESK_CORE_API ResultCode VeskFormat(vesk::core::FsParams* params);
// Closes a formatted slot: destroys its files (wipe non-zero) or writes their
// verification records. Answers 2, or 0 when the slot was not formatted or
// open. `unused` is ignored.
VESK_CORE_API uint32_t VeskFinishFormat(uint32_t slot, uint32_t unused, uint32_t wipe);
// Opens both containers of params->drive_slot, keys `handle` with `group`,
// and writes the container figures back into `params`. kVeskError also when
// the slot or its folder is already in use.
VESK_CORE_API ResultCode veskInitializeFileSystem(vesk::core::FsParams* params,
                                                  CipherHandle* handle, const Guid* group);
// Closes (or destroys, wipe non-zero) both containers of an open slot and
// zeroes `handle`'s key. Answers 2, or 0 when the slot was not open.
VESK_CORE_API uint32_t veskUninitializeFileSystem(uint32_t slot, uint32_t unused, uint32_t wipe,
                                                  CipherHandle* handle);
// Writes the container's data and metadata to disk; kVeskError on failure.
VESK_CORE_API ResultCode veskFlushFileSystem(uint32_t slot, uint32_t container);
// Keys `handle` with the 32-digit text of `group`. No status.
VESK_CORE_API void veskInitCrypto(const Guid* group, CipherHandle* handle);
// The mapped superblock (no lock). kVeskError and none when not open.
VESK_CORE_API ResultCode veskLoadSuper(uint32_t slot, uint32_t container,
                                       vesk::core::SuperBlock** superblock);
// Copies 1056 bytes over the stored superblock; kVeskError for none.
VESK_CORE_API ResultCode veskSaveSuper(uint32_t slot, uint32_t container,
                                       const vesk::core::SuperBlock* superblock);
// Deletes half-created inodes and inodes with broken chains.
VESK_CORE_API ResultCode veskCheckFilesystem(uint32_t slot, uint32_t container);

// ---- Inodes and chains ----------------------------------------------------

// The new inode's number, or 0xFFFFFFFF.
VESK_CORE_API uint32_t veskCreateInode(uint32_t slot, uint32_t container, uint32_t is_directory);
// Load count +1 and the record's address. kVeskInodeInvalid for a free inode.
VESK_CORE_API ResultCode veskLoadInode(uint32_t slot, uint32_t container, uint32_t inode,
                                       vesk::core::InodeRecord** record);
// Copies 214 bytes over the stored record (its load count is kept).
VESK_CORE_API ResultCode veskSaveInode(uint32_t slot, uint32_t container, uint32_t inode,
                                       const vesk::core::InodeRecord* record);
VESK_CORE_API ResultCode veskUnloadInode(uint32_t slot, uint32_t container, uint32_t inode);
// Frees the inode; callers release its chain first.
VESK_CORE_API ResultCode veskDeleteInode(uint32_t slot, uint32_t container, uint32_t inode);
// Appends `count` blocks to a file (with data blocks when allocate_data),
// all or nothing; kVeskNoMoreBlocks when they cannot all be had.
VESK_CORE_API ResultCode veskExpandInode(uint32_t slot, uint32_t container, uint32_t inode,
                                         int32_t count, uint32_t allocate_data);
// Releases `count` entries from the tail of the chain.
VESK_CORE_API ResultCode veskTruncateInode(uint32_t slot, uint32_t container, uint32_t inode,
                                           int32_t count);
// The mapped address table (entry n at n * 31), or none. No lock.
VESK_CORE_API vesk::core::FileAdEntry* veskGetFileAdPointer(uint32_t slot, uint32_t container);
// The block number of an address entry, or 0xFFFFFFFF. No lock.
VESK_CORE_API uint32_t veskGetFileBlkNoByAdBlkNo(uint32_t slot, uint32_t container, uint32_t entry);
// The address entry of a file block of `record` (searched from its cursor),
// or 0. No lock.
VESK_CORE_API uint32_t veskFileNoToAdBlkNo(uint32_t slot, uint32_t container,
                                           vesk::core::InodeRecord* record, uint32_t block_number);
// Frees a run of data blocks; nothing for first 0.
VESK_CORE_API ResultCode VeskFreeFileDataBlocks(uint32_t slot, uint32_t container, uint32_t first,
                                                uint32_t count);

// ---- Locks ------------------------------------------------------------------

// The container's section for callers' own exclusion (recursive per thread).
VESK_CORE_API void veskLockFileSystem(uint32_t slot, uint32_t container);
VESK_CORE_API void veskUnlockFileSystem(uint32_t slot, uint32_t container);
// Non-zero when the section was entered.
VESK_CORE_API int veskTryLockFileSystem(uint32_t slot, uint32_t container);
// The container's reader-writer lock without time limit: 1, or 0 when the
// container is not open.
VESK_CORE_API int veskLockFileSystemShare(uint32_t slot, uint32_t container);
VESK_CORE_API void veskUnlockFileSystemShare(uint32_t slot, uint32_t container);
VESK_CORE_API int veskLockFileSystemExclusive(uint32_t slot, uint32_t container);
VESK_CORE_API void veskUnlockFileSystemExclusive(uint32_t slot, uint32_t container);
// Answers 0 and does nothing.
VESK_CORE_API int veskLockInode(uint32_t slot, uint32_t container, uint32_t inode);
// No effect.
VESK_CORE_API void PrintInodeBlkInfo(uint32_t slot, uint32_t container,
                                     const vesk::core::InodeRecord* record);

// Named spin lock on a caller-owned word: 1 when now held; 0 when held by
// another and `wait` is 0. Waits poll every 20 ms.
VESK_CORE_API int veskAcquireSpinLock(uint32_t* word, int wait, const char* owner, uint32_t line);
// Frees the word; answers its previous value.
VESK_CORE_API uint32_t veskReleaseSpinLock(uint32_t* word, const char* owner, uint32_t line);

}  // extern "C"

#endif  // VESK_CORE_VESK_CORE_H_
