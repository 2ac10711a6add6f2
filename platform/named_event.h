// A named event shared between processes: auto-reset (a wait that sees it set
// resets it, so one Set releases one waiter) or manual-reset (set until Reset,
// and a Set releases every thread waiting at that moment). Setting an event
// that is already set changes nothing: an auto-reset event keeps one wake-up,
// not two.
#ifndef VESK_PLATFORM_NAMED_EVENT_H_
#define VESK_PLATFORM_NAMED_EVENT_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/shared_object.h"
#include "platform/wait.h"
#include "util/result_code.h"

namespace vesk::platform {

enum class EventReset { kAuto, kManual };

// The shared block of an event (named_event.cc).
struct EventBlock;

class NamedEvent : public Waitable {
 public:
  // Creates the event `name`, or opens the live one (whose kind and state
  // then stay as they are). *existed (may be null) tells which.
  [[nodiscard]] static ResultCode Create(std::string_view name, EventReset reset,
                                         bool initially_set, NamedEvent* out,
                                         bool* existed = nullptr);
  // Opens the live event `name`; kVeskItemNotExisted when there is none.
  [[nodiscard]] static ResultCode Open(std::string_view name, NamedEvent* out);

  NamedEvent() = default;
  NamedEvent(NamedEvent&&) = default;
  NamedEvent& operator=(NamedEvent&&) = default;

  bool is_open() const { return file_.is_open(); }
  bool manual_reset() const;
  // False only when the handle is not open.
  bool Set();
  bool Reset();
  WaitResult Wait(uint32_t timeout_ms) override;
  void Close() { file_.Close(); }
  // How many waits, in every process, are now counted as sleeping on the
  // event. A wait is counted only once it has noted the event's state, so
  // a Set after the count includes it is never missed. For tests that must
  // know a waiter has begun; 0 when the handle is not open.
  uint32_t Sleepers() const;

 protected:
  uint32_t BeginWait() override;
  WaitResult TryTake(uint32_t begin) override;
  std::atomic<uint32_t>* WakeWord() override;
  void CountSleeper(int delta) override;

 private:
  EventBlock* block() const;
  [[nodiscard]] static ResultCode Check(NamedEvent* event);

  SharedObjectFile file_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NAMED_EVENT_H_
