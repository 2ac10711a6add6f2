// A process killed with SIGKILL while it moves commands to the back of the
// queue leaves every command exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/sync/queue/cmd_queue_store.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::client {
namespace {

constexpr int kRows = 20;

std::string Payload(int n) { return "command-" + std::to_string(n); }

// The child: moves the oldest row to the back for ever, one byte on `out`
// after each move.
[[noreturn]] void RequeueForever(const std::string& path, int out) {
  CmdQueueStore store;
  // Each step fails with its own exit status (2 to 5); the parent sees any of them only as the
  // pipe closing early.
  if (store.Open(path) != kVeskOk) _exit(2);
  for (;;) {
    QueuedCommand row;
    if (store.FetchOldestCommand(&row) != kVeskOk) _exit(3);
    if (store.MoveToBack(row.id, row.cmd.data(), row.cmd.size(), row.delay_ms) != kVeskOk) {
      _exit(4);
    }
    char done = 1;
    // The byte goes out only after MoveToBack has returned, so the parent knows at least that many
    // moves committed; the kill can land in a later move.
    if (write(out, &done, 1) != 1) _exit(5);
  }
}

// Going through the oldest row count times visits each row once, since each row read goes to the
// back; sorting makes the comparison ignore order.
std::vector<std::string> AllPayloads(CmdQueueStore& store) {
  std::vector<std::string> payloads;
  QueuedCommand row;
  // Read every row by moving through the queue once.
  int64_t count = 0;
  EXPECT_EQ(store.CountQueuedCommands(&count), kVeskOk);
  for (int64_t i = 0; i < count; ++i) {
    EXPECT_EQ(store.FetchOldestCommand(&row), kVeskOk);
    payloads.emplace_back(row.cmd.begin(), row.cmd.end());
    EXPECT_EQ(store.MoveToBack(row.id, row.cmd.data(), row.cmd.size(), 0), kVeskOk);
  }
  std::sort(payloads.begin(), payloads.end());
  return payloads;
}

TEST(CmdQueueCrashTest, KillDuringRequeueLeavesNeitherDuplicateNorLoss) {
  platform::testing::TempDir dir;
  const std::string path = dir.Sub("veskop.dat");
  std::vector<std::string> expected;
  {
    // This store closes at the end of the block, before any child is forked.
    CmdQueueStore store;
    ASSERT_EQ(store.Open(path), kVeskOk);
    for (int i = 0; i < kRows; ++i) {
      std::string body = Payload(i);
      ASSERT_EQ(store.EnqueueCommand(0, i, "0123456789abcdef0123456789abcdef", 14, body.data(),
                                     body.size(), 0),
                kVeskOk);
      expected.push_back(body);
    }
  }
  std::sort(expected.begin(), expected.end());

  // 23 and 40 pass the 20 rows, so the child has gone round the whole queue at least once before
  // the kill.
  for (int moves_before_kill : {1, 2, 5, 11, 23, 40}) {
    SCOPED_TRACE(moves_before_kill);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      RequeueForever(path, pipe_fds[1]);
    }
    close(pipe_fds[1]);
    int seen = 0;
    char byte;
    while (seen < moves_before_kill && read(pipe_fds[0], &byte, 1) == 1) ++seen;
    ASSERT_EQ(seen, moves_before_kill) << "the child stopped early";
    // SIGKILL gives the child no chance to finish a transaction it has begun.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A signalled end shows the child was still moving rows, not stopped by one of its _exit
    // codes.
    EXPECT_TRUE(WIFSIGNALED(status));
    close(pipe_fds[0]);

    // This connection closes at the end of the loop body, before the next fork.
    CmdQueueStore store;
    ASSERT_EQ(store.Open(path), kVeskOk);
    EXPECT_EQ(AllPayloads(store), expected);
  }
}

}  // namespace
}  // namespace vesk::client
