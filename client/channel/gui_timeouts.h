// Every wait of the GUI channels and of the GUI program's supervision, in
// one record, so that tests can shorten them and never sit through the real
// ones.
#ifndef VESK_CLIENT_CHANNEL_GUI_TIMEOUTS_H_
#define VESK_CLIENT_CHANNEL_GUI_TIMEOUTS_H_

#include <cstdint>

namespace vesk::client {

struct GuiChannelTimeouts {
  // Reply time-outs of the three sending channels: control1, data1, data3.
  uint32_t reply_ms[3] = {95000, 125000, 125000};
  // Wait for the channel mutex once the reply event came.
  uint32_t mutex_after_reply_ms = 3000;
  // Pause after a send found the GUI program gone and restarted it.
  uint32_t restart_pause_ms = 500;
  // A waiting sender looks this often whether the GUI program still runs, so
  // that it fails soon after the program died instead of at the time-out.
  uint32_t liveness_slice_ms = 500;
  // Sends made on a driver-request thread (file error, extend file) give up
  // after this long in all, lock and reply included.
  uint32_t driver_thread_budget_ms = 2000;
  // Start: poll for the readiness mutex this often, for at most this long.
  uint32_t ready_poll_ms = 100;
  uint32_t ready_limit_ms = 60000;
  // Stop: after setting the exit event, look this many times, this far
  // apart, for the readiness mutex to go; then terminate the program.
  uint32_t stop_poll_ms = 500;
  uint32_t stop_polls = 10;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_GUI_TIMEOUTS_H_
