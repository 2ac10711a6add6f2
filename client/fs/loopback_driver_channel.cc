/*
 * Implements the loopback DriverChannel for tests. Control requests through Send are appended to
 * sent_ and answered from the script_ deque without touching the receive loop. Injected driver
 * requests are wrapped in a shared Pending and queued; Run's loop takes each one, drops mu_ around
 * the callback and marks it done, while Inject waits on cv_ for that flag. In call-on-caller mode,
 * Inject instead runs the callback itself through Call. One mutex guards all state, and one
 * condition variable wakes both the loop and the waiters. Register must come first, and Run or a
 * Release fails whatever is still queued.
 */
#include "client/fs/loopback_driver_channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::client {

// Copies the value's four bytes in host order, so Word(7) gives {7,0,0,0}; Send later writes
// exactly those bytes.
LoopbackDriverChannel::ScriptedAnswer LoopbackDriverChannel::ScriptedAnswer::Word(uint32_t value) {
  ScriptedAnswer answer;
  answer.bytes.resize(sizeof(value));
  std::memcpy(answer.bytes.data(), &value, sizeof(value));  // little-endian host
  return answer;
}

LoopbackDriverChannel::ScriptedAnswer LoopbackDriverChannel::ScriptedAnswer::Bytes(
    std::vector<uint8_t> bytes) {
  ScriptedAnswer answer;
  answer.bytes = std::move(bytes);
  return answer;
}

// Leaves bytes empty; Send checks delivered first and returns false without writing the answer
// buffer.
LoopbackDriverChannel::ScriptedAnswer LoopbackDriverChannel::ScriptedAnswer::NotDelivered() {
  ScriptedAnswer answer;
  answer.delivered = false;
  return answer;
}

// Marks every queued request done and undelivered, under the lock.
LoopbackDriverChannel::~LoopbackDriverChannel() {
  std::lock_guard<std::mutex> guard(mu_);
  FailPendingLocked();
}

// A fresh shared_ptr replaces callback_, so a callback already running in Run or Call keeps the
// copy it took. Clearing stop_requested_ lets a stopped channel run and take injections again;
// always returns true.
bool LoopbackDriverChannel::Register(uint32_t mode, DriverRequestCallback callback) {
  std::lock_guard<std::mutex> guard(mu_);
  callback_ = std::make_shared<const DriverRequestCallback>(std::move(callback));
  mode_ = mode;
  registered_ = true;
  stop_requested_ = false;
  return true;
}

bool LoopbackDriverChannel::Send(const void* request, size_t request_length, void* answer,
                                 size_t answer_capacity, uint32_t* answer_length) {
  ScriptedAnswer scripted;
  {
    std::lock_guard<std::mutex> guard(mu_);
    const auto* bytes = static_cast<const uint8_t*>(request);
    // Recorded before the answer is chosen, so requests answered NotDelivered are recorded too.
    sent_.emplace_back(bytes, bytes + request_length);
    if (!script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    } else {
      // Script used up: a delivered four-byte zero.
      scripted = ScriptedAnswer::Word(0);
    }
  }
  // Zeroed before the delivered check, so a not-delivered answer reports length 0 and leaves the
  // answer buffer untouched.
  if (answer_length != nullptr) *answer_length = 0;
  if (!scripted.delivered) return false;
  // Truncates to capacity: Bytes({0xAA,0xBB}) into a 4-byte buffer copies 2 bytes, reports 2, and
  // leaves bytes 2 and 3 as the caller set them.
  size_t n = std::min(scripted.bytes.size(), answer_capacity);
  if (n > 0) std::memcpy(answer, scripted.bytes.data(), n);
  if (answer_length != nullptr) *answer_length = static_cast<uint32_t>(n);
  return true;
}

// Returns false at once when nothing is registered. A Stop made before Run still lets it start,
// leave the while loop at once and return true.
bool LoopbackDriverChannel::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!registered_) return false;
  running_ = true;
  cv_.notify_all();
  while (!stop_requested_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // The Pending and a copy of callback_ are taken under the lock; the shared_ptrs keep both
    // alive while the lock is dropped, even if Release clears callback_.
    std::shared_ptr<Pending> pending = queue_.front();
    queue_.pop_front();
    std::shared_ptr<const DriverRequestCallback> callback = callback_;
    lock.unlock();
    // The callback runs without the channel's lock, so it may send.
    if (callback != nullptr && *callback) {
      pending->reply.callback_result = (*callback)(
          pending->code, pending->request.data(), pending->request.size(),
          pending->reply.reply.data(), pending->reply.reply.size(), &pending->reply.reply_size);
      pending->reply.delivered = true;
    }
    // When callback_ had been cleared, the request still ends done but with delivered false.
    lock.lock();
    pending->done = true;
    cv_.notify_all();
  }
  // Requests queued during the last callback are failed, not run.
  running_ = false;
  FailPendingLocked();
  cv_.notify_all();
  return true;
}

