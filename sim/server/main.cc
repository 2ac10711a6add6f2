// VeskSimServer: the simulated server as a program.
//
//   VeskSimServer --dir D            serves D/server.sock and D/control.sock,
//                                    state in D/server.db, until "quit",
//                                    SIGTERM or SIGINT
//   VeskSimServer --dir D --ctl LINE prints the answer of the server running
//                                    on D to one control line
//   VeskSimServer --help             what follows, and the variables it reads
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "platform/app_data.h"
#include "sim/server/link_server.h"
#include "sim/server/sim_server.h"
#include "sim/server/unix_socket.h"

namespace {

constexpr int kControlWaitMs = 120000;

constexpr char kUsage[] =
    "usage: VeskSimServer --dir D             serve D/server.sock and D/control.sock, state in\n"
    "                                         D/server.db, until \"quit\", SIGTERM or SIGINT\n"
    "       VeskSimServer --dir D --ctl LINE  print the answer of the server on D to LINE\n"
    "       VeskSimServer --help | -h         this text\n"
    "\n"
    "Control lines (the full list heads sim/server/server_control.cc):\n"
    "  ping | clients | count GROUP | id GROUP PATH\n"
    "  ls GROUP [PATH]    a folder's items: d|f, size, version, server id, name\n"
    "  tree GROUP         every item of the group by path\n"
    "  mkdir GROUP PATH | write GROUP PATH SIZE SEED | rename GROUP PATH NEWPATH |\n"
    "  delete GROUP PATH  changes made by another device, told to the clients\n"
    "  Paths are '/'-separated from the group's root; a name with spaces goes in\n"
    "  double quotes: ls demo \"My Folder\".\n"
    "\n"
    "A new database holds user \"demo\" with group \"demo\" on drive V.\n"
    "Environment:\n"
    "  VESK_SIM_DEMO_GIB  size of that group's drive in GiB (default 1)\n"
    "  VESK_QUIET         no debug lines; VESK_LOG_TIME: debug lines carry the time\n";

int Usage(FILE* to, int status) {
  std::fputs(kUsage, to);
  return status;
}

// The answer of "ls" and "tree" parts its entries with tabs: one a line here.
void PrintAnswer(std::string answer) {
  std::replace(answer.begin(), answer.end(), '\t', '\n');
  std::printf("%s\n", answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A block's message (256 KiB) is above malloc's mapping threshold: each
  // copy of one would be a fresh mapping whose pages all fault in. Kept in
  // the heap and reused instead.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  using namespace vesk::sim;
  std::string dir;
  std::string ctl;
  bool has_ctl = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      return Usage(stdout, 0);
    }
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--ctl") == 0 && i + 1 < argc) {
      ctl = argv[++i];
      has_ctl = true;
    } else {
      return Usage(stderr, 2);
    }
  }
  if (dir.empty()) return Usage(stderr, 2);
  if (has_ctl) {
    const std::string answer = ControlRequest(dir + "/control.sock", ctl, kControlWaitMs);
    PrintAnswer(answer);
    return answer == "unreachable" ? 1 : 0;
  }

  // Ending signals are taken by this thread alone, between checks of "quit".
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  if (!vesk::platform::CreateFolder(dir)) {
    std::fprintf(stderr, "VeskSimServer: cannot make %s\n", dir.c_str());
    return 1;
  }
  try {
    SimServer server(dir);
    LinkServer links(&server);
    if (!links.Start(dir)) return 1;
    const timespec slice{0, 100 * 1000 * 1000};
    while (!server.quit_requested()) {
      if (sigtimedwait(&ending, nullptr, &slice) > 0) break;
    }
    links.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VeskSimServer: %s\n", e.what());
    return 1;
  }
  return 0;
}
