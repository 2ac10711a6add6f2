// Named spin locks on caller-owned 32-bit words (0 free, 1 held). Any thread
// may release a word; the locks are not recursive. Each successful
// acquisition records its owner's name and source line for diagnostics.
#ifndef VESK_CORE_SPIN_LOCK_H_
#define VESK_CORE_SPIN_LOCK_H_

#include <cstdint>
#include <string>

namespace vesk::core {

// Poll interval of a waiting acquisition.
inline constexpr uint32_t kSpinWaitMs = 20;
// Longest owner name kept; longer names are cut.
inline constexpr size_t kSpinOwnerNameMax = 39;

// 1 when the caller now holds `word`; 0 when it was held and `wait` is 0, or
// when `word` is null or misaligned. Waiting polls every kSpinWaitMs through
// the injectable clock, without limit.
int AcquireSpinLock(uint32_t* word, bool wait, const char* owner, uint32_t line);
// Frees `word` and answers its previous value (0 for a null word).
uint32_t ReleaseSpinLock(uint32_t* word);

struct SpinLockOwner {
  std::string name;
  uint32_t line = 0;
};
// The most recent successful acquisition.
SpinLockOwner LastSpinLockOwner();

}  // namespace vesk::core

#endif  // VESK_CORE_SPIN_LOCK_H_
