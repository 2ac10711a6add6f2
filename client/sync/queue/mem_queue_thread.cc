/*
 * Drains a volume's in-memory command queue. MemQueueThread waits on the semaphore and runs
 * MemQueueDrain, which takes due entries off the front under mem_queue_lock and sends each one
 * with the lock released. ApplyAnswer hands each answer to its hook owner, and the entry is then
 * freed. A not-due entry ends the pass after moving to the back, and a failed send ends it after
 * going back to the front; either way the semaphore is released so another pass follows.
 */
#include "client/sync/queue/mem_queue_thread.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "client/common/guid_text.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/queue_thread_support.h"
#include "client/volume/drive_context.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "MemQueue";

// Frees an entry with its command when it goes out of scope, unless
// released.
struct EntryOwner {
  MemQueueEntry* entry;
  ~EntryOwner() { FreeMemQueueEntry(entry); }
  // Gives up ownership so the entry can be linked back into the queue instead of being freed.
  MemQueueEntry* Release() {
    MemQueueEntry* taken = entry;
    entry = nullptr;
    return taken;
  }
};

// Used after a failed send, so the entry stays ahead of everything queued while it was out.
void LinkFront(CmdQueueState* queue, MemQueueEntry* entry) {
  MutexLock guard(queue->mem_queue_lock);
  ListInsertHead(&queue->mem_queue, &entry->links);
}

// Hands an answered entry's reply to its owner.
void ApplyAnswer(const MemQueueEntry& entry, const std::string& reply_bytes) {
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  switch (entry.cmd_code) {
    case CMD_FileLock: {
      VeskCmdFileLock command;
      VeskRetFileLock reply;
      if (ParseMessage(entry.cmd, entry.cmd_len, &command) != kVeskOk ||
          ParseMessage(reply_bytes.data(), reply_bytes.size(), &reply) != kVeskOk) {
        return;
      }
      // A nonzero lock field is a take, answered with the reply's locker id and the request's file
      // id. A zero field is a release, cleared by the entry's own drive, inode and file id.
      if (command.lock() != 0) {
        if (hooks->signal_lock_reply) {
          hooks->signal_lock_reply(reply.lockerid(), command.cmdhead().fileid());
        }
      } else if (hooks->clear_server_lock) {
        hooks->clear_server_lock(entry.drive_index, entry.inode_no, entry.file_id);
      }
      return;
    }
    case CMD_GetAcl: {
      VeskCmdGetAcl command;
      VeskRetGetAcl reply;
      if (ParseMessage(entry.cmd, entry.cmd_len, &command) != kVeskOk ||
          ParseMessage(reply_bytes.data(), reply_bytes.size(), &reply) != kVeskOk ||
          !hooks->post_set_access) {
        return;
      }
      // The list is the asking volume's: its group comes from our request,
      // since a reply's head need not repeat it.
      const VeskCmdHead& head = command.cmdhead();
      // A group GUID that does not convert is passed on as an empty string.
      const std::string group_uuid = UuidStr32To36(head.groupuuid()).value_or("");
      for (const VeskAce& ace : reply.veskaces()) {
        hooks->post_set_access(head.groupid(), group_uuid, ace.fileid(), ace.access());
      }
      return;
    }
    default:
      return;  // file security and history: the GUI program shows the answer itself
  }
}

// Sends one entry. False when it has to be tried again.
bool SendEntry(const MemQueueEntry& entry) {
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  std::string reply;
  // Any of these counts as undelivered: no sender installed, a failed send, or a reply that is not
  // an answer (a network error or unreadable bytes).
  if (!hooks->send || hooks->send(entry.cmd, entry.cmd_len, &reply) != kVeskOk) return false;
  int32_t status = 0;
  if (ReadQueueReply(reply, entry.cmd_code, &status) != QueueReply::kAnswer) return false;
  ApplyAnswer(entry, reply);
  return true;
}

bool IsLockRelease(const MemQueueEntry& entry) {
  return entry.cmd_code == CMD_FileLock && entry.lock == 0;
}

void Drain(CmdQueueState* queue) {
  const uint32_t now = platform::GetClock().TickCount();
  for (;;) {
    MemQueueEntry* next = nullptr;
    {
      MutexLock guard(queue->mem_queue_lock);
      ListEntry* links = ListRemoveHead(&queue->mem_queue);
      if (links == &queue->mem_queue) return;
      next = reinterpret_cast<MemQueueEntry*>(links);
      // Example: enqueued at 0xFFFFFF00 and now 0x00000100 gives a difference of 0x200 (512 ms),
      // which stays correct across the counter's wrap.
      if (now - next->enqueue_tick < next->delay_ms) {  // unsigned: wrap-safe
        // The entry moves to the back and the pass ends, so on the next pass the entries behind it
        // are tried first.
        ListInsertTail(&queue->mem_queue, &next->links);
        next = nullptr;
      }
    }
    if (next == nullptr) {
      // Re-arms the semaphore so MemQueueThread runs another pass after the sleep instead of
      // waiting for a new entry.
      queue->mem_queue_semaphore.Release();
      SleepUnlessStopped(*queue, kMemQueueNotDueSleepMs);
      return;
    }
    // From here the entry is freed on every way out of this iteration, including the continue
    // below and an exception.
    EntryOwner owner{next};
    if (IsLockRelease(*next)) {
      std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
      if (hooks->can_release_server_lock &&
          !hooks->can_release_server_lock(next->drive_index, next->file_id, next->inode_no)) {
        continue;  // reopened meanwhile: the lock is still wanted
      }
    }
    if (!SendEntry(*next)) {
      LinkFront(queue, owner.Release());
      queue->mem_queue_semaphore.Release();
      SleepUnlessStopped(*queue, kQueueRetryMs);
      return;
    }
  }
}

}  // namespace

void MemQueueDrain(DriveContext* context) {
  CmdQueueState* queue = context->cmd_queue;
  if (queue == nullptr) return;
  // Catching here keeps MemQueueThread alive; an entry that was in flight when the exception left
  // is freed by its EntryOwner.
  try {
    Drain(queue);
  } catch (const std::exception& e) {
    DebugOutput(kTag, "drive %d: the pass ended early: %s", context->fs_params.drive_slot,
                e.what());
  } catch (...) {
    DebugOutput(kTag, "drive %d: the pass ended early", context->fs_params.drive_slot);
  }
}

void MemQueueThread(DriveContext* context) {
  CmdQueueState* queue = context->cmd_queue;
  for (;;) {
    queue->mem_queue_semaphore.Acquire();
    // This check comes after each wake-up, so the semaphore must be released once more for the
    // thread to return.
    if (QueueStopping(*queue)) return;
    MemQueueDrain(context);
  }
}

}  // namespace vesk::client
