/*
 * Parses script lines into the per-channel reply rules and program options that Script keeps, all
 * under one mutex, so the channel servers' reads and the control socket's changes do not
 * interleave. Apply splits a line into words, checks the command and its arguments, and writes the
 * state. ApplyFile feeds a file through Apply line by line. Rule and the getters hand out copies
 * taken under the same lock.
 */
#include "sim/script.h"

#include <charconv>
#include <fstream>
#include <utility>
#include <vector>

namespace vesk::sim {
namespace {

// Indexed by the Channel value, so this order must stay that of the enum; ChannelFromName and
// ChannelName both rely on it.
constexpr const char* kChannelNames[kChannelCount] = {"control1", "control2", "data1", "data2",
                                                      "data3"};

// Splits at spaces, tabs and carriage returns and returns views into `line`, which are valid only
// while it lives. A '#' ends the line only where a word would start: "a#b" stays one word.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal only, with no sign. False on an empty word, on trailing characters such as "12x", and on
// values above 4294967295.
bool ParseNumber(std::string_view word, uint32_t* value) {
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, *value);
  return ec == std::errc() && ptr == end;
}

std::optional<ReplyKind> KindFromName(std::string_view name) {
  if (name == "status") return ReplyKind::kStatus;
  if (name == "echo") return ReplyKind::kEcho;
  if (name == "empty") return ReplyKind::kEmpty;
  if (name == "never") return ReplyKind::kNever;
  if (name == "oversize") return ReplyKind::kOversize;
  return std::nullopt;
}

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Only the channels on which the client sends requests can take reply rules; control2 and data2
// carry the program's pushes.
bool IsClientSending(Channel channel) {
  return channel == Channel::kControl1 || channel == Channel::kData1 || channel == Channel::kData3;
}

}  // namespace

std::optional<Channel> ChannelFromName(std::string_view name) {
  for (int i = 0; i < kChannelCount; ++i) {
    if (name == kChannelNames[i]) return static_cast<Channel>(i);
  }
  return std::nullopt;
}

// There is no range check: `channel` must be one of the five enum values.
const char* ChannelName(Channel channel) { return kChannelNames[static_cast<int>(channel)]; }

bool Script::Apply(std::string_view line, std::string* error) {
  const std::vector<std::string_view> w = Words(line);
  if (w.empty()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (w[0] == "reply" || w[0] == "die-holding") {
    if (w.size() < 2) return Fail(error, "channel missing");
    const std::optional<Channel> channel = ChannelFromName(w[1]);
    if (!channel || !IsClientSending(*channel)) return Fail(error, "not a request channel");
    // A reference into the table. On the reply path it is written only after every check of the
    // line has passed.
    ReplyRule& rule = rules_[static_cast<int>(*channel)];
    if (w[0] == "die-holding") {
      if (w.size() != 2) return Fail(error, "die-holding takes a channel");
      rule.die_holding = true;
      return true;
    }
    if (w.size() < 3) return Fail(error, "reply kind missing");
    const std::optional<ReplyKind> kind = KindFromName(w[2]);
    if (!kind) return Fail(error, "unknown reply kind");
    // A fresh rule starts from the defaults. So "reply control1 echo" after "reply control1 echo
    // 400 every 3" drops back to no delay and every = 1.
    ReplyRule next;
    next.kind = *kind;
    if (w.size() >= 4 && !ParseNumber(w[3], &next.delay_ms)) return Fail(error, "bad delay");
    if (w.size() >= 5) {
      // Beyond the delay, only the exact form "every <n>" with n >= 1 is taken. For example,
      // "reply data1 echo 400 every 3" sets delay 400 and every 3.
      if (w.size() != 6 || w[4] != "every" || !ParseNumber(w[5], &next.every) || next.every == 0)
        return Fail(error, "expected: every <n>");
    }
    if (w.size() == 5) return Fail(error, "expected: every <n>");
    // A pending die-holding order survives a new reply rule; only ClearDieHolding ends it.
    next.die_holding = rule.die_holding;
    rule = next;
    return true;
  }
  if (w[0] == "never-ready" && w.size() == 1) {
    never_ready_ = true;
    return true;
  }
  if (w[0] == "ignore-exit" && w.size() == 1) {
    ignore_exit_ = true;
    return true;
  }
  if (w[0] == "exit-after" && w.size() == 2) {
    if (!ParseNumber(w[1], &exit_after_ms_)) return Fail(error, "bad time");
    return true;
  }
  return Fail(error, "unknown command");
}

// Lines before a bad one stay applied, because each Apply takes the lock on its own. Blank and
// comment-only lines are accepted.
bool Script::ApplyFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) return Fail(error, "cannot read " + path);
  std::string line;
  while (std::getline(in, line)) {
    if (!Apply(line, error)) return false;
  }
  return true;
}

// Returns a copy, so the caller's rule cannot change under it while the control socket applies new
// lines.
ReplyRule Script::Rule(Channel channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_[static_cast<int>(channel)];
}

void Script::ClearDieHolding(Channel channel) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_[static_cast<int>(channel)].die_holding = false;
}

bool Script::never_ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return never_ready_;
}

uint32_t Script::exit_after_ms() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exit_after_ms_;
}

bool Script::ignore_exit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ignore_exit_;
}

}  // namespace vesk::sim
