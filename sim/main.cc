// VeskClientGUI, the stand-in for the GUI and network program: it takes its
// readiness mutex, opens the five channels the client created, answers the
// client's requests, pushes messages when told to on its control socket, and
// ends when the client sets its exit event.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/gui_channel_names.h"
#include "platform/named_event.h"
#include "platform/readiness.h"
#include "sim/control_socket.h"
#include "sim/script.h"
#include "sim/server_model.h"
#include "sim/server_relay.h"
#include "sim/sim_channels.h"

namespace {

constexpr char kTag[] = "sim";
constexpr uint32_t kExitPollMs = 50;

constexpr char kUsage[] =
    "usage: VeskClientGUI            (started by VeskClient from its own folder)\n"
    "       VeskClientGUI --help|-h  this text\n"
    "\n"
    "The stand-in for the GUI and network program: it opens the client's five\n"
    "channels, answers its requests or relays them to the simulated server, and\n"
    "ends when the client ends.\n"
    "\n"
    "Environment:\n"
    "  VESK_SIM_SERVER         the server: a link socket path (VeskSimServer --dir D\n"
    "                          serves D/server.sock), \"inprocess\" (a server inside\n"
    "                          this program, its state in $XDG_DATA_HOME/VeskSim,\n"
    "                          default ~/.local/share/VeskSim), or unset/\"none\":\n"
    "                          answered here, no drive is mounted\n"
    "  VESK_SIM_USER           the user it links as (default demo)\n"
    "  VESK_SIM_CLIENT         this client's name on the server (default pc)\n"
    "  VESK_SIM_RELAY_WAIT_MS  how long it waits for the server's answer\n"
    "  VESK_SIM_DEMO_GIB       size of a new in-process server's demo drive in GiB\n"
    "  VESK_SIM_SCRIPT         a script that makes it misbehave (format: sim/script.h)\n"
    "  VESK_SIM_CONTROL        its control socket (default $VESK_IPC_DIR/veskclientgui.sock)\n"
    "  VESK_SIM_START_LOG      a file it appends its process id to at each start\n"
    "  VESK_IPC_DIR            folder of the named objects shared with the client\n"
    "  VESK_QUIET, VESK_LOG_TIME, VESK_TRACE  debug lines: none, timed, traced\n";

}  // namespace

int main(int argc, char** argv) {
  // The client starts this program with an argument of its own; only a
  // request for help is read here.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // A block's message (256 KiB) is above malloc's mapping threshold: each
  // copy of one would be a fresh mapping whose pages all fault in. Kept in
  // the heap and reused instead.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  using namespace vesk;
  // Taken before anything else: a client that dies while this program starts
  // must still be noticed. A parent of 1 means the client is already gone.
  const pid_t parent = getppid();
  sim::Script script;
  if (const char* path = std::getenv("VESK_SIM_SCRIPT"); path != nullptr && *path != '\0') {
    std::string error;
    if (!script.ApplyFile(path, &error)) {
      platform::DebugOutput(kTag, "script: %s", error.c_str());
      return 2;
    }
  }
  platform::Clock& clock = platform::GetClock();
  const uint64_t started = clock.TickCount64();
  // Tests count the starts of the program through this file.
  if (const char* log = std::getenv("VESK_SIM_START_LOG"); log != nullptr && *log != '\0') {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }

  platform::NamedEvent exit_event;
  if (platform::NamedEvent::Create(platform::kGuiExitEventName, platform::EventReset::kManual,
                                   false, &exit_event) != kVeskOk) {
    platform::DebugOutput(kTag, "cannot create the exit event");
    return 1;
  }
  platform::ReadinessObject ready;
  if (!script.never_ready()) {
    if (platform::ReadinessObject::Acquire(platform::kGuiReadyMutexName, &ready) != kVeskOk) {
      platform::DebugOutput(kTag, "another GUI program runs");
      return 1;
    }
  }

  sim::ServerModel model;
  sim::SimChannels channels(&script, &model);
  sim::ControlSocket control(&script, &channels, &model);

  // A GUI program whose client is gone has nobody to serve: it ends too,
  // so that a client that died leaves no program behind.
  auto should_end = [&] {
    if (control.quit_requested() || parent == 1 || getppid() != parent) return true;
    const uint32_t exit_after = script.exit_after_ms();
    if (exit_after != 0 && clock.TickCount64() - started >= exit_after) return true;
    return !script.ignore_exit() && exit_event.Wait(0) == platform::WaitResult::kSignaled;
  };
  // With a simulated server the requests go there; it links once the
  // channels are open, so its first pushes find the client.
  std::unique_ptr<sim::ServerRelay> relay;
  if (std::optional<sim::RelayConfig> config = sim::RelayConfigFromEnvironment()) {
    relay = std::make_unique<sim::ServerRelay>(std::move(*config), &channels);
    model.set_forward([&relay](sim::Channel channel, const std::string& request) {
      return relay->Relay(channel, request);
    });
  }
  // The control socket answers once the channels are open, so that a test
  // that reached it can push at once.
  if (ready.held() && channels.Open(should_end)) {
    channels.StartServing();
    if (relay && !relay->Start()) {
      platform::DebugOutput(kTag, "the simulated server cannot start");
      return 1;
    }
  }
  control.Start();
  while (!should_end()) clock.SleepMs(kExitPollMs);

  // Requests waiting for the server are failed first, so that the channel
  // servers can end; then the pushers, whose waits end with the channels.
  if (relay) relay->Abort();
  channels.Stop();
  if (relay) relay->Stop();
  control.Stop();
  ready.Release();
  return 0;
}
