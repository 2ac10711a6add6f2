// Format, open, flush and close of a volume slot's two containers.
//
// While a slot is formatted or open, its folder's lock file is held, so no
// second slot or process can use the same files. Open is all or nothing:
// whatever it opened is closed again when a later step fails.
#ifndef VESK_CORE_VOLUME_H_
#define VESK_CORE_VOLUME_H_

#include <cstdint>
#include <string>

#include "core/consistency_check.h"
#include "core/container.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::core {

// Creates both containers of params->drive_slot and leaves them mapped until
// CloseSlot. kVeskError on any failure (the files of both containers are
// then destroyed), also when the slot or its folder is in use.
[[nodiscard]] ResultCode FormatSlot(const FsParams& params);

// Opens both containers, keys `handle` with the group GUID, and writes the
// figures back into `params`. Files that the verification record does not
// vouch for (record missing, short or different) are checked and then given
// a fresh record. kVeskCantOpenContainers (container files missing or
// unopenable), kVeskError (slot or folder in use, or a superblock figure
// that does not fit the others, the files or the other container: then no
// file is changed),
// kVeskVersionMismatch (format tag), kVeskRootGuidMismatch,
// kVeskVerifyContainersError (the check failed).
[[nodiscard]] ResultCode OpenSlot(FsParams* params, CipherHandle* handle, const Guid& group);

// Closes a formatted or open slot: waits for each container's users, writes
// its files to disk and unmaps them, then destroys the files (`wipe`) or
// writes their verification record. Zeroes `handle`'s key when given.
// Answers the number of containers handled: 2, or 0 when the slot was not
// formatted or open.
uint32_t CloseSlot(uint32_t slot, bool wipe, CipherHandle* handle);

// Marks an open slot's files as not to be trusted (a handler faulted while
// working on them): their verification records are removed now and not
// written at close, so the next open runs the consistency check.
void DistrustSlot(uint32_t slot);

// Writes the container's data file and mapped files to disk. Shared lock.
[[nodiscard]] ResultCode FlushContainer(Container& c);

// Keys `handle` with the 32-digit text of `group` (AES-256); copies the text
// into key_text (33 bytes) when given. False when the text cannot be made.
bool KeyCipher(const Guid& group, CipherHandle* handle, char* key_text);

// Runs the consistency check on both containers in `folder` as an open
// that no verification record vouched for would, and fills `reports` with
// what it changed. For a copy of a volume's folder: the files are changed,
// and no verification record is written. Errors as OpenSlot's.
[[nodiscard]] ResultCode CheckSlotFolder(const std::string& folder,
                                         CheckReport reports[kContainersPerSlot]);

}  // namespace vesk::core

#endif  // VESK_CORE_VOLUME_H_
