// A client killed between the server's answer to a create and the delete of
// the create's row. The client runs in forked processes over the real
// channels: the first run is killed (SIGKILL) the moment the server's
// acceptance of its create arrives; the second opens the same volume and
// command queue, sends the create again (the server knows the file by its
// GUID and gives the same id) and then the rename. The server ends with one
// file, renamed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/sync/queue/cmd_builders.h"
#include "client/volume/namespace_ops.h"
#include "platform/testing/temp_ipc_dir.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "tests/linked_client.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::client {
namespace {

using testing::LinkedClient;
using testing::WaitUntil;

// Exit codes of a run that ended by itself.
enum RunExit {
  kRunDone = 0,
  kNoLink = 10,
  kNoVolume = 11,
  kNotKilled = 12,
  kNoFile = 13,
  kRowsLeft = 14,
  kWrongId = 15,
};

// Whether `request` is a create and `reply` the server's acceptance of it.
bool CreateAccepted(const std::string& request, const std::string* reply) {
  VeskCmdCode code = CMD_Status;
  if (reply == nullptr || ReadCmdCode(request.data(), request.size(), &code) != kVeskOk ||
      code != CMD_CreateFile) {
    return false;
  }
  VeskRetCreateFile answer;
  return answer.ParsePartialFromString(*reply) && answer.status().status() == VESK2_SUCCESS &&
         answer.cmdhead().fileid() != 0;
}

// Run 1: formats the volume, makes a file, queues its create and rename,
// and dies as the create's acceptance arrives.
int FirstRun(const scenario::ScenarioServer& server, const std::string& home,
             const std::string& volume) {
  LinkedClient client(server, testing::LinkedClientOptions{home});
  if (!client.Link()) return kNoLink;
  auto die_on_acceptance = [](const std::string& request, const std::string* reply) {
    if (CreateAccepted(request, reply)) raise(SIGKILL);
  };
  if (!client.OpenVolume(volume, true, die_on_acceptance)) return kNoVolume;
  testing::QueueVolume& v = client.volume();
  Mcb* file = v.Create(v.root(), u"a.txt");
  // Renamed as the driver renames: the entry, then the row. The create goes
  // with the name of its sending.
  if (file == nullptr || v.QueueCreate(file) != kVeskOk ||
      InternalRenameInode(v.drive(), kMainContainer, file->inode_number, v.root()->inode_number,
                          v.root()->inode_number, u"b.txt") != kVeskOk ||
      v.QueueRename(file, u"b.txt") != kVeskOk) {
    return kNoFile;
  }
  WaitUntil([] { return false; }, 120000);
  return kNotKilled;
}

// Run 2: opens the volume and queue the first run left, and waits until
// every stored command went; the file has the id the server holds.
int SecondRun(const scenario::ScenarioServer& server, const std::string& home,
              const std::string& volume) {
  LinkedClient client(server, testing::LinkedClientOptions{home});
  if (!client.Link()) return kNoLink;
  if (!client.OpenVolume(volume, false)) return kNoVolume;
  testing::QueueVolume& v = client.volume();
  if (!WaitUntil([&] { return v.Rows() == 0; }, 120000)) return kRowsLeft;
  Mcb* file = client.Find(u"\\b.txt");
  if (file == nullptr) return kNoFile;
  const int64_t id = testing::ServerId(server, "b.txt");
  return id > 0 && testing::LockedFileId(file) == static_cast<uint64_t>(id) ? kRunDone : kWrongId;
}

// Runs `run` in a child and waits for its end (at most 180 s); the wait
// status, or -1 when it had to be killed.
template <typename Run>
int InChild(Run run) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(run());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

TEST(QueueKillTest, ACreateAcceptedJustBeforeTheKillIsSentAgainAndMakesOneFile) {
  scenario::ScenarioServer server;
  ASSERT_TRUE(server.Start());
  platform::testing::TempDir dir;
  const std::string volume = dir.Sub("volume");
  const std::string home1 = dir.Sub("run1");
  const std::string home2 = dir.Sub("run2");
  for (const std::string& folder : {volume, home1, home2}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }

  const int first = InChild([&] { return FirstRun(server, home1, volume); });
  ASSERT_TRUE(WIFSIGNALED(first) && WTERMSIG(first) == SIGKILL)
      << "run 1 ended with status " << first;
  const int64_t id = testing::ServerId(server, "b.txt");
  ASSERT_GT(id, 0) << "the server accepted the create";
  EXPECT_EQ(testing::ServerId(server, "a.txt"), -1);

  const int second = InChild([&] { return SecondRun(server, home2, volume); });
  ASSERT_TRUE(WIFEXITED(second)) << "run 2 ended with status " << second;
  EXPECT_EQ(WEXITSTATUS(second), kRunDone);
  EXPECT_EQ(testing::ServerId(server, "b.txt"), id);
  EXPECT_EQ(testing::ServerId(server, "a.txt"), -1);
  EXPECT_EQ(server.Control("count demo"), "count 1");
}

}  // namespace
}  // namespace vesk::client
