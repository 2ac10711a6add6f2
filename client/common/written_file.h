// The mark a close leaves on a master that was written since its last diff.
// The driver's close handler sets it and the diff build's start-up sweep
// sets it for writes a killed process left open; the diff build takes it.
#ifndef VESK_CLIENT_COMMON_WRITTEN_FILE_H_
#define VESK_CLIENT_COMMON_WRITTEN_FILE_H_

#include "client/common/flag_word.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "core/records.h"

namespace vesk::client {

// The close of master `record`, written since its last diff: a new version,
// marked as wanting its diff (kFlagDataToSend goes). The caller holds the
// master's tree-node spin lock. False when the file was not written.
inline bool MarkWrittenFileClosed(core::InodeRecord* record) {
  if ((LoadFlagWord(record) & kFlagDataToSend) == 0) return false;
  ClearFlagWordBits(record, kFlagDataToSend);
  record->version += 1;
  record->base_version = record->version;
  SetSyncFlags(record, kSyncDiffWanted);
  return true;
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_WRITTEN_FILE_H_
