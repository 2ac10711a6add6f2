// The hook table's calls into the sync engine (the command queue and the
// diff chain) as the program wires them (client/app/fs_hooks_wiring.cc), for
// the tests, fuzz targets and benchmarks of client/fs, which see the queued
// commands in the volume's store.
#ifndef VESK_CLIENT_FS_SYNC_CALLS_TEST_SUPPORT_H_
#define VESK_CLIENT_FS_SYNC_CALLS_TEST_SUPPORT_H_

#include <cstdint>
#include <string_view>

#include "client/fs/fs_hooks.h"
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
}

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_FS_SYNC_CALLS_TEST_SUPPORT_H_
