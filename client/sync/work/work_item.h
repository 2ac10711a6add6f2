// WorkItem: one unit of delayed work, run by the delayed work queue's worker.
//
// An item is a zero-filled heap block whose first member is the WorkItem
// header; each kind appends its own fields after it:
//
//   struct RemoteDeleteItem {
//     WorkItem item;  // first
//     int64_t file_id;
//   };
//   RemoteDeleteItem* r = AllocWorkItemOf<RemoteDeleteItem>();
//
// Ownership: the builder owns the item until PostWorkItem accepts it; the
// queue owns it while it waits; the handler owns it from the moment it is
// called and must either release it or queue it again.
#ifndef VESK_CLIENT_SYNC_WORK_ITEM_H_
#define VESK_CLIENT_SYNC_WORK_ITEM_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "client/sync/work/intrusive_list.h"

namespace vesk::client {

struct WorkItem;

// Runs the item; receives ownership of it.
using WorkItemHandler = void (*)(WorkItem* item);
// Frees the item and everything it owns (name and data buffers).
using WorkItemRelease = void (*)(WorkItem* item);

// The kinds of work the client builds. The number is informational: the
// worker runs the handler, never dispatches on the kind.
enum WorkItemKind : int32_t {
  kWorkRemoteDelete = 1,
  kWorkRemoteUpdateDiff = 5,
  kWorkLocalCreate = 6,
  kWorkRemoteRename = 7,
  kWorkRemoteFileLock = 10,
  kWorkRemoteSetFlags = 11,
  kWorkSetAccess = 14,
  kWorkShareCheck = 16,
  kWorkRemoteSetVersion = 20,
  kWorkCreateHistoryFile = 25,
  kWorkUpdateDiff = 26,
  kWorkPeerQueryFile = 27,
  kWorkPeerGetData = 28,
  kWorkPeerPostData = 29,
  kWorkDeleteDecision = 30,
};

struct WorkItem {
  ListEntry links;  // must stay first: the queue links items through it
  int32_t kind;
  WorkItemHandler handler;
  // Null when the item is one block with nothing else to free.
  WorkItemRelease release;
  // Tick count (32-bit) when the item was queued; set by the builder or by
  // the handler that queues it again, never by the queue.
  uint32_t enqueue_tick;
  // The item may run once the tick count is this many ms past enqueue_tick.
  uint32_t delay_ms;
  int32_t drive_index;  // 0 to 25
  int32_t container;    // 0 main, 1 second (diff) container
};
static_assert(offsetof(WorkItem, links) == 0);

// A zero-filled block of `size` bytes (at least sizeof(WorkItem)), or null
// when memory is exhausted.
WorkItem* AllocWorkItemBlock(size_t size);

// Frees a block from AllocWorkItemBlock and nothing else; release functions
// call it last, after freeing what the item owns.
void FreeWorkItemBlock(WorkItem* item);

// Frees the item through its release function, or as one block when it has
// none. A null item is ignored.
void ReleaseWorkItem(WorkItem* item);

// A zero-filled item of kind record T, whose first member `item` is the
// WorkItem header. T must be plain data (no constructor or destructor to run),
// because items are freed as raw blocks.
template <typename T>
T* AllocWorkItemOf() {
  static_assert(std::is_standard_layout_v<T> && std::is_trivial_v<T>,
                "work items are plain blocks");
  static_assert(offsetof(T, item) == 0, "the WorkItem header must come first");
  return reinterpret_cast<T*>(AllocWorkItemBlock(sizeof(T)));
}

// The kind record that holds `item` (the inverse of &record->item).
template <typename T>
T* WorkItemAs(WorkItem* item) {
  static_assert(offsetof(T, item) == 0, "the WorkItem header must come first");
  return reinterpret_cast<T*>(item);
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_WORK_ITEM_H_
