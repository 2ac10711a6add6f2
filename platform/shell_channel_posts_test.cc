/*
 * Tests PostShellCommand and PostOverlayQuery against server-side objects the tests create
 * themselves, each fixture holding a testing::TempIpcDir. CommandChannel and QueryChannel create
 * the named objects a server would own. Threads play the server, a writer that dies holding the
 * mutex, and posters racing each other. The checks cover refusal without a server or with bad
 * input, copying only the given bytes, keeping an unread command, treating an abandoned block as
 * free, and losing or swapping no command or answer under contention.
 */
#include "platform/shell_channel_posts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/shell_channels.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform {
namespace {

// The server's objects of the command channel.
struct CommandChannel {
  NamedMutex mutex;
  NamedEvent event;
  NamedMapping mapping;
  bool Create() {
    // The && chain stops at the first object that fails, and Create then reports false; the event
    // is auto-reset.
    return NamedMutex::Create(kShellCommandMutexName, false, &mutex) == kVeskOk &&
           NamedEvent::Create(kShellCommandEventName, EventReset::kAuto, false, &event) ==
               kVeskOk &&
           NamedMapping::Create(kShellCommandMappingName, kShellCommandMappingSize, &mapping) ==
               kVeskOk;
  }
  ShellCommandBlock* block() { return reinterpret_cast<ShellCommandBlock*>(mapping.data()); }
};

class PostShellCommandTest : public ::testing::Test {
 protected:
  testing::TempIpcDir dir_;
};

TEST_F(PostShellCommandTest, NothingIsPostedWithoutAServerOrWithABadLength) {
  ShellCommandBlock block{};
  block.command = kShellCommandWakeClient;
  // The channel objects do not exist yet, so opening them fails before any length check.
  EXPECT_EQ(PostShellCommand(&block, kWakeBlockLength, 100), kVeskItemNotExisted);
  CommandChannel channel;
  ASSERT_TRUE(channel.Create());
  // 4 bytes is less than the command word and mapping size + 1 exceeds the block, so both are
  // refused.
  EXPECT_EQ(PostShellCommand(&block, 4, 100), kVeskError);
  EXPECT_EQ(PostShellCommand(&block, kShellCommandMappingSize + 1, 100), kVeskError);
  // The command word is still 0, so neither refused post wrote anything.
  EXPECT_EQ(channel.block()->command, 0);
}

TEST_F(PostShellCommandTest, WritesOnlyItsBytesIntoAFreeBlockAndSetsTheEvent) {
  CommandChannel channel;
  ASSERT_TRUE(channel.Create());
  // Filling paths with 0xEE exposes any byte the poster writes beyond its length.
  std::memset(channel.block()->paths, 0xEE, sizeof(channel.block()->paths));
  ShellCommandBlock block{};
  block.command = kShellCommandWakeClient;
  block.parameter = 99;  // past the 16 bytes: not sent
  ASSERT_EQ(PostShellCommand(&block, kWakeBlockLength, 100), kVeskOk);
  EXPECT_EQ(channel.block()->command, kShellCommandWakeClient);
  // parameter stays 0 and paths keeps its fill, so only the first kWakeBlockLength bytes were
  // copied.
  EXPECT_EQ(channel.block()->parameter, 0);
  EXPECT_EQ(channel.block()->paths[0], 0xEEEE);
  // A zero-timeout wait reports kSignaled only because the poster set the event.
  EXPECT_EQ(channel.event.Wait(0), WaitResult::kSignaled);
}

TEST_F(PostShellCommandTest, AnUnreadCommandIsNeverOverwritten) {
  CommandChannel channel;
  ASSERT_TRUE(channel.Create());
  channel.block()->command = kShellCommandFileHistory;
  channel.block()->parameter = 1;
  FakeClock clock;  // the poster's pauses move it on
  SetClock(&clock);
  ShellCommandBlock block{};
  block.command = kShellCommandWakeClient;
  // The block already holds an unread command, so every round finds it busy; the fake clock
  // advances through the pauses until the 500 ms run out.
  ResultCode rc = PostShellCommand(&block, kWakeBlockLength, 500);
  SetClock(nullptr);
  EXPECT_EQ(rc, kVeskLockedByOther);
  EXPECT_EQ(channel.block()->command, kShellCommandFileHistory);
  EXPECT_EQ(channel.block()->parameter, 1);
  // kTimeout shows the event was never set.
  EXPECT_EQ(channel.event.Wait(0), WaitResult::kTimeout);
}

TEST_F(PostShellCommandTest, ABlockLeftByAWriterThatDiedIsFree) {
  CommandChannel channel;
  ASSERT_TRUE(channel.Create());
  // The thread takes the mutex and ends without releasing it, so the next wait on it reports
  // abandonment.
  std::thread dying([] {
    NamedMutex mutex;
    ASSERT_EQ(NamedMutex::Open(kShellCommandMutexName, &mutex), kVeskOk);
    ASSERT_EQ(mutex.Wait(kWaitInfinite), WaitResult::kSignaled);
    // Ends holding the mutex, half-way through its block.
  });
  dying.join();
  // The busy command is written after the writer died; only the abandonment lets the post
  // overwrite it.
  channel.block()->command = kShellCommandFileSecurity;
  ShellCommandBlock block{};
  block.command = kShellCommandWakeClient;
  ASSERT_EQ(PostShellCommand(&block, kWakeBlockLength, 5000), kVeskOk);
  EXPECT_EQ(channel.block()->command, kShellCommandWakeClient);
}

// Two writers race to post 200 commands each; a server reads each block and
// clears its command under the mutex. Every command a writer was told it
// posted is acted on exactly once.
TEST_F(PostShellCommandTest, RacingWritersLoseNoCommand) {
  CommandChannel channel;
  ASSERT_TRUE(channel.Create());
  std::atomic<bool> stop{false};
  std::mutex acted_lock;
  std::multiset<int64_t> acted;
  // The server handles one block per wake. Clearing the command under the mutex is what frees the
  // block for the next poster.
  std::thread server([&] {
    while (!stop.load()) {
      // The 50 ms wait lets the loop see `stop` soon after the writers finish.
      if (channel.event.Wait(50) != WaitResult::kSignaled) continue;
      ASSERT_EQ(channel.mutex.Wait(kWaitInfinite), WaitResult::kSignaled);
      ShellCommandBlock* block = channel.block();
      if (block->command != 0) {
        std::lock_guard<std::mutex> hold(acted_lock);
        acted.insert(block->parameter);
        block->command = 0;
      }
      channel.mutex.Release();
    }
  });
  constexpr int kPerWriter = 200;
  std::multiset<int64_t> posted[2];
  auto writer = [&](int id) {
    for (int i = 0; i < kPerWriter; ++i) {
      ShellCommandBlock block{};
      block.command = kShellCommandFileSecurity;
      // id * 1000 + i makes every command distinct: writer 1's seventh command is 1006.
      block.parameter = id * 1000 + i;
      // Twenty-four bytes reach past the wake length to include parameter, the value the server
      // records.
      if (PostShellCommand(&block, 24, 60000) == kVeskOk) posted[id].insert(block.parameter);
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();
  std::multiset<int64_t> all = posted[0];
  all.insert(posted[1].begin(), posted[1].end());
  // Waits up to about 120 s, 1 ms at a time, for the server to act on all posted commands.
  for (int i = 0; i < 120000; ++i) {  // the last command may still be in flight
    {
      std::lock_guard<std::mutex> hold(acted_lock);
      if (acted.size() >= all.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  server.join();
  // Comparing multisets shows each posted command acted on once, with none doubled and none extra.
  EXPECT_EQ(acted, all);
  EXPECT_EQ(all.size(), 2u * kPerWriter);  // with a 60 s limit nobody gives up
}

// The server's objects of the drive-and-query channel.
struct QueryChannel {
  NamedMutex poster_lock;
  NamedMutex mutex;
  NamedEvent posted;
  NamedEvent answered;
  NamedMapping mapping;
  bool Create() {
    // The posters' lock is created too; PostOverlayQuery fails to open the channel without it.
    return NamedMutex::Create(kShellQueryPosterLockName, false, &poster_lock) == kVeskOk &&
           NamedMutex::Create(kShellQueryMutexName, false, &mutex) == kVeskOk &&
           NamedEvent::Create(kShellQueryPostedEventName, EventReset::kAuto, false, &posted) ==
               kVeskOk &&
           NamedEvent::Create(kShellQueryAnsweredEventName, EventReset::kAuto, false, &answered) ==
               kVeskOk &&
           NamedMapping::Create(kShellQueryMappingName, kShellQueryMappingSize, &mapping) ==
               kVeskOk;
  }
  // The query block sits inside the larger mapping, so it is located through OverlayQueryIn, not
  // at the mapping's start.
  OverlayQueryBlock* query() { return OverlayQueryIn(mapping.data()); }
};

class PostOverlayQueryTest : public ::testing::Test {
 protected:
  testing::TempIpcDir dir_;
};

TEST_F(PostOverlayQueryTest, RefusesWhatCannotBeAskedWhole) {
  int32_t answer = -1;
  // No channel objects exist yet, so the poster reports no server.
  EXPECT_EQ(PostOverlayQuery(22, 1, u"E:\\a", 100, &answer), kVeskItemNotExisted);
  QueryChannel channel;
  ASSERT_TRUE(channel.Create());
  EXPECT_EQ(PostOverlayQuery(0, 1, u"E:\\a", 100, &answer), kVeskError);
  std::u16string too_long(kOverlayQueryPathChars + 1, u'x');
  EXPECT_EQ(PostOverlayQuery(22, 1, too_long, 100, &answer), kVeskError);
  // The path's embedded NUL, the fourth of its five characters, makes it unaskable.
  EXPECT_EQ(PostOverlayQuery(22, 1, std::u16string(u"E:\\\0a", 5), 100, &answer), kVeskError);
  EXPECT_EQ(channel.query()->code, 0);
  // Code still 0 and answer untouched: refused queries write nothing.
  EXPECT_EQ(answer, -1);
}

// Without a server's answer (only a stale answer event) the poster takes
// nothing and withdraws its query.
TEST_F(PostOverlayQueryTest, NoAnswerInTimeWithdrawsTheQuery) {
  QueryChannel channel;
  ASSERT_TRUE(channel.Create());
  // This stale signal must not count as an answer; the poster resets the event under the mutex
  // before posting, so no answer ever arrives.
  channel.answered.Set();
  int32_t answer = -1;
  EXPECT_EQ(PostOverlayQuery(22, 5, u"E:\\a", 200, &answer), kVeskLockedByOther);
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(channel.query()->code, 0);
  std::u16string path;
  // Withdrawal clears only the code; the posted path stays in the block.
  ASSERT_TRUE(ReadOverlayQueryPath(*channel.query(), &path));
  EXPECT_EQ(path, u"E:\\a");
}

// Posters of several threads each get the answer to their own query.
TEST_F(PostOverlayQueryTest, EachPosterGetsItsOwnAnswer) {
  QueryChannel channel;
  ASSERT_TRUE(channel.Create());
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load()) {
      if (channel.posted.Wait(50) != WaitResult::kSignaled) continue;
      ASSERT_EQ(channel.mutex.Wait(kWaitInfinite), WaitResult::kSignaled);
      OverlayQueryBlock* query = channel.query();
      std::u16string path;
      if (query->code != 0 && ReadOverlayQueryPath(*query, &path)) {
        // The answer names the query: the path's length plus the kind.
        int64_t answer = static_cast<int64_t>(path.size()) + query->kind_answer;
        // The upper 32 bits of the word are kept and the lower 32 replaced; the poster reads only
        // the lower 32.
        query->kind_answer = (query->kind_answer & ~int64_t{0xFFFFFFFF}) | answer;
        // Clearing the code under the mutex before setting `answered` is what lets the poster take
        // this answer as its own.
        query->code = 0;
        channel.answered.Set();
      }
      channel.mutex.Release();
    }
  });
  std::atomic<int> wrong{0};
  auto poster = [&](int id) {
    for (int i = 0; i < 100; ++i) {
      // Path lengths differ by thread and round, so an answer handed to the wrong poster would not
      // match.
      std::u16string path = u"E:\\" + std::u16string(static_cast<size_t>(i + id * 7), u'p');
      int32_t answer = -1;
      if (PostOverlayQuery(22, id, path, 60000, &answer) != kVeskOk ||
          answer != static_cast<int32_t>(path.size()) + id) {
        wrong.fetch_add(1);
      }
    }
  };
  std::thread a(poster, 1);
  std::thread b(poster, 2);
  a.join();
  b.join();
  stop.store(true);
  server.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vesk::platform
