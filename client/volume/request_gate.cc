#include "client/volume/request_gate.h"

namespace vesk::client {

void RequestGate::Open() { state_.fetch_or(kOpenBit, std::memory_order_acq_rel); }

bool RequestGate::Enter() {
  uint32_t state = state_.load(std::memory_order_relaxed);
  do {
    if ((state & kOpenBit) == 0) return false;
  } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

void RequestGate::Leave() {
  uint32_t state = state_.load(std::memory_order_relaxed);
  do {
    if ((state & kCountMask) == 0) return;  // a pass given back twice
  } while (!state_.compare_exchange_weak(state, state - 1, std::memory_order_release,
                                         std::memory_order_relaxed));
  // The last pass out of a closed gate: a drain may be waiting for it.
  if (state - 1 == 0) state_.notify_all();
}

void RequestGate::CloseAndDrain() {
  uint32_t state = state_.fetch_and(kCountMask, std::memory_order_acq_rel) & kCountMask;
  // Leave wakes the waiters once the word reaches 0; a wait that starts
  // after any change sees a word other than `state` and returns at once.
  while ((state & kCountMask) != 0) {
    state_.wait(state, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
}

bool RequestGate::is_open() const {
  return (state_.load(std::memory_order_acquire) & kOpenBit) != 0;
}

uint32_t RequestGate::in_flight() const {
  return state_.load(std::memory_order_acquire) & kCountMask;
}

}  // namespace vesk::client
