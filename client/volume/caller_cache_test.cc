#include "client/volume/caller_cache.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/volume/caller_helper.h"
#include "core/core_test_support.h"
#include "platform/process.h"

namespace vesk::client {
namespace {

struct Identity {
  uint32_t group = 0;
  std::string name;
  bool operator==(const Identity&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Identity& identity) {
    return out << "group " << identity.group << " name \"" << identity.name << '"';
  }
};

Identity FreshRead(uint32_t id) {
  Identity fresh;
  pid_t group = 0;
  if (platform::ThreadGroupId(static_cast<pid_t>(id), &group) == kVeskOk) {
    fresh.group = static_cast<uint32_t>(group);
  }
  if (platform::ExecutableBaseName(static_cast<pid_t>(id), &fresh.name) != kVeskOk) {
    fresh.name.clear();
  }
  return fresh;
}

Identity FromCache(CallerCache& cache, uint32_t id) {
  Identity answer;
  cache.Identify(id, &answer.group, &answer.name);
  return answer;
}

uint32_t OwnThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Makes the next process started get the number `pid`, when the system lets
// this process choose (root in the first pid namespace). Other processes
// starting meanwhile can take it first; the caller checks.
bool NextPidWillBe(uint32_t pid) {
  FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (last == nullptr) return false;
  const bool written = std::fprintf(last, "%u", pid - 1) > 0;
  return std::fclose(last) == 0 && written;
}

TEST(CallerCacheTest, AnswersAsAFreshReadFirstAndLater) {
  core::testing::TempFolder folder;
  testing::CallerHelper helper(folder.path(), "WINWORD.EXE");
  ASSERT_TRUE(helper.ok());
  CallerCache cache;
  const uint32_t ids[] = {static_cast<uint32_t>(getpid()), OwnThreadId(), helper.pid(),
                          helper.second_thread(), 0x7FFFFFF0u, 0};
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    const Identity fresh = FreshRead(id);
    EXPECT_EQ(FromCache(cache, id), fresh);  // read
    EXPECT_EQ(FromCache(cache, id), fresh);  // remembered
  }
  EXPECT_EQ(FromCache(cache, helper.second_thread()).group, helper.pid());
  EXPECT_EQ(FromCache(cache, helper.second_thread()).name, "WINWORD.EXE");
}

TEST(CallerCacheTest, AThreadThatEndedIsNeverAnsweredFromMemory) {
  core::testing::TempFolder folder;
  CallerCache cache;
  std::optional<testing::CallerHelper> first;
  first.emplace(folder.path(), "first.exe");
  ASSERT_TRUE(first->ok());
  const uint32_t thread = first->second_thread();
  const uint32_t first_group = first->pid();
  ASSERT_EQ(FromCache(cache, thread), (Identity{first_group, "first.exe"}));
  first.reset();  // the helper ends and is reaped

  // Its thread's number given to a new process, when it can be arranged:
  // the new process is its own group and has its own name.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!NextPidWillBe(thread)) break;
    testing::CallerHelper second(folder.path(), "second.exe");
    ASSERT_TRUE(second.ok());
    if (second.pid() != thread) continue;
    EXPECT_EQ(FromCache(cache, thread), (Identity{thread, "second.exe"}));
    EXPECT_EQ(FromCache(cache, thread), FreshRead(thread));
    return;
  }
  // Otherwise the number is free or someone else's: a fresh read's answer.
  const Identity fresh = FreshRead(thread);
  EXPECT_NE(FromCache(cache, thread).group, first_group);
  EXPECT_EQ(FromCache(cache, thread).name, fresh.name);
}

TEST(CallerCacheTest, ManyThreadsIdentifyThemselvesAndEachOther) {
  core::testing::TempFolder folder;
  testing::CallerHelper helper(folder.path(), "helper.exe");
  ASSERT_TRUE(helper.ok());
  CallerCache cache;
  const uint32_t own_group = static_cast<uint32_t>(getpid());
  const std::string own_name = FreshRead(own_group).name;
  ASSERT_FALSE(own_name.empty());
  const Identity helper_identity{helper.pid(), "helper.exe"};
  const Identity gone{};

  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // A short-lived thread takes a slot another thread may hold.
        std::thread([&] {
          if (FromCache(cache, OwnThreadId()) != Identity{own_group, own_name}) ++wrong;
        }).join();
        if (FromCache(cache, OwnThreadId()) != Identity{own_group, own_name}) ++wrong;
        if (FromCache(cache, helper.second_thread()) != helper_identity) ++wrong;
        if (FromCache(cache, 0x7FFFFFF0u - static_cast<uint32_t>(round)) != gone) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vesk::client