// Leaves the callback and registration in place; Call and Inject refuse until Register is called
// again.
void LoopbackDriverChannel::Stop() {
  std::lock_guard<std::mutex> guard(mu_);
  stop_requested_ = true;
  cv_.notify_all();
}

// Does not stop a running loop; the loop finds callback_ null and completes anything it already
// holds as undelivered.
void LoopbackDriverChannel::Release() {
  std::lock_guard<std::mutex> guard(mu_);
  registered_ = false;
  callback_ = nullptr;
  FailPendingLocked();
  cv_.notify_all();
}

void LoopbackDriverChannel::SetCallOnCaller(bool on_caller) {
  std::lock_guard<std::mutex> guard(mu_);
  call_on_caller_ = on_caller;
}

// Checks state under the lock, then runs the callback without it over the caller's own pointers.
// Returns true whenever the callback ran, whatever it returned.
bool LoopbackDriverChannel::Call(uint32_t code, const uint8_t* request, size_t request_length,
                                 uint8_t* reply, size_t reply_capacity, uint32_t* reply_size,
                                 int* callback_result) {
  std::shared_ptr<const DriverRequestCallback> callback;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // The last test rejects an empty std::function.
    if (!registered_ || stop_requested_ || callback_ == nullptr || !*callback_) return false;
    callback = callback_;
  }
  const int result = (*callback)(code, request, request_length, reply, reply_capacity, reply_size);
  if (callback_result != nullptr) *callback_result = result;
  return true;
}

void LoopbackDriverChannel::ScriptAnswer(ScriptedAnswer answer) {
  std::lock_guard<std::mutex> guard(mu_);
  script_.push_back(std::move(answer));
}

std::vector<std::vector<uint8_t>> LoopbackDriverChannel::SentRequests() const {
  std::lock_guard<std::mutex> guard(mu_);
  return sent_;
}

// The Pending is built before locking; reply_fill and reply_size_before let a test see which bytes
// and which size word the callback left alone.
LoopbackDriverChannel::InjectedReply LoopbackDriverChannel::Inject(
    uint32_t code, const std::vector<uint8_t>& request, size_t reply_capacity,
    uint32_t reply_size_before, uint8_t reply_fill) {
  auto pending = std::make_shared<Pending>();
  pending->code = code;
  pending->request = request;
  pending->reply.reply.assign(reply_capacity, reply_fill);
  pending->reply.reply_size = reply_size_before;

  std::unique_lock<std::mutex> lock(mu_);
  // A default InjectedReply: delivered false, empty reply.
  if (!registered_ || stop_requested_) return InjectedReply{};
  if (call_on_caller_) {
    lock.unlock();
    InjectedReply& reply = pending->reply;
    reply.delivered =
        Call(code, pending->request.data(), pending->request.size(), reply.reply.data(),
             reply.reply.size(), &reply.reply_size, &reply.callback_result);
    return reply;
  }
  // Queued even when no loop has started; the wait lasts until a loop takes the request or a
  // Release or a finishing Run fails it.
  queue_.push_back(pending);
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending->done; });
  return pending->reply;
}

// The caller also notifies. Requests the loop has already popped are not in queue_ and finish
// normally.
void LoopbackDriverChannel::FailPendingLocked() {
  for (const std::shared_ptr<Pending>& pending : queue_) {
    pending->reply.delivered = false;
    pending->done = true;
  }
  queue_.clear();
}

uint32_t LoopbackDriverChannel::registered_mode() const {
  std::lock_guard<std::mutex> guard(mu_);
  return mode_;
}

bool LoopbackDriverChannel::registered() const {
  std::lock_guard<std::mutex> guard(mu_);
  return registered_;
}

bool LoopbackDriverChannel::running() const {
  std::lock_guard<std::mutex> guard(mu_);
  return running_;
}

size_t LoopbackDriverChannel::pending() const {
  std::lock_guard<std::mutex> guard(mu_);
  return queue_.size();
}

}  // namespace vesk::client
