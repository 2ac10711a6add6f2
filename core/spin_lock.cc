/*
 * Takes and frees a lock held in a caller's 32-bit word by atomic exchange, sleeping through the
 * platform clock between failed tries when asked to wait. After each successful acquisition, the
 * owner's name and line go into one process-wide record, whose own mutex lets LastSpinLockOwner
 * read it whole.
 */
#include "core/spin_lock.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/debug_log.h"

namespace vesk::core {
namespace {

// A wait this long is reported once, for diagnostics; it goes on waiting.
constexpr uint32_t kLongWaitMs = 2000;

struct OwnerRecord {
  std::mutex mutex;  // keeps the record whole for readers
  char name[kSpinOwnerNameMax + 1] = {};
  uint32_t line = 0;
};

OwnerRecord& Owner() {
  static OwnerRecord* record = new OwnerRecord();  // used until process exit
  return *record;
}

void RecordOwner(const char* owner, uint32_t line) {
  OwnerRecord& record = Owner();
  std::lock_guard<std::mutex> lock(record.mutex);
  size_t length = owner == nullptr ? 0 : strnlen(owner, kSpinOwnerNameMax);
  std::memcpy(record.name, owner == nullptr ? "" : owner, length);
  record.name[length] = '\0';
  record.line = line;
}

// Rejects null words and words off a 4-byte boundary, which std::atomic_ref needs.
bool Usable(const uint32_t* word) {
  return word != nullptr && reinterpret_cast<uintptr_t>(word) % alignof(uint32_t) == 0;
}

}  // namespace

int AcquireSpinLock(uint32_t* word, bool wait, const char* owner, uint32_t line) {
  if (!Usable(word)) return 0;
  std::atomic_ref<uint32_t> lock(*word);
  uint32_t waited_ms = 0;
  // Exchange stores 1 and answers the old value, so 0 means this call took a free word.
  while (lock.exchange(1, std::memory_order_seq_cst) != 0) {
    if (!wait) return 0;
    platform::GetClock().SleepMs(kSpinWaitMs);
    waited_ms += kSpinWaitMs;
    // With 20 ms polls this equality holds only after the 100th sleep, so one wait reports once.
    if (waited_ms == kLongWaitMs) {
      platform::DebugOutput("core", "spin lock wait beyond %u ms by %s line %u", kLongWaitMs,
                            owner == nullptr ? "?" : owner, line);
    }
  }
  // Recorded only after the word is held, so a refused try leaves the previous owner in place.
  RecordOwner(owner, line);
  return 1;
}

uint32_t ReleaseSpinLock(uint32_t* word) {
  if (!Usable(word)) return 0;
  return std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_seq_cst);
}

SpinLockOwner LastSpinLockOwner() {
  OwnerRecord& record = Owner();
  std::lock_guard<std::mutex> lock(record.mutex);
  return SpinLockOwner{record.name, record.line};
}

}  // namespace vesk::core
