/*
 * Provides the table of side effects a tree merge triggers: a real table that hands each entry to
 * the channel, volume and diff calls, and a quiet table of do-nothing lambdas. An atomic pointer
 * picks which table GetMergeEffects returns, so a test can swap tables with SetMergeEffects while
 * merges read them.
 */
#include "client/sync/tree/merge_effects.h"

#include <atomic>

#include "client/channel/node_reports.h"
#include "client/sync/diff/diff_queue.h"
#include "client/sync/remote/remote_namespace.h"
#include "client/sync/remote/remote_settings.h"
#include "client/volume/drive_index.h"

namespace vesk::client {
namespace {

// Fits PostRemoteDelete into the table's four-argument slot by always passing the main container.
void RemoteDelete(int32_t group_id, const Guid& group_guid, int64_t file_id, const Guid& guid) {
  PostRemoteDelete(group_id, group_guid, kMainContainer, file_id, guid);
}

// Passes an empty name and discards the result, because the slot returns nothing.
void NotifyShell(int32_t drive, uint32_t event, Mcb* node) {
  (void)NotifyShellChange(drive, event, node, u"");
}

const MergeEffects kRealEffects = {
    RemoteDelete,        PostRemoteRename, PostRemoteSetVersion, NotifyShell,
    GetDiffFilesForList, RequestVolumeAcl, RescanDiffFolder,
};

const MergeEffects kQuietEffects = {
    [](int32_t, const Guid&, int64_t, const Guid&) {},
    [](int32_t, const Guid&, int64_t, const Guid&, std::u16string_view, int64_t, const Guid&) {},
    [](int32_t, const Guid&, int64_t, const Guid&, int32_t, int64_t) {},
    [](int32_t, uint32_t, Mcb*) {},
    [](int32_t, const std::vector<DiffListMaster>&, int32_t) {},
    [](int32_t, std::string_view) -> ResultCode { return kVeskOk; },
    [](int32_t) {},
};

// Starts on the real table, so merges cause real effects until something else is installed.
std::atomic<const MergeEffects*> g_effects{&kRealEffects};

}  // namespace

const MergeEffects& GetMergeEffects() { return *g_effects.load(); }

const MergeEffects& QuietMergeEffects() { return kQuietEffects; }

void SetMergeEffects(const MergeEffects* effects) {
  // Only the pointer is stored, so an installed table must outlive its use; a null pointer falls
  // back to the real table.
  g_effects.store(effects != nullptr ? effects : &kRealEffects);
}

}  // namespace vesk::client
