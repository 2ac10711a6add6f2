/*
 * Runs posted tasks one at a time on a single thread, with the queue, running_ and busy_ all
 * guarded by mu_ and one condition variable that the thread, Post, Stop and WaitIdle all share,
 * which is why every wake-up is notify_all.
 */
#include "client/volume/volume_worker.h"

#include <system_error>

#include "platform/crash_guard.h"
#include "platform/debug_log.h"

namespace vesk::client {

bool VolumeWorker::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return true;
  try {
    // If creating the thread throws, running_ stays false, so Post keeps refusing and a later
    // Start may try again.
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    platform::DebugOutput("volume", "the %s thread cannot be started", name_);
    return false;
  }
  running_ = true;
  return true;
}

bool VolumeWorker::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return true;
}

void VolumeWorker::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    tasks_.clear();
    thread = std::move(thread_);
  }
  cv_.notify_all();
  // The join runs outside mu_, because the running task's thread must relock mu_ before it can see
  // running_ false and leave.
  thread.join();
}

void VolumeWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void VolumeWorker::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !running_ || !tasks_.empty(); });
    if (!running_) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    // The task runs unlocked, with busy_ keeping WaitIdle waiting meanwhile.
    lock.unlock();
    platform::GuardedCall([&] { task(); });
    // The task's captures are destroyed before mu_ is taken again.
    task = nullptr;
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  busy_ = false;
  cv_.notify_all();
}

}  // namespace vesk::client
