// The diff-file lists: asking the server (VeskCmdGetDiffFiles) which diff
// files make up the current version of one or more master files, and making
// a diff inode in the Diff folder for each diff file of the answer.
//
// Both run on their caller's thread and wait for the answer.
#ifndef VESK_CLIENT_SYNC_DIFF_LISTS_H_
#define VESK_CLIENT_SYNC_DIFF_LISTS_H_

#include <cstdint>
#include <vector>

#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// Lists the diff files of one master: server file id `file_id`, GUID
// `guid`, the version held here, `type` (1 full copies, 2 deltas) and its
// inode number. The answer must be this file's list (by server file id, or
// by inode number when it names none) and the inode must still carry `guid`;
// each diff file becomes a diff inode in the master's chain (a full copy
// also its diff link) and is queued for download. kVeskOk, the send's
// failure, or kVeskError for a refusal, another file's list or an inode
// replaced meanwhile (the caller asks again).
[[nodiscard]] ResultCode GetFileDiffs(int32_t drive, int64_t file_id, const Guid& guid,
                                      uint32_t version, int32_t type, uint32_t master_inode);

// One master of GetDiffFilesForList.
struct DiffListMaster {
  int64_t file_id = 0;
  Guid guid{};
  uint32_t version = 0;
  uint32_t inode = 0;
};

// The same for several masters in one request; nothing is queued for
// download and the shell is not told.
void GetDiffFilesForList(int32_t drive, const std::vector<DiffListMaster>& masters, int32_t type);

// GetFileDiffs for several masters of one `type` in one request: one result
// per master, in order. A failed send or a refusal is every master's
// result; a master the answer does not list gets kVeskOk, as one asked for
// alone would, unless the answer holds a list that names no master asked
// for: then it gets kVeskError, to be asked for again.
std::vector<ResultCode> GetFileDiffsOfMany(int32_t drive,
                                           const std::vector<DiffListMaster>& masters,
                                           int32_t type);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DIFF_LISTS_H_
