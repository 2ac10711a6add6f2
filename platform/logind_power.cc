/*
 * Keeps its own sd-bus connection to the system bus, used only by one thread. Connect checks that
 * logind owns its bus name, subscribes to PrepareForSleep with the object as callback data, and
 * starts Main. Main handles every pending message, lets Reconcile take or release a delay "sleep"
 * inhibitor to match transfers_running_ and going_to_sleep_, then polls the bus descriptor
 * together with an eventfd. SetTransfersRunning and the destructor write to that eventfd to cut
 * the poll short; the destructor sets stop_ first, so the woken loop ends and lets go of the
 * inhibitor before the join.
 */
#include "platform/logind_power.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/debug_log.h"

namespace vesk::platform {
namespace {

constexpr char kTag[] = "power";
constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
// A bus call that takes longer fails rather than holding the thread (logind
// answers at once).
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000;

// A failed call or an unreadable reply counts as logind being absent, which makes Connect return
// null.
bool LogindIsOnBus(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has_owner = 0;
  const int r =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kLogind);
  if (r >= 0 && sd_bus_message_read(reply, "b", &has_owner) < 0) has_owner = 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0 && has_owner != 0;
}

int PrepareForSleepSignal(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
  int going_to_sleep = 0;
  // A signal with another body is not logind's: ignored.
  if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return 0;
  static_cast<LogindPower*>(self)->OnPrepareForSleep(going_to_sleep != 0);
  return 0;
}

}  // namespace

// On destruction the match slot is released before the connection is flushed and closed.
struct LogindPower::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  ~Bus() {
    sd_bus_slot_unref(match);
    sd_bus_flush_close_unref(bus);
  }
};

std::unique_ptr<LogindPower> LogindPower::Connect(Power::ResumeHandler on_resume,
                                                  bool transfers_running) {
  auto bus = std::make_unique<Bus>();
  // Every early return drops the Bus through its unique_ptr, which closes the connection.
  if (sd_bus_open_system(&bus->bus) < 0) return nullptr;
  sd_bus_set_method_call_timeout(bus->bus, kCallTimeoutUs);
  if (!LogindIsOnBus(bus->bus)) return nullptr;
  std::unique_ptr<LogindPower> power(
      new LogindPower(std::move(bus), std::move(on_resume), transfers_running));
  // The match is made with the object's address, so only now.
  if (sd_bus_match_signal(power->bus_->bus, &power->bus_->match, nullptr, kLogindPath, kManager,
                          "PrepareForSleep", PrepareForSleepSignal, power.get()) < 0 ||
      power->wake_fd_ < 0) {
    return nullptr;
  }
  try {
    // If the thread cannot start, the returned null destroys the object while thread_ is not
    // joinable, so the destructor skips the join.
    power->thread_ = std::thread([p = power.get()] { p->Main(); });
  } catch (...) {
    return nullptr;
  }
  return power;
}

LogindPower::LogindPower(std::unique_ptr<Bus> bus, Power::ResumeHandler on_resume,
                         bool transfers_running)
    : bus_(std::move(bus)),
      on_resume_(std::move(on_resume)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      transfers_running_(transfers_running) {}

LogindPower::~LogindPower() {
  // stop_ is set before the wake, so the loop sees it as soon as the poll returns.
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  if (inhibitor_fd_ >= 0) close(inhibitor_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void LogindPower::Wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

void LogindPower::SetTransfersRunning(bool running) {
  // Only a real change wakes the thread; setting the same value again costs nothing.
  if (transfers_running_.exchange(running) != running) Wake();
}

// Runs on the bus thread from inside sd_bus_process, so the plain going_to_sleep_ field is touched
// by that thread alone; the resume handler also runs there and holds up bus handling while it
// runs.
void LogindPower::OnPrepareForSleep(bool going_to_sleep) {
  going_to_sleep_ = going_to_sleep;
  if (!going_to_sleep) {
    DebugOutput(kTag, "the machine has resumed");
    if (on_resume_) on_resume_();
  }
}

void LogindPower::Reconcile() {
  // A delay lock is let go as the machine goes to sleep, so that it does not
  // wait for us, and taken again after the resume.
  const bool wanted = transfers_running_.load() && !going_to_sleep_;
  // Nothing to do when the wish matches the state: transfers running and no sleep pending with an
  // inhibitor already held returns here.
  if (wanted == (inhibitor_fd_ >= 0)) return;
  if (!wanted) {
    close(inhibitor_fd_);
    inhibitor_fd_ = -1;
    holding_.store(false);
    return;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  int r = sd_bus_call_method(bus_->bus, kLogind, kLogindPath, kManager, "Inhibit", &error, &reply,
                             "ssss", "sleep", "VeskClient", "Files are being transferred", "delay");
  if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the message: keep a copy of our own.
  if (r >= 0) fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  // After a failure inhibitor_fd_ stays -1, so the next loop pass tries again; inhibit_failed_ is
  // never reset, so only the first failure is logged.
  if (r < 0 || fd < 0) {
    if (!inhibit_failed_) {
      DebugOutput(kTag, "logind refused the sleep inhibitor (%s): the machine may sleep",
                  error.message != nullptr ? error.message : "no descriptor");
      inhibit_failed_ = true;
    }
    sd_bus_error_free(&error);
    return;
  }
  sd_bus_error_free(&error);
  inhibitor_fd_ = fd;
  holding_.store(true);
}

void LogindPower::Main() {
  sd_bus* bus = bus_->bus;
  while (!stop_.load()) {
    // Everything already read (a call reads ahead while it waits) is handled
    // before the wait, which would not wake for it.
    int r = 0;
    do {
      r = sd_bus_process(bus, nullptr);
    } while (r > 0 && !stop_.load());
    // A negative result ends the thread; the inhibitor is then released after the loop.
    if (r < 0) {
      DebugOutput(kTag, "the system bus went away (%d): no more resume notices", -r);
      break;
    }
    Reconcile();
    uint64_t timeout_us = UINT64_MAX;
    sd_bus_get_timeout(bus, &timeout_us);
    struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                            {wake_fd_, POLLIN, 0}};
    // Example: a deadline 1500 µs ahead gives (1500 + 999) / 1000 = 2 ms; rounding up keeps the
    // poll from waking just before the deadline, and the wait is capped at 60 s.
    int timeout_ms = -1;
    if (timeout_us != UINT64_MAX) {
      // sd-bus gives an absolute CLOCK_MONOTONIC time.
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_us =
          static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      timeout_ms =
          timeout_us <= now_us
              ? 0
              : static_cast<int>(std::min<uint64_t>((timeout_us - now_us + 999) / 1000, 60000));
    }
    // EINTR only starts the next loop pass.
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
    // Reading resets the eventfd counter, so several writes make one wake-up and the next poll
    // blocks again.
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
  }
  // Also runs after a bus failure, so the inhibitor is never kept by a thread that has stopped.
  if (inhibitor_fd_ >= 0) {
    close(inhibitor_fd_);
    inhibitor_fd_ = -1;
    holding_.store(false);
  }
}

}  // namespace vesk::platform
