#include "client/volume/request_gate.h"

namespace vesk::client {

void RequestGate::Open() {
  std::lock_guard<std::mutex> guard(mu_);
  open_ = true;
}

bool RequestGate::Enter() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!open_) return false;
  ++in_flight_;
  return true;
}

void RequestGate::Leave() {
  std::lock_guard<std::mutex> guard(mu_);
  if (in_flight_ == 0) return;  // a pass given back twice
  if (--in_flight_ == 0) drained_.notify_all();
}

void RequestGate::CloseAndDrain() {
  std::unique_lock<std::mutex> lock(mu_);
  open_ = false;
  drained_.wait(lock, [this] { return in_flight_ == 0; });
}

bool RequestGate::is_open() const {
  std::lock_guard<std::mutex> guard(mu_);
  return open_;
}

uint32_t RequestGate::in_flight() const {
  std::lock_guard<std::mutex> guard(mu_);
  return in_flight_;
}

}  // namespace vesk::client
