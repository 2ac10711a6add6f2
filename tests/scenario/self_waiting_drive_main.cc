// A FUSE drive whose lookups are never answered, and a thread of the same
// process that looks a name up on it: the process then waits on itself, as
// a client does that is killed while its own call on its drive is being
// served. Arguments: the mount point, and a file made once the lookup has
// reached its handler. The drive is of the client's kind (fuse.vesk), so
// that a client takes it for one an earlier run of its own left.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

const char* g_reached = nullptr;

void Lookup(fuse_req_t, fuse_ino_t, const char*) {
  std::ofstream(g_reached) << "reached";
  for (;;) pause();  // the answer never comes
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  g_reached = argv[2];
  fuse_lowlevel_ops ops{};
  ops.lookup = Lookup;
  char name[] = "self_waiting_drive";
  char option[] = "-o";
  char subtype[] = "subtype=vesk";
  char* args[] = {name, option, subtype};
  fuse_args fuse_arguments = FUSE_ARGS_INIT(3, args);
  fuse_session* session = fuse_session_new(&fuse_arguments, &ops, sizeof(ops), nullptr);
  if (session == nullptr || fuse_session_mount(session, argv[1]) != 0) return 1;
  const std::string path = std::string(argv[1]) + "/name";
  std::thread asker([&path] {
    struct stat st {};
    (void)stat(path.c_str(), &st);
  });
  asker.detach();
  fuse_session_loop(session);
  return 0;
}
