/*
 * Admission counting under one mutex: Enter takes a pass only while open, Leave returns it and
 * wakes waiters at zero, and CloseAndDrain shuts the gate, then waits.
 */
#include "client/volume/request_gate.h"

namespace vesk::client {

void RequestGate::Open() {
  MutexLock guard(mu_);
  open_ = true;
}

bool RequestGate::Enter() {
  MutexLock guard(mu_);
  if (!open_) return false;
  ++in_flight_;
  return true;
}

void RequestGate::Leave() {
  MutexLock guard(mu_);
  if (in_flight_ == 0) return;  // a pass given back twice
  if (--in_flight_ == 0) drained_.notify_all();
}

// The loop re-tests the count after each wake, so spurious wakeups are harmless.
void RequestGate::CloseAndDrain() {
  MutexLock lock(mu_);
  open_ = false;
  while (in_flight_ != 0) drained_.wait(lock);
}

bool RequestGate::is_open() const {
  MutexLock guard(mu_);
  return open_;
}

uint32_t RequestGate::in_flight() const {
  MutexLock guard(mu_);
  return in_flight_;
}

}  // namespace vesk::client
