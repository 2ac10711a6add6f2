/*
 * Tests the command queue's start and stop cycle against a real store in a temporary folder: rows
 * that survive a restart, a store that cannot open, a damaged database being replaced, a refused
 * folder name, memory queue ordering, and concurrent writers feeding a sender thread. Each test
 * starts from the fixture, which points the container folder at a fresh temporary directory.
 * TearDown stops the queue and clears the thread mains and loss report, so hooks set by one test
 * do not reach the next.
 */
#include "client/sync/queue/cmd_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/volume/drive_context.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::client {
namespace {

using platform::testing::TempDir;

constexpr char kUuid[] = "0123456789abcdef0123456789abcdef";

// Zero-fills the whole array before copying, so a shorter folder name is always followed by a
// terminator.
void SetFolder(DriveContext* context, const std::u16string& folder) {
  std::fill(std::begin(context->fs_params.container_folder),
            std::end(context->fs_params.container_folder), u'\0');
  std::copy(folder.begin(), folder.end(), context->fs_params.container_folder);
}

// Maps each byte to one char16_t unit, which gives the right text only for ASCII paths.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class CmdQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFolder(&context_, Wide(dir_.path())); }
  // Stopping here also covers tests that return early after an ASSERT failure. Resetting the hooks
  // to nullptr keeps later tests from using this test's thread mains or loss report.
  void TearDown() override {
    StopCmdQueue(&context_);
    SetCmdQueueThreadMains(nullptr, nullptr);
    SetCmdQueueLossReport(nullptr);
  }

  TempDir dir_;
  DriveContext context_;
};

TEST_F(CmdQueueTest, RowsLeftFromAnEarlierRunGetOneWakeUpEach) {
  ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
  ASSERT_NE(context_.cmd_queue, nullptr);
  // A fresh store has no rows, so there are no wake-ups.
  EXPECT_EQ(context_.cmd_queue->queue_semaphore.count(), 0);
  for (int i = 0; i < 3; ++i) {
    std::string body = "cmd" + std::to_string(i);
    ASSERT_EQ(
        context_.cmd_queue->store.EnqueueCommand(0, i, kUuid, 12, body.data(), body.size(), 0),
        kVeskOk);
  }
  StopCmdQueue(&context_);
  EXPECT_EQ(context_.cmd_queue, nullptr);

  ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
  // A restart posts one wake-up per surviving row: three rows were enqueued, so the count is 3.
  EXPECT_EQ(context_.cmd_queue->queue_semaphore.count(), 3);
  for (int i = 0; i < 3; ++i) {
    QueuedCommand row;
    // FetchOldestCommand returns rows in insertion order (cmd0, cmd1, cmd2), and deleting each one
    // makes the next row the oldest.
    ASSERT_EQ(context_.cmd_queue->store.FetchOldestCommand(&row), kVeskOk);
    EXPECT_EQ(std::string(row.cmd.begin(), row.cmd.end()), "cmd" + std::to_string(i));
    ASSERT_EQ(context_.cmd_queue->store.DeleteQueuedCommand(row.id), kVeskOk);
  }
}

TEST_F(CmdQueueTest, AStoreThatCannotOpenFailsEveryOperation) {
  // The subdirectory was never created, so the store cannot open. Start still leaves a state
  // object, whose operations then return kVeskError, and stop still frees it.
  SetFolder(&context_, Wide(dir_.Sub("missing")));
  EXPECT_EQ(StartCmdQueue(&context_), kVeskError);
  ASSERT_NE(context_.cmd_queue, nullptr);
  EXPECT_EQ(context_.cmd_queue->store.EnqueueCommand(0, 1, kUuid, 12, "x", 1, 0), kVeskError);
  StopCmdQueue(&context_);
  EXPECT_EQ(context_.cmd_queue, nullptr);
}

// Set by the loss report below.
std::atomic<int> g_losses{0};
std::string g_lost_path;  // written before g_losses counts up

void CountLoss(DriveContext*, const std::string& set_aside_path) {
  g_lost_path = set_aside_path;
  g_losses.fetch_add(1);
}

TEST_F(CmdQueueTest, ADamagedDatabaseIsSetAsideAndItsLossReportedOnce) {
  SetCmdQueueLossReport(CountLoss);
  // The counter is global and outlives earlier tests in the same binary, so it is reset here.
  g_losses = 0;
  ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
  StopCmdQueue(&context_);
  EXPECT_EQ(g_losses.load(), 0) << "a sound database lost nothing";

  {
    // Overwrites the file the store opens with 8192 copies of one byte, so it no longer reads as a
    // database.
    std::ofstream out(dir_.Sub("veskop.dat"), std::ios::binary | std::ios::trunc);
    out << std::string(8192, '\x17');
  }
  // Start still succeeds: the damaged file is moved to set_aside_path, an empty store takes its
  // place, and the loss is reported once, with no rows and no wake-ups.
  ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
  EXPECT_EQ(g_losses.load(), 1);
  EXPECT_EQ(g_lost_path, context_.cmd_queue->store.set_aside_path());
  EXPECT_TRUE(std::ifstream(g_lost_path).good());
  int64_t rows = -1;
  ASSERT_EQ(context_.cmd_queue->store.CountQueuedCommands(&rows), kVeskOk);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(context_.cmd_queue->queue_semaphore.count(), 0);
}

// Every unit is 'a', so there is no terminator in the array and start must refuse the folder.
TEST_F(CmdQueueTest, AnUnterminatedFolderIsRefused) {
  std::fill(std::begin(context_.fs_params.container_folder),
            std::end(context_.fs_params.container_folder), u'a');
  EXPECT_EQ(StartCmdQueue(&context_), kVeskError);
}

