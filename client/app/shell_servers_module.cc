/*
 * Creates the two shell channels, keeps them for the rest of the process and runs one server
 * thread on each. Prepare must succeed before Start. Each Start makes a fresh shared State that
 * both threads count down as they end. Stop raises its flag, wakes both servers and waits a
 * bounded time for the count before joining or detaching them.
 */
#include "client/app/shell_servers_module.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "client/app/client_app.h"
#include "client/app/command_server.h"
#include "client/app/query_server.h"
#include "client/volume/drive_records.h"
#include "platform/debug_log.h"
#include "platform/shell_channels.h"

namespace vesk::client {
namespace {

// Every channel the process made. Never destroyed: record writers and the
// extension's posters may use them until the process ends.
struct KeptChannels {
  std::mutex lock;
  std::vector<std::unique_ptr<CommandChannelObjects>> command;
  std::vector<std::unique_ptr<QueryChannelObjects>> query;
};

// Allocated and never freed, so the channels stay alive at process exit for any thread left
// behind.
KeptChannels& Kept() {
  static KeptChannels* kept = new KeptChannels();
  return *kept;
}

}  // namespace

bool ShellServersModule::Prepare() {
  auto command = std::make_unique<CommandChannelObjects>();
  auto query = std::make_unique<QueryChannelObjects>();
  ResultCode rc = CreateCommandChannel(command.get());
  if (rc != kVeskOk) {
    platform::DebugOutput("shell", "cannot create the command channel (0x%08x)", rc);
    return false;
  }
  // On failure here `command` is destroyed with its scope and command_ and query_ stay null, so
  // Start refuses.
  rc = CreateQueryChannel(query.get());
  if (rc != kVeskOk) {
    platform::DebugOutput("shell", "cannot create the query channel (0x%08x)", rc);
    return false;
  }
  command_ = command.get();
  query_ = query.get();
  {
    KeptChannels& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.command.push_back(std::move(command));
    kept.query.push_back(std::move(query));
  }
  // Attached only after the objects are kept, so the drive records point into a mapping that is
  // never unmapped.
  AttachDriveRecords(platform::DriveRecordsIn(query_->mapping.data()));
  return true;
}

bool ShellServersModule::Start() {
  if (command_ == nullptr || query_ == nullptr) return false;
  auto state = std::make_shared<State>();
  // Set before either thread starts, so Stop's wait sees both threads counted even if one ends at
  // once.
  state->running = 2;
  auto stop_requested = [state] {
    return state->stop.load(std::memory_order_acquire) || ServersStopRequested();
  };
  auto run = [state](auto body) {
    return [state, body] {
      body();
      {
        std::lock_guard<std::mutex> lock(state->mu);
        --state->running;
      }
      state->cv.notify_all();
    };
  };
  CommandChannelObjects* command = command_;
  QueryChannelObjects* query = query_;
  state_ = state;
  command_thread_ =
      std::thread(run([command, stop_requested] { CommandServerThread(command, stop_requested); }));
  query_thread_ =
      std::thread(run([query, stop_requested] { QueryServerThread(query, stop_requested); }));
  return true;
}

void ShellServersModule::Stop() {
  if (!state_) return;
  state_->stop.store(true, std::memory_order_release);
  // Wakes both servers at once; a wake-up with nothing posted does nothing.
  if (command_ != nullptr) command_->event.Set();
  if (query_ != nullptr) query_->posted.Set();
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    // Waits at most kStopWaitMs for both threads to count down; a plain join could block on a
    // server stuck in a command's action.
    ended = state_->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                [&] { return state_->running == 0; });
  }
  if (ended) {
    command_thread_.join();
    query_thread_.join();
  } else {
    platform::DebugOutput("shell", "the shell servers did not end in %u ms; left behind",
                          kStopWaitMs);
    // Detached threads hold only their copy of the State and the kept channels, never the module.
    command_thread_.detach();
    query_thread_.detach();
  }
  // With no State, a later Stop returns at once until Start runs again.
  state_.reset();
}

}  // namespace vesk::client
