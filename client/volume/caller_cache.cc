/*
 * Keeps, per slot chosen by the thread id modulo kSlots, an open /proc entry with its thread id
 * and group, so that a repeated thread is named without reopening its entry. Each slot has its own
 * lock.
 */
#include "client/volume/caller_cache.h"

#include <sys/types.h>
#include <unistd.h>

#include "platform/process.h"
#include "util/result_code.h"

namespace vesk::client {

CallerCache::~CallerCache() {
  for (Slot& slot : slots_) Empty(slot);
}

void CallerCache::Empty(Slot& slot) {
  if (slot.entry >= 0) ::close(slot.entry);
  slot.entry = -1;
  slot.tid = 0;
  slot.group = 0;
}

void CallerCache::Identify(uint32_t tid, uint32_t* group, std::string* name) {
  *group = 0;
  name->clear();
  Slot& slot = slots_[tid % kSlots];
  std::lock_guard<std::mutex> guard(slot.lock);
  if (slot.entry >= 0 && slot.tid == tid) {
    const ResultCode rc = platform::ExecutableBaseNameAt(slot.entry, name);
    // An item-not-existed answer means the thread has ended; any other failure still returns the
    // cached group, with an empty name.
    if (rc != kVeskItemNotExisted) {
      if (rc != kVeskOk) name->clear();
      *group = slot.group;
      return;
    }
    name->clear();  // the thread has ended: its number may be another's now
  }
  Empty(slot);
  int entry = -1;
  if (platform::OpenProcEntry(static_cast<pid_t>(tid), &entry) != kVeskOk) return;
  if (platform::ExecutableBaseNameAt(entry, name) != kVeskOk) name->clear();
  pid_t read_group = 0;
  if (platform::ThreadGroupIdAt(entry, &read_group) != kVeskOk) {
    ::close(entry);
    return;
  }
  *group = static_cast<uint32_t>(read_group);
  // Only an entry whose group was read is kept; when that read fails, the entry is closed and the
  // slot stays empty.
  slot.tid = tid;
  slot.entry = entry;
  slot.group = *group;
}

}  // namespace vesk::client
