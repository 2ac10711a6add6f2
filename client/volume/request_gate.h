// RequestGate: counts the requests working on one volume and refuses new
// ones while the volume is not ready, so that an unmount can wait for the
// requests in flight before it tears the volume down.
//
// Every thread that touches a volume's trees or containers holds a pass for
// as long as it does: driver requests, work items, the queue threads, the
// tree refresh, the shrink. The unmount frees trees and closes containers
// only after CloseAndDrain, and relies on this.
//
// Invariant: in_flight counts the passes given out and not yet given back;
// while the gate is closed no pass is given out, so after CloseAndDrain
// returns nothing works on the volume until the gate is opened again.
#ifndef VESK_CLIENT_VOLUME_REQUEST_GATE_H_
#define VESK_CLIENT_VOLUME_REQUEST_GATE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/thread_annotations.h"

namespace vesk::client {

class RequestGate {
 public:
  RequestGate() = default;
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // The volume is ready: requests are admitted from now on.
  void Open();
  // Admits one request; false while the gate is closed.
  bool Enter();
  // Gives back a pass that Enter gave.
  void Leave();
  // Closes the gate to new requests and waits, without a time limit, until
  // every admitted request has left. A request holding a pass must never call
  // it for its own volume: it would wait for itself.
  void CloseAndDrain();

  bool is_open() const;
  uint32_t in_flight() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any drained_;
  bool open_ GUARDED_BY(mu_) = false;
  uint32_t in_flight_ GUARDED_BY(mu_) = 0;
};

// A pass held for the life of one request.
class GatePass {
 public:
  explicit GatePass(RequestGate& gate) : gate_(gate), admitted_(gate.Enter()) {}
  ~GatePass() {
    if (admitted_) gate_.Leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

  bool admitted() const { return admitted_; }

 private:
  RequestGate& gate_;
  bool admitted_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_REQUEST_GATE_H_
