// Version copies: on the user's request (the GUI program's command 211) an
// older version of a file is rebuilt from its diff chain and made a new file
// next to it, named after the file with the version and the time added
// ("report-V3-0305-14.07.09.045.docx"). The copy then goes to the server
// like any new file: its create and its full diff are queued.
#ifndef VESK_CLIENT_SYNC_VERSION_COPY_H_
#define VESK_CLIENT_SYNC_VERSION_COPY_H_

#include <cstdint>
#include <string_view>

#include "client/sync/work/work_item.h"
#include "util/result_code.h"

namespace vesk::client {

struct CreateHistoryFileItem {
  WorkItem item;
  uint32_t group_id;
  uint8_t file_guid[16];
  int64_t file_id;
  uint32_t master_inode;
  uint32_t version;
};

// Queues the kind-25 item for the drive of `group_id`; `file_uuid` in the
// dashed form. Nothing for an unknown group or a malformed GUID.
void OnCmdCreateHistoryFile(int32_t group_id, std::string_view file_uuid, uint32_t master_inode,
                            int64_t file_id, uint32_t version);

// The kind-25 handler (owns the item).
void CreateHistoryFileFunc(WorkItem* item);

// Makes the copy of `version` of master `master_inode`. Nothing is made
// (and kVeskOk answered) unless the version is older than the file's and
// the chain holds it, complete from the last full copy up to it.
[[nodiscard]] ResultCode MakeVersionCopy(int32_t drive, uint32_t master_inode, uint32_t version);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_VERSION_COPY_H_
