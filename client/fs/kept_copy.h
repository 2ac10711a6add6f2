// The copy a delete keeps of a file for rename detection (its diff inode,
// turned into a complete copy under the file's identity, and the record of
// the deletion), and the undoing of both when the removal it was made for
// does not happen after all: a rename over the file that fails leaves the
// file as it was, with its own diff inode and no deletion on record.
//
// Runs on driver-request threads with no spin lock held: the copy's build
// blocks.
#ifndef VESK_CLIENT_FS_KEPT_COPY_H_
#define VESK_CLIENT_FS_KEPT_COPY_H_

#include <cstdint>
#include <string>

#include "client/fs/fsd_call.h"
#include "client/volume/app_rules.h"
#include "client/volume/mcb.h"
#include "core/records.h"

namespace vesk::client {

// What keeping the copy changed, so that it can be undone.
struct KeptCopy {
  bool made = false;      // the diff inode is the kept copy now
  bool recorded = false;  // its deletion is on record under `path`
  uint32_t copy = core::kNoInode;
  std::u16string path;
  // The words the copy took over, as they were after its build.
  uint8_t guid[16] = {};
  uint8_t master_guid[16] = {};
  uint64_t file_id = 0;
  uint32_t master_inode = 0;
  uint32_t copy_sync_flags = 0;
  uint64_t change_time = 0;
  // The file's sync flags before the delete marked it.
  uint32_t file_sync_flags = 0;
};

// Keeps the copy of `r` (node `node`, held) when `caller` is a program whose
// deletes are kept and the file has data the server may know; records the
// deletion and marks the file as never sent, so that the record decides the
// server's delete.
KeptCopy KeepCopyForRenameDetection(const FsdCall& call, const CallerProcess& caller,
                                    core::InodeRecord* r, Mcb* node);

// Takes back what `kept` did to `r`: the record goes, the diff inode is the
// file's own again and the file's marks are as before.
void DropKeptCopy(const FsdCall& call, core::InodeRecord* r, Mcb* node, const KeptCopy& kept);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_KEPT_COPY_H_
