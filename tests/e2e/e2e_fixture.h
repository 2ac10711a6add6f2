// Two clients on one simulated server, each with its own HOME, runtime,
// object folder and drive root, both members of the "demo" group and so
// both mounting its drive. Work happens on the real mounts with ordinary
// file calls; the server's control lines play a third device.
//
// After every scenario the invariants are checked: both drives hold the
// server's tree; the server holds no two items of one name in one folder;
// both clients stop cleanly; each client's containers need no repair and its
// command queue is empty; a canary tree beside the clients' folders is
// untouched. Every wait is a bounded poll.
#ifndef VESK_TESTS_E2E_E2E_FIXTURE_H_
#define VESK_TESTS_E2E_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/scenario/converge.h"
#include "tests/scenario/scenario_client.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::e2e {

using namespace std::chrono_literals;

// The bound of every wait: generous, as the machine may be loaded.
inline constexpr std::chrono::seconds kWaitLimit{120};
inline constexpr char kGroup[] = "demo";

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The drive of `client` (mounted: SetUp waited for it).
  std::string Drive(const scenario::ScenarioClient& client) const;
  // Both drives and the server hold one tree.
  ::testing::AssertionResult Converged();
  // A control line that must answer "ok".
  void Control(const std::string& line);
  // Waits until the server has seen nothing new for a while.
  void Quiet();
  // Waits until `client` has its drive mounted again (after a start).
  ::testing::AssertionResult AwaitMounted(const scenario::ScenarioClient& client);

  scenario::ScenarioServer server_;
  std::unique_ptr<scenario::ScenarioClient> a_;
  std::unique_ptr<scenario::ScenarioClient> b_;
  // Set by a scenario whose end state is checked otherwise.
  bool skip_convergence_ = false;

 private:
  void CheckInvariants();
  // Keeps what a failed scenario leaves for a look afterwards.
  void KeepForLater();
  std::string canary_;
  std::map<std::string, std::string> canary_before_;
  char letter_ = 0;
};

// Whether a drive is mounted at `path` and its own root answers there.
bool DriveMounted(const std::string& path);

// Files and folders under `root`, each with its bytes ("/" for a folder).
std::map<std::string, std::string> ReadTreeBytes(const std::string& root);
// The folders under `home` that hold a volume's containers.
std::vector<std::string> ContainerFolders(const std::string& home);

// The server's item of a name in the group's root: its id and version
// ({-1, -1} when two items hold the name).
struct ServerItem {
  int64_t id = 0;
  int64_t version = 0;
};
std::optional<ServerItem> ServerItemNamed(const std::string& database, const std::string& name);

// open(2) of a drive file, as a user would make it: while the drive holds
// the file to put a received version in place, the open meets EBUSY (a
// sharing violation) and is made again, bounded by kWaitLimit. A file it
// creates gets mode 0644. The descriptor, or -1 with errno.
int OpenDriveFile(const std::string& path, int flags);

// Writes `bytes` as the whole file at `path` (a drive path); a failure names
// the error the open or the write met.
void WriteFile(const std::string& path, const std::string& bytes);

// Writes `bytes` to a new file at `path` and forces it out, as a careful
// program does before it renames the file into place.
void WriteSynced(const std::string& path, const std::string& bytes);

}  // namespace vesk::e2e

#endif  // VESK_TESTS_E2E_E2E_FIXTURE_H_
