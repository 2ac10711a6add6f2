// The hook table's calls into the sync engine (the command queue, the diff
// chain and the renewed identity) as the program wires them
// (client/app/fs_hooks_wiring.cc), for the tests, fuzz targets and
// benchmarks of client/fs, which see the queued commands in the volume's
// store.
#ifndef VESK_CLIENT_FS_SYNC_CALLS_TEST_SUPPORT_H_
#define VESK_CLIENT_FS_SYNC_CALLS_TEST_SUPPORT_H_

#include <cstdint>
#include <string_view>

#include "client/fs/fs_hooks.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/cmd_builders.h"

namespace vesk::client::testing {

inline void PlugRealSyncCalls(FsHooks* hooks) {
  hooks->queue_create_file = [](int32_t drive, const core::InodeRecord* file,
                                std::u16string_view name) {
    return QueueCreateFileCmd(drive, file, name.data(), static_cast<uint32_t>(name.size()));
  };
  hooks->queue_delete_file = [](int32_t drive, int32_t container, const core::InodeRecord* file) {
    return QueueDeleteFileCmd(drive, container, file);
  };
  hooks->queue_rename_file = [](int32_t drive, int32_t container, const core::InodeRecord* file,
                                std::u16string_view new_name) {
    return QueueRenameFileCmd(drive, container, file, new_name.data(),
                              static_cast<uint32_t>(new_name.size()));
  };
  hooks->server_holds_version = [](int32_t drive, const core::InodeRecord& master,
                                   uint32_t version) {
    return ServerHoldsVersion(drive, master, version);
  };
  hooks->queue_delete_file_by_id = [](int32_t drive, int64_t file_id, const Guid& guid) {
    return QueueDeleteFileByIdCmd(drive, file_id, guid);
  };
  hooks->drop_waiting_renames = [](int32_t drive, const Guid& guid, bool* had_any) {
    return DropWaitingRenames(drive, guid, had_any);
  };
  hooks->renew_identity = [](int32_t drive, uint32_t inode, const uint8_t(&guid)[16]) {
    return RenewIdentity(drive, inode, guid);
  };
}

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_FS_SYNC_CALLS_TEST_SUPPORT_H_