TEST_F(CmdQueueTest, MemoryQueuePlacement) {
  ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
  CmdQueueState* queue = context_.cmd_queue;
  struct Step {
    int32_t code;
    MemQueueEnd end;
  };
  // Trace: 1 back gives [1], 2 front gives [2,1], 3 back gives [2,1,3], 4 front gives [4,2,1,3].
  // Each push posts one wake-up, so the count is 4.
  const Step steps[] = {{1, MemQueueEnd::kBack},
                        {2, MemQueueEnd::kFront},
                        {3, MemQueueEnd::kBack},
                        {4, MemQueueEnd::kFront}};
  for (const Step& step : steps) {
    MemQueueEntry* entry = NewMemQueueEntry(new uint8_t[3]{1, 2, 3}, 3);
    ASSERT_NE(entry, nullptr);
    entry->cmd_code = step.code;
    PushMemQueue(queue, entry, step.end);
  }
  EXPECT_EQ(queue->mem_queue_semaphore.count(), 4);
  std::vector<int32_t> order;
  // PopMemQueueFront returns nullptr once the queue is empty, which ends the loop.
  while (MemQueueEntry* entry = PopMemQueueFront(queue)) {
    order.push_back(entry->cmd_code);
    FreeMemQueueEntry(entry);
  }
  EXPECT_EQ(order, (std::vector<int32_t>{4, 2, 1, 3}));
  // Entries left on the queue are freed by the stop (checked by asan).
  PushMemQueue(queue, NewMemQueueEntry(new uint8_t[8], 8), MemQueueEnd::kBack);
}

// A stand-in sender: takes one wake-up per row and deletes the oldest row.
std::mutex g_sent_lock;
std::vector<std::string> g_sent;

// Takes one wake-up per row and checks the stop flag only after waking, so stop must release the
// semaphore for this thread to end. A failed fetch uses up its wake-up. The row is marked as
// sending while its body is recorded, and MarkSending(0) clears the mark before the row is
// deleted.
void DrainingProcessor(DriveContext* context) {
  CmdQueueState* queue = context->cmd_queue;
  for (;;) {
    queue->queue_semaphore.Acquire();
    if (queue->queue_stop.load(std::memory_order_acquire) != 0) return;
    QueuedCommand row;
    if (queue->store.FetchOldestCommand(&row) != kVeskOk) continue;
    queue->store.MarkSending(row.id);
    {
      std::lock_guard<std::mutex> guard(g_sent_lock);
      g_sent.emplace_back(row.cmd.begin(), row.cmd.end());
    }
    queue->store.MarkSending(0);
    EXPECT_EQ(queue->store.DeleteQueuedCommand(row.id), kVeskOk);
  }
}

// Only uses up memory-queue wake-ups, and returns once stop is set.
void IdleMemThread(DriveContext* context) {
  CmdQueueState* queue = context->cmd_queue;
  for (;;) {
    queue->mem_queue_semaphore.Acquire();
    if (queue->queue_stop.load(std::memory_order_acquire) != 0) return;
  }
}

TEST_F(CmdQueueTest, ConcurrentBuildersAndTheSenderLoseNothing) {
  g_sent.clear();
  SetCmdQueueThreadMains(DrainingProcessor, IdleMemThread);
  ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
  CmdQueueState* queue = context_.cmd_queue;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> builders;
  for (int t = 0; t < kThreads; ++t) {
    builders.emplace_back([queue, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        // Holding the store lock across the insert and the release pairs each stored row with
        // exactly one wake-up. A failed insert posts none.
        std::lock_guard guard(queue->store.lock());
        if (queue->store.EnqueueCommand(0, i, kUuid, 14, body.data(), body.size(), 0) == kVeskOk) {
          queue->queue_semaphore.Release();
        }
      }
    });
  }
  for (std::thread& builder : builders) builder.join();
  // Wait for the sender to empty the table.
  for (;;) {
    int64_t rows = 0;
    ASSERT_EQ(queue->store.CountQueuedCommands(&rows), kVeskOk);
    if (rows == 0) break;
    std::this_thread::yield();
  }
  StopCmdQueue(&context_);
  std::lock_guard<std::mutex> guard(g_sent_lock);
  // Expects 4 × 25 = 100 bodies in all.
  ASSERT_EQ(g_sent.size(), static_cast<size_t>(kThreads * kPerThread));
  // Each builder's rows went out in the order it stored them.
  for (int t = 0; t < kThreads; ++t) {
    int next = 0;
    for (const std::string& body : g_sent) {
      // rfind with position 0 is a starts-with test. Thread numbers stay below 4, so the prefix
      // "1:" cannot match the bodies of another thread.
      if (body.rfind(std::to_string(t) + ":", 0) == 0) {
        EXPECT_EQ(body, std::to_string(t) + ":" + std::to_string(next));
        ++next;
      }
    }
    EXPECT_EQ(next, kPerThread);
  }
}

// Both thread mains block in Acquire, so stop has to wake them.
TEST_F(CmdQueueTest, StopEndsWaitingThreads) {
  SetCmdQueueThreadMains(DrainingProcessor, IdleMemThread);
  ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
  StopCmdQueue(&context_);  // returns only once both threads have ended
  EXPECT_EQ(context_.cmd_queue, nullptr);
  StopCmdQueue(&context_);  // a second stop does nothing
}

}  // namespace
}  // namespace vesk::client
