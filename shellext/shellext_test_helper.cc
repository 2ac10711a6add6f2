// The helper process of the shell-extension tests: plays the other side of a
// channel in a process of its own.
//
//   hold-mutex NAME READY      take mutex NAME, set event READY, sleep
//   query-server MODE READY    serve the drive-and-query channel (whose
//                              objects the test made) until killed; set
//                              READY once serving. MODE:
//     answer         the answer is 1 when the path holds "yes<kind>"
//     answer-after MS  as answer, each query MS ms after it was posted
//     silent         take queries, never answer
//     stuck          take the mutex at the first query and keep it
//     late-once MS   the first query is answered MS ms late (then the
//                    event "late_done" is set), later ones as answer
//
// Exit code 2 means bad usage or a failed step.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/shell_channels.h"
#include "platform/text.h"

using namespace vesk::platform;

namespace {

constexpr int kFailed = 2;

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

bool SetEvent(const char* name) {
  NamedEvent e;
  return NamedEvent::Open(name, &e) == kVeskOk && e.Set();
}

bool Took(WaitResult r) { return r == WaitResult::kSignaled || r == WaitResult::kAbandoned; }

int HoldMutex(const char* name, const char* ready) {
  NamedMutex m;
  if (NamedMutex::Open(name, &m) != kVeskOk) return kFailed;
  if (!Took(m.Wait(kWaitInfinite))) return kFailed;
  if (!SetEvent(ready)) return kFailed;
  SleepForever();
}

int32_t RuleAnswer(const OverlayQueryBlock& query) {
  std::u16string path;
  if (!ReadOverlayQueryPath(query, &path)) return 0;
  std::string text = Utf16ToUtf8(path);
  return text.find("yes" + std::to_string(query.kind_answer)) != std::string::npos ? 1 : 0;
}

int QueryServer(const std::string& mode, uint32_t late_ms, const char* ready) {
  NamedMutex mutex;
  NamedEvent posted;
  NamedEvent answered;
  NamedMapping mapping;
  if (NamedMutex::Open(kShellQueryMutexName, &mutex) != kVeskOk ||
      NamedEvent::Open(kShellQueryPostedEventName, &posted) != kVeskOk ||
      NamedEvent::Open(kShellQueryAnsweredEventName, &answered) != kVeskOk ||
      NamedMapping::Open(kShellQueryMappingName, kShellQueryMappingSize, &mapping) != kVeskOk) {
    return kFailed;
  }
  OverlayQueryBlock* query = OverlayQueryIn(mapping.data());
  if (!SetEvent(ready)) return kFailed;
  bool late_pending = mode == "late-once";
  for (;;) {
    if (!Took(posted.Wait(kWaitInfinite))) return kFailed;
    if (mode == "silent") continue;
    if (mode == "stuck") {
      if (!Took(mutex.Wait(kWaitInfinite))) return kFailed;
      SleepForever();
    }
    if (mode == "answer-after") GetClock().SleepMs(late_ms);
    bool late_round = late_pending;
    if (late_pending) {
      GetClock().SleepMs(late_ms);
      late_pending = false;
    }
    if (!Took(mutex.Wait(kWaitInfinite))) return kFailed;
    // As the client's server: answer query 22, clear the code after every
    // round, and set the answer event even when there was nothing to answer.
    if (query->code == kOverlayQueryPathState) {
      int32_t answer = RuleAnswer(*query);
      std::memcpy(&query->kind_answer, &answer, sizeof answer);  // the low 32 bits
    }
    query->code = kOverlayQueryNone;
    mutex.Release();
    answered.Set();
    if (late_round) SetEvent("late_done");  // the test waits for the late answer
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "hold-mutex" && argc == 4) return HoldMutex(argv[2], argv[3]);
  if (command == "query-server" && argc == 4) return QueryServer(argv[2], 0, argv[3]);
  if (command == "query-server" && argc == 5 &&
      (std::string(argv[2]) == "late-once" || std::string(argv[2]) == "answer-after")) {
    return QueryServer(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                       argv[4]);
  }
  return kFailed;
}
