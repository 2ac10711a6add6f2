// The logind source of Power (platform/power.h): one thread owns a
// connection to the system bus, hears PrepareForSleep and holds the "sleep"
// inhibitor (delay mode) while transfers run. Nothing else touches the
// connection, so no caller ever waits on the bus.
#ifndef VESK_PLATFORM_LOGIND_POWER_H_
#define VESK_PLATFORM_LOGIND_POWER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/power.h"

namespace vesk::platform {

class LogindPower {
 public:
  // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the usual
  // socket) and starts the thread when logind is on it. Null when there is
  // no bus, no logind, or the thread cannot start.
  static std::unique_ptr<LogindPower> Connect(Power::ResumeHandler on_resume,
                                              bool transfers_running);
  ~LogindPower();  // stops and joins the thread, drops the inhibitor
  LogindPower(const LogindPower&) = delete;
  LogindPower& operator=(const LogindPower&) = delete;

  void SetTransfersRunning(bool running);
  // Whether the inhibitor is held now (tests).
  bool HoldsInhibitor() const { return holding_.load(); }

  // PrepareForSleep as the bus thread hears it: true as the machine goes to
  // sleep, false once it has resumed.
  void OnPrepareForSleep(bool going_to_sleep);

 private:
  struct Bus;
  LogindPower(std::unique_ptr<Bus> bus, Power::ResumeHandler on_resume, bool transfers_running);
  void Main();
  void Wake();
  // Takes or drops the inhibitor to match what is wanted; on the thread.
  void Reconcile();

  std::unique_ptr<Bus> bus_;
  Power::ResumeHandler on_resume_;
  int wake_fd_ = -1;  // eventfd: a change of the wanted state, or the stop
  std::atomic<bool> stop_{false};
  std::atomic<bool> transfers_running_;
  std::atomic<bool> holding_{false};
  bool going_to_sleep_ = false;  // on the thread only
  int inhibitor_fd_ = -1;        // on the thread only
  bool inhibit_failed_ = false;  // logged once; on the thread only
  std::thread thread_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_LOGIND_POWER_H_
