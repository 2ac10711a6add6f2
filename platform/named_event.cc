#include "platform/named_event.h"

#include <climits>
#include <cstddef>
#include <new>

#include "platform/debug_log.h"
#include "platform/futex.h"

namespace vesk::platform {

// The shared block of an event, the whole of its file.
struct EventBlock {
  uint32_t magic;         // kMagic once the block is made
  uint32_t layout;        // kLayout: the version of this layout
  uint32_t manual_reset;  // 0 auto-reset, 1 manual-reset; never changes
  uint32_t reserved0;
  // Bit 0: set. Bits 1-31: how many times the event went from reset to set
  // (wrapping). The futex word every waiter sleeps on.
  std::atomic<uint32_t> state;
  // Threads sleeping on `state`, so that Set skips the wake-up call when there
  // are none. A sleeper killed in its sleep leaves it one too high, which only
  // costs a spare wake-up call.
  std::atomic<uint32_t> sleepers;
  uint32_t reserved1[2];
};
static_assert(sizeof(EventBlock) == 32);
static_assert(offsetof(EventBlock, manual_reset) == 8);
static_assert(offsetof(EventBlock, state) == 16);
static_assert(offsetof(EventBlock, sleepers) == 20);

namespace {
constexpr uint32_t kMagic = 0x54564556;  // "VEVT"
constexpr uint32_t kLayout = 1;
constexpr uint32_t kSetBit = 1;
}  // namespace

EventBlock* NamedEvent::block() const {
  return std::launder(static_cast<EventBlock*>(file_.data()));
}

ResultCode NamedEvent::Check(NamedEvent* event) {
  const EventBlock* b = event->block();
  if (b->magic != kMagic || b->layout != kLayout || b->manual_reset > 1) {
    DebugOutput("ipc", "refusing a damaged event block");
    event->Close();
    return kVeskError;
  }
  return kVeskOk;
}

ResultCode NamedEvent::Create(std::string_view name, EventReset reset, bool initially_set,
                              NamedEvent* out, bool* existed) {
  auto init = [&](void* data) {
    EventBlock* b = new (data) EventBlock{};
    b->magic = kMagic;
    b->layout = kLayout;
    b->manual_reset = reset == EventReset::kManual ? 1 : 0;
    b->state.store(initially_set ? kSetBit : 0, std::memory_order_relaxed);
    return true;
  };
  bool was_there = false;
  ResultCode rc = SharedObjectFile::Create(SharedObjectFile::Kind::kEvent, name, sizeof(EventBlock),
                                           init, nullptr, &out->file_, &was_there);
  if (existed != nullptr) *existed = was_there;
  if (rc != kVeskOk) return rc;
  return was_there ? Check(out) : kVeskOk;
}

ResultCode NamedEvent::Open(std::string_view name, NamedEvent* out) {
  ResultCode rc =
      SharedObjectFile::Open(SharedObjectFile::Kind::kEvent, name, sizeof(EventBlock), &out->file_);
  if (rc != kVeskOk) return rc;
  return Check(out);
}

bool NamedEvent::manual_reset() const { return is_open() && block()->manual_reset == 1; }

bool NamedEvent::Set() {
  if (!is_open()) return false;
  EventBlock* b = block();
  uint32_t v = b->state.load(std::memory_order_relaxed);
  do {
    if ((v & kSetBit) != 0) return true;  // already set: still one wake-up
  } while (!b->state.compare_exchange_weak(v, (v + 2) | kSetBit, std::memory_order_seq_cst));
  // Every sleeper looks: an auto-reset event lets one of them take it, and a
  // sleeper of WaitForAny may be watching several objects at once.
  if (b->sleepers.load(std::memory_order_seq_cst) != 0) FutexWake(&b->state, INT_MAX);
  return true;
}

bool NamedEvent::Reset() {
  if (!is_open()) return false;
  block()->state.fetch_and(~kSetBit, std::memory_order_seq_cst);
  return true;
}

WaitResult NamedEvent::Wait(uint32_t timeout_ms) {
  if (!is_open()) return WaitResult::kFailed;
  Waitable* self = this;
  return WaitForAny({&self, 1}, timeout_ms).result;
}

uint32_t NamedEvent::BeginWait() {
  return is_open() ? block()->state.load(std::memory_order_acquire) >> 1 : 0;
}

WaitResult NamedEvent::TryTake(uint32_t begin) {
  if (!is_open()) return WaitResult::kFailed;
  EventBlock* b = block();
  uint32_t v = b->state.load(std::memory_order_acquire);
  if (b->manual_reset == 1) {
    // Set now, or set (and perhaps reset) since this wait began.
    return ((v & kSetBit) != 0 || (v >> 1) != begin) ? WaitResult::kSignaled : WaitResult::kTimeout;
  }
  while ((v & kSetBit) != 0) {
    if (b->state.compare_exchange_weak(v, v & ~kSetBit, std::memory_order_acq_rel)) {
      return WaitResult::kSignaled;
    }
  }
  return WaitResult::kTimeout;
}

uint32_t NamedEvent::Sleepers() const {
  return is_open() ? block()->sleepers.load(std::memory_order_seq_cst) : 0;
}

std::atomic<uint32_t>* NamedEvent::WakeWord() { return is_open() ? &block()->state : nullptr; }

void NamedEvent::CountSleeper(int delta) {
  if (is_open())
    block()->sleepers.fetch_add(static_cast<uint32_t>(delta), std::memory_order_seq_cst);
}

}  // namespace vesk::platform
