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
//
// The open bit and the count share one atomic word, so that a pass costs
// one compare-and-swap to take and one to give back: every driver request
// takes one, and a process-wide mutex there made all of a volume's FUSE
// workers queue behind each other. Only a drain waits, on the word itself,
// and only the last pass given back to a closed gate wakes it.
#ifndef VESK_CLIENT_VOLUME_REQUEST_GATE_H_
#define VESK_CLIENT_VOLUME_REQUEST_GATE_H_

#include <atomic>
#include <cstdint>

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
  static constexpr uint32_t kOpenBit = 0x80000000u;
  static constexpr uint32_t kCountMask = ~kOpenBit;

  // kOpenBit while requests are admitted; below it, the passes in flight.
  std::atomic<uint32_t> state_{0};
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
