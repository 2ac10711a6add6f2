/*
 * Allocates work items as zero-filled blocks with their list links already initialised, and frees
 * each one through its own release function or else as one raw block.
 */
#include "client/sync/work/work_item.h"

#include <cstdlib>

namespace vesk::client {

WorkItem* AllocWorkItemBlock(size_t size) {
  if (size < sizeof(WorkItem)) size = sizeof(WorkItem);
  auto* item = static_cast<WorkItem*>(std::calloc(1, size));
  if (item != nullptr) ListInit(&item->links);
  return item;
}

void FreeWorkItemBlock(WorkItem* item) { std::free(item); }

void ReleaseWorkItem(WorkItem* item) {
  if (item == nullptr) return;
  if (item->release != nullptr) {
    item->release(item);
  } else {
    FreeWorkItemBlock(item);
  }
}

}  // namespace vesk::client
