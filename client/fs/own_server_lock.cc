/*
 * Gives back one hold this client has on a node's server lock. The lock count is decremented
 * without ever going below zero. Only when the last hold goes, and the caller asks for it, is the
 * server unlock requested, and a failure there is only logged.
 */
#include "client/fs/own_server_lock.h"

#include <cstdint>

#include "client/fs/fs_hooks.h"
#include "platform/debug_log.h"

namespace vesk::client {

void ReleaseOwnServerLock(const FsdCall& call, const core::InodeRecord* record, Mcb* node,
                          bool release_when_unused) {
  const int64_t client_id = ThisClientId();
  if (client_id == 0 || node->lock_owner.load() != static_cast<uint64_t>(client_id)) return;
  int32_t count = node->lock_count.load();
  do {
    if (count <= 0) {
      count = 0;
      break;
    }
  } while (!node->lock_count.compare_exchange_weak(count, count - 1));
  if (count > 1 || !release_when_unused) return;
  if (UnlockFileOnServer(call.hooks, call.drive, record) != kVeskOk) {
    platform::DebugOutput("fsd", "server lock of inode %u not given back",
                          static_cast<uint32_t>(record->inode_number));
  }
}

}  // namespace vesk::client
