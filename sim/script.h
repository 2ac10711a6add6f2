// The script that drives the stand-in GUI program: how it answers each of
// the client's channels, and the ways it can be told to misbehave. Lines come
// from the file named by VESK_SIM_SCRIPT at start and from the control socket
// while it runs. One command a line; '#' starts a comment.
//
//   reply <channel> <kind> [<delay_ms> [every <n>]]
//       How requests on control1, data1 or data3 are answered. kind: status
//       (the server model's answer), echo (the request itself), empty (a
//       zero-length reply), never (no reply at all), oversize (a length
//       header larger than the mapping). With a delay, every n-th request
//       (n = 1 when not given) is answered that late.
//   die-holding <channel>
//       At the next request on the channel: die (SIGKILL) while holding the
//       channel's mutex.
//   never-ready        never take the readiness mutex
//   exit-after <ms>    end the process that long after start
//   ignore-exit        do not end when the exit event is set
#ifndef VESK_SIM_SCRIPT_H_
#define VESK_SIM_SCRIPT_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::sim {

// The five channels in the order the client creates them.
enum class Channel { kControl1 = 0, kControl2, kData1, kData2, kData3 };
inline constexpr int kChannelCount = 5;
std::optional<Channel> ChannelFromName(std::string_view name);
const char* ChannelName(Channel channel);

enum class ReplyKind { kStatus, kEcho, kEmpty, kNever, kOversize };

struct ReplyRule {
  ReplyKind kind = ReplyKind::kStatus;
  uint32_t delay_ms = 0;
  uint32_t every = 1;  // the delay applies to every `every`-th request
  bool die_holding = false;
};

// The script's state. Thread-safe: the channel servers read it while the
// control socket changes it.
class Script {
 public:
  // Applies one line. False (nothing changed) for a line that is not a
  // command; *error tells why.
  bool Apply(std::string_view line, std::string* error);
  // Applies every line of the file; false at the first bad line.
  bool ApplyFile(const std::string& path, std::string* error);

  ReplyRule Rule(Channel channel) const;
  // Clears the die-holding order of `channel` once it has been acted on.
  void ClearDieHolding(Channel channel);

  bool never_ready() const;
  uint32_t exit_after_ms() const;
  bool ignore_exit() const;

 private:
  mutable std::mutex mu_;
  std::array<ReplyRule, kChannelCount> rules_{};
  bool never_ready_ = false;
  uint32_t exit_after_ms_ = 0;
  bool ignore_exit_ = false;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SCRIPT_H_
