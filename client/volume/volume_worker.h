// VolumeWorker: one background thread that runs posted tasks in the order
// they were posted, for the volume work that must not run on the thread
// that asks for it (a driver-request thread holds a gate pass and may not
// wait for its own volume's drain; the GUI listener must not wait for a
// user's answer).
//
// Invariant: tasks run only between Start and Stop; Stop waits for the
// running task, drops the rest and joins the thread.
#ifndef VESK_CLIENT_VOLUME_VOLUME_WORKER_H_
#define VESK_CLIENT_VOLUME_VOLUME_WORKER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk::client {

class VolumeWorker {
 public:
  explicit VolumeWorker(const char* name) : name_(name) {}
  ~VolumeWorker() { Stop(); }
  VolumeWorker(const VolumeWorker&) = delete;
  VolumeWorker& operator=(const VolumeWorker&) = delete;

  // Starts the thread; nothing when it runs. False when it cannot be made.
  bool Start();
  // Queues `task`; false (and `task` dropped) while the worker is stopped.
  bool Post(std::function<void()> task);
  // Waits for the running task, drops the queued ones and joins.
  void Stop();
  // Waits until nothing is queued or running.
  void WaitIdle();

 private:
  void Run();

  const char* name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool running_ = false;                     // guarded by mu_
  bool busy_ = false;                        // a task runs; guarded by mu_
  std::thread thread_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_VOLUME_WORKER_H_
