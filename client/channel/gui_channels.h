// The five shared-memory channels between the client and the GUI program.
// Three carry the client's requests (control1, data1, data3: SendToGui
// channels 0, 1, 2); two carry the GUI program's messages to the client
// (control2, data2), each served by one listener thread that hands every
// message to the dispatcher and writes its reply back.
//
// One request and its reply at a time per channel: a sender holds the
// channel's lock for the whole exchange, so a slow reply on control1 delays
// other senders on control1 but never those on data1 or data3.
#ifndef VESK_CLIENT_CHANNEL_GUI_CHANNELS_H_
#define VESK_CLIENT_CHANNEL_GUI_CHANNELS_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"
#include "client/channel/gui_timeouts.h"
#include "platform/named_channel.h"
#include "util/result_code.h"

namespace vesk::client {

// SendToGui channel numbers.
inline constexpr int kGuiControl1 = 0;
inline constexpr int kGuiData1 = 1;
inline constexpr int kGuiData3 = 2;

class GuiChannels {
 public:
  // `program` and `dispatcher` must outlive this object.
  GuiChannels(GuiProgramControl* program, GuiDispatcher* dispatcher,
              const GuiChannelTimeouts& timeouts);
  ~GuiChannels();
  GuiChannels(const GuiChannels&) = delete;
  GuiChannels& operator=(const GuiChannels&) = delete;

  // Starts the GUI program (its result is not looked at: a send restarts it),
  // creates the five channels once it is ready (it opens them after taking
  // its readiness mutex) and starts the listeners of control2 and data2.
  [[nodiscard]] ResultCode Init();

  // Sets the exit flag, stops the GUI program, ends and joins the listeners
  // and closes the channels. A send still running fails without touching a
  // closed object; every later send fails. Idempotent.
  void Exit();

  // Sends `length` bytes on channel 0, 1 or 2 and waits for the reply, which
  // replaces *reply (empty for a zero-length reply). kVeskError when the GUI
  // program is gone (it is restarted unless the client is ending), on a
  // time-out, or when the reply frame is refused. `budget_ms` 0 waits as the
  // channel allows; otherwise the whole send, lock included, gives up after
  // about that long, and a program found gone is left for the next sender
  // without a budget to restart.
  [[nodiscard]] ResultCode Send(const void* request, size_t length, std::string* reply, int channel,
                                uint32_t budget_ms = 0);

  bool exiting() const { return exit_.load(std::memory_order_acquire); }
  const GuiChannelTimeouts& timeouts() const { return timeouts_; }

 private:
  // A lock that can be waited for with a limit. (Not std::timed_mutex: the
  // thread checker cannot follow its timed lock.)
  class ChannelLock {
   public:
    void lock();
    bool try_lock_for(uint32_t ms);
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;  // guarded by mu_
  };
  struct SendChannel {
    ChannelLock lock;                // one client thread at a time on the channel
    platform::NamedChannel objects;  // guarded by lock; closed once `closed` is set
    bool closed = true;              // guarded by lock
    uint32_t reply_ms = 0;
  };
  struct ReceiveChannel {
    platform::NamedChannel objects;
    std::thread listener;
  };

  [[nodiscard]] ResultCode SendLocked(SendChannel* ch, const void* request, size_t length,
                                      std::string* reply, uint64_t deadline_ms);
  void Listen(ReceiveChannel* ch);
  // Milliseconds to the deadline (0 = none), capped by `cap`.
  uint32_t Remaining(uint64_t deadline_ms, uint32_t cap) const;

  GuiProgramControl* const program_;
  GuiDispatcher* const dispatcher_;
  const GuiChannelTimeouts timeouts_;
  std::atomic<bool> exit_{false};
  std::mutex init_mu_;    // serialises Init and Exit
  bool started_ = false;  // guarded by init_mu_
  std::array<SendChannel, 3> send_;
  std::array<ReceiveChannel, 2> receive_;  // control2, data2
};

// What a listener does with each call: handles the message in the frame at
// `view` (a mapping of `mapping_size` bytes) and writes the reply frame over
// it. A frame whose length is refused is handled as a message without
// content.
void ServeGuiFrame(GuiDispatcher* dispatcher, uint8_t* view, size_t mapping_size);

// The process's channels, for the free functions below; none until
// installed. A send keeps the object it started on alive.
void InstallGuiChannels(std::shared_ptr<GuiChannels> channels);
std::shared_ptr<GuiChannels> InstalledGuiChannels();

// Sends on the installed channels; kVeskError when there are none.
[[nodiscard]] ResultCode SendToGui(const void* request, size_t length, std::string* reply,
                                   int channel);
// The same, giving up after `budget_ms` in all (see GuiChannels::Send).
[[nodiscard]] ResultCode SendToGuiWithin(const void* request, size_t length, std::string* reply,
                                         int channel, uint32_t budget_ms);
// The budget for sends made on driver-request threads.
uint32_t DriverThreadSendBudgetMs();

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_GUI_CHANNELS_H_
