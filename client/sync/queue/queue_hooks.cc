/*
 * Keeps the hook table behind a mutex-guarded shared pointer, so a reader keeps its table while
 * SetQueueHooks swaps in another.
 */
#include "client/sync/queue/queue_hooks.h"

#include <mutex>
#include <utility>

namespace vesk::client {
namespace {

std::mutex g_hooks_lock;

std::shared_ptr<const QueueHooks>& HooksSlot() {
  // Never destroyed, so it outlives static destruction; it starts as an empty table, so
  // GetQueueHooks never returns null.
  static auto* hooks = new std::shared_ptr<const QueueHooks>(std::make_shared<QueueHooks>());
  return *hooks;
}

}  // namespace

void SetQueueHooks(QueueHooks hooks) {
  auto table = std::make_shared<const QueueHooks>(std::move(hooks));
  std::lock_guard<std::mutex> guard(g_hooks_lock);
  HooksSlot() = std::move(table);
}

std::shared_ptr<const QueueHooks> GetQueueHooks() {
  std::lock_guard<std::mutex> guard(g_hooks_lock);
  return HooksSlot();
}

void RequestTreeRefresh(int32_t drive, uint32_t group_id) {
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  if (hooks->request_tree_refresh) hooks->request_tree_refresh(drive, group_id);
}

}  // namespace vesk::client
