// The child program of the multi-process tests: each command plays one side
// of a scene and reports through named objects or its exit code.
//
//   hold-mutex NAME READY          take mutex NAME, set event READY, sleep
//   hold-ready NAME READY          take readiness object NAME, set READY, sleep
//   wait-event NAME STARTED MS     set STARTED, wait for event NAME: exit 0
//                                  when signalled, 1 on time-out
//   set-event NAME                 set event NAME
//   echo-server PREFIX             answer requests on the channel PREFIX
//                                  until its exit event is set
//   open-as-user UID NAME          become UID, then try the object folder and
//                                  event NAME: exit 0 when both are refused
//   args FILE ARG...               write each ARG and a newline to FILE
//   sleep MS                       sleep, exit 0
//   exit CODE                      exit with CODE
//
// Exit code 2 means bad usage or a failed step.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ipc_dir.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/readiness.h"
#include "platform/testing/channel_pattern.h"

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

int HoldMutex(const char* name, const char* ready) {
  NamedMutex m;
  if (NamedMutex::Open(name, &m) != kVeskOk) return kFailed;
  if (m.Wait(kWaitInfinite) != WaitResult::kSignaled) return kFailed;
  if (!SetEvent(ready)) return kFailed;
  SleepForever();
}

int HoldReady(const char* name, const char* ready) {
  ReadinessObject r;
  if (ReadinessObject::Acquire(name, &r) != kVeskOk) return kFailed;
  if (!SetEvent(ready)) return kFailed;
  SleepForever();
}

int WaitEvent(const char* name, const char* started, const char* ms) {
  NamedEvent e;
  if (NamedEvent::Open(name, &e) != kVeskOk) return kFailed;
  if (!SetEvent(started)) return kFailed;
  switch (e.Wait(static_cast<uint32_t>(std::strtoul(ms, nullptr, 10)))) {
    case WaitResult::kSignaled:
      return 0;
    case WaitResult::kTimeout:
      return 1;
    default:
      return kFailed;
  }
}

int EchoServer(const char* prefix) {
  vesk::platform::testing::ChannelServer server;
  if (!server.Open(prefix)) return kFailed;
  return server.Serve([](std::string_view request) { return "echo:" + std::string(request); })
             ? 0
             : kFailed;
}

int OpenAsUser(const char* uid_text, const char* name) {
  uid_t uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  if (setgid(uid) != 0 || setuid(uid) != 0) return kFailed;
  int dir = -1;
  bool folder_refused = OpenIpcDir(&dir) != kVeskOk;
  NamedEvent e;
  bool event_refused = NamedEvent::Open(name, &e) != kVeskOk;
  return folder_refused && event_refused ? 0 : 1;
}

int WriteArgs(int argc, char** argv) {
  std::ofstream out(argv[2]);
  for (int i = 3; i < argc; ++i) out << argv[i] << '\n';
  return out ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kFailed;
  const std::string command = argv[1];
  if (command == "hold-mutex" && argc == 4) return HoldMutex(argv[2], argv[3]);
  if (command == "hold-ready" && argc == 4) return HoldReady(argv[2], argv[3]);
  if (command == "wait-event" && argc == 5) return WaitEvent(argv[2], argv[3], argv[4]);
  if (command == "set-event" && argc == 3) return SetEvent(argv[2]) ? 0 : kFailed;
  if (command == "echo-server" && argc == 3) return EchoServer(argv[2]);
  if (command == "open-as-user" && argc == 4) return OpenAsUser(argv[2], argv[3]);
  if (command == "args" && argc >= 3) return WriteArgs(argc, argv);
  if (command == "sleep" && argc == 3) {
    usleep(static_cast<useconds_t>(std::strtoul(argv[2], nullptr, 10) * 1000));
    return 0;
  }
  if (command == "exit" && argc == 3) return std::atoi(argv[2]);
  std::fprintf(stderr, "ipc_test_child: bad command\n");
  return kFailed;
}
