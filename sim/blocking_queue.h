// A queue one or more threads fill and one thread empties; Close wakes the
// taker for good. Used where a link's frames must keep their order.
#ifndef VESK_SIM_BLOCKING_QUEUE_H_
#define VESK_SIM_BLOCKING_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::sim {

template <typename T>
class BlockingQueue {
 public:
  // False once closed (the item is dropped).
  bool Put(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  // The next item, waiting for one; nothing once closed (what was still
  // queued is dropped).
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    items_.clear();
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_BLOCKING_QUEUE_H_
