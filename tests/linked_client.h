// A test process acting as a client over the real channels: the client's GUI
// channels start the stand-in GUI program, which relays to a simulated
// server running as its own process. Once linked, a volume (a formatted
// container in a folder) is published under the server's group with the
// server's root id, its command threads send through the channels, and the
// work queue runs the remote work items.
//
// The environment the GUI program inherits (object folder, script, home,
// server socket, user and client names) points into `home`, which the
// caller owns; a client killed with SIGKILL leaves nothing outside it.
#ifndef VESK_TESTS_LINKED_CLIENT_H_
#define VESK_TESTS_LINKED_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/volume/client_state.h"
#include "client/volume/drive_subtree.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::client::testing {

// Reply time-outs long enough for a loaded machine; restarts and polls fast.
GuiChannelTimeouts LinkedTimeouts(uint32_t control1_reply_ms = 30000);

// Polls `done` every 10 ms until it holds, at most `limit_ms`.
bool WaitUntil(const std::function<bool()>& done, int limit_ms = 60000);

// Deletes through the "drive" as the driver would: the container entry
// and the item's tree node go, except for a file under the replacing mark,
// whose delete by the client changes nothing. Nobody else ever has a file
// open.
class EntryRemover : public DriveItemRemover {
 public:
  explicit EntryRemover(int32_t drive) : drive_(drive) {}
  bool RemoveDirectory(std::u16string_view path) override;
  bool DeleteFile(std::u16string_view path) override;
  void SetNormalAttributes(std::u16string_view) override {}
  DriveCallResult OpenExclusive(std::u16string_view) override { return DriveCallResult::kOk; }
  DriveCallResult DeleteFileAt(std::u16string_view path) override;

 private:
  int32_t drive_;
};

struct LinkedClientOptions {
  std::string home;               // the caller's folder for the GUI program's files
  std::string user = "demo";      // the server's user
  std::string client = "tester";  // this client's name at the server
  GuiChannelTimeouts timeouts = LinkedTimeouts();
  uint32_t file_blocks = 64;  // the volume's file blocks of 256 KiB (each container)
};

class LinkedClient {
 public:
  LinkedClient(const scenario::ScenarioServer& server, LinkedClientOptions options);
  // Stops the work queue, the volume's threads and the channels (the GUI
  // program is told to end), and clears what it installed.
  ~LinkedClient();
  LinkedClient(const LinkedClient&) = delete;
  LinkedClient& operator=(const LinkedClient&) = delete;

  // Where handlers are added; before Link, since the server pushes at once.
  GuiDispatcher& dispatcher() { return dispatcher_; }

  // Starts the GUI program and waits (60 s at most) for the server's user
  // information and mount.
  [[nodiscard]] bool Link();

  // Publishes the volume in `folder` (formatted first when `format`, else as
  // an earlier run left it, its stored commands included) under the
  // server's group, and starts the work queue. Every command goes through
  // `tap` first when given (it sees the request and, when one came, the
  // reply); `more` adds queue hooks to the remote ones.
  using Tap = std::function<void(const std::string& request, const std::string* reply)>;
  [[nodiscard]] bool OpenVolume(const std::string& folder, bool format, Tap tap = nullptr,
                                std::function<void(QueueHooks*)> more = nullptr);

  GuiChannels& channels() { return *channels_; }
  QueueVolume& volume() { return *volume_; }
  // The commands the volume's threads sent, in order, as the server got them.
  ScriptedServer& sent() { return sent_; }
  int32_t drive() const { return volume_->drive(); }
  int32_t group_id();
  int64_t root_id();

  // The tree node at a drive path ("\\docs\\a.txt"); none when absent.
  Mcb* Find(std::u16string_view path);

 private:
  const scenario::ScenarioServer& server_;
  LinkedClientOptions options_;
  std::mutex mount_lock_;
  int32_t group_id_ = 0;
  std::string group_uuid_;
  int64_t root_id_ = 0;
  ClientIdentity identity_;
  GuiDispatcher dispatcher_;
  std::unique_ptr<GuiProgram> program_;
  std::unique_ptr<GuiChannels> channels_;
  ScriptedServer sent_;
  std::unique_ptr<QueueVolume> volume_;
  std::unique_ptr<EntryRemover> remover_;
  bool work_queue_started_ = false;
};

// The node's server file id, read under its spin lock (the command threads
// write it under that lock).
uint64_t LockedFileId(Mcb* node);

// The server's id of a path of group "demo" ("docs/a.txt"); -1 when absent.
int64_t ServerId(const scenario::ScenarioServer& server, const std::string& path,
                 const std::string& group = "demo");

}  // namespace vesk::client::testing

#endif  // VESK_TESTS_LINKED_CLIENT_H_
