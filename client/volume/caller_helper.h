// Starts a copy of the caller_helper program under a given file name, for
// the tests of the application rules: the copy runs with that executable
// name and reports the id of its second thread.
#ifndef VESK_CLIENT_VOLUME_CALLER_HELPER_H_
#define VESK_CLIENT_VOLUME_CALLER_HELPER_H_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process.h"

extern char** environ;

namespace vesk::client::testing {

class CallerHelper {
 public:
  // Copies the helper into `folder` as `name` and starts it.
  CallerHelper(const std::string& folder, const std::string& name) {
    std::string own;
    if (platform::OwnProgramFolder(&own) != kVeskOk) return;
    const std::filesystem::path copy = std::filesystem::path(folder) / name;
    std::error_code error;
    std::filesystem::copy_file(own + "/caller_helper", copy,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return;
    int in[2];
    int out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string path = copy.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    FILE* reader = ::fdopen(out[0], "r");
    long tid = 0;
    if (reader != nullptr && std::fscanf(reader, "%ld", &tid) == 1) second_thread_ = tid;
    if (reader != nullptr) std::fclose(reader);
  }
  ~CallerHelper() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  CallerHelper(const CallerHelper&) = delete;
  CallerHelper& operator=(const CallerHelper&) = delete;

  bool ok() const { return pid_ > 0 && second_thread_ > 0; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  uint32_t second_thread() const { return static_cast<uint32_t>(second_thread_); }

 private:
  pid_t pid_ = -1;
  long second_thread_ = 0;
  int stdin_ = -1;
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_VOLUME_CALLER_HELPER_H_
