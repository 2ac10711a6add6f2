#include "client/app/shell_servers_module.h"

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
  AttachDriveRecords(platform::DriveRecordsIn(query_->mapping.data()));
  return true;
}

bool ShellServersModule::StopRequested() const {
  return stop_.load(std::memory_order_acquire) || ServersStopRequested();
}

bool ShellServersModule::Start() {
  if (command_ == nullptr || query_ == nullptr) return false;
  stop_.store(false, std::memory_order_release);
  auto stop_requested = [this] { return StopRequested(); };
  command_thread_ =
      std::thread([this, stop_requested] { CommandServerThread(command_, stop_requested); });
  query_thread_ =
      std::thread([this, stop_requested] { QueryServerThread(query_, stop_requested); });
  return true;
}

void ShellServersModule::Stop() {
  stop_.store(true, std::memory_order_release);
  // Wakes both servers at once; a wake-up with nothing posted does nothing.
  if (command_ != nullptr) command_->event.Set();
  if (query_ != nullptr) query_->posted.Set();
  if (command_thread_.joinable()) command_thread_.join();
  if (query_thread_.joinable()) query_thread_.join();
}

}  // namespace vesk::client
