// What a merge of a received tree starts outside the trees: work items for
// the work-queue worker (a delete, a rename, a newer version), shell
// notices, diff-file requests and access-list requests. One replaceable
// table, so that tests see what a merge asked for without a channel.
#ifndef VESK_CLIENT_SYNC_MERGE_EFFECTS_H_
#define VESK_CLIENT_SYNC_MERGE_EFFECTS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/sync/diff/diff_lists.h"
#include "client/volume/mcb.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct MergeEffects {
  // Kind 1: the item is gone on the server; deleted through the drive later.
  void (*remote_delete)(int32_t group_id, const Guid& group_guid, int64_t file_id,
                        const Guid& file_guid);
  // Kind 7: the server names the item otherwise.
  void (*remote_rename)(int32_t group_id, const Guid& group_guid, int64_t file_id,
                        const Guid& file_guid, std::u16string_view name, int64_t parent_id,
                        const Guid& parent_guid);
  // Kind 20: the server has a newer version; its content is asked for.
  void (*remote_set_version)(int32_t group_id, const Guid& group_guid, int64_t file_id,
                             const Guid& file_guid, int32_t version, int64_t size);
  // The shell hears of an item (the caller holds the node, no tree lock).
  void (*notify_shell)(int32_t drive, uint32_t event, Mcb* node);
  void (*diff_files_for_list)(int32_t drive, const std::vector<DiffListMaster>& masters,
                              int32_t type);
  ResultCode (*request_acl)(int32_t group_id, std::string_view group_uuid);
  void (*rescan_diff_folder)(int32_t drive);
};

// The table in force: the real effects unless a test installed its own.
const MergeEffects& GetMergeEffects();
// Installs `effects` (kept by the caller); none restores the real ones.
void SetMergeEffects(const MergeEffects* effects);
// A table whose every effect does nothing (request_acl answers kVeskOk): for
// merges whose effects nobody should see, as in tests and benchmarks.
const MergeEffects& QuietMergeEffects();

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_MERGE_EFFECTS_H_
