// Races between the namespace and data requests, run on several threads
// straight into the callback. Each test ends within its time limit: a
// lock-order cycle shows as a wait that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "client/fs/fsd_name_test_support.h"
#include "platform/fsd_records.h"

namespace vesk::client::testing {
namespace {

using core::testing::Value;

constexpr auto kTimeLimit = std::chrono::seconds(60);
constexpr uint64_t kBlock = 262144;

class NamespaceConcurrencyTest : public FsdNameFixture {
 protected:
  void SetUp() override {
    FsdNameFixture::SetUp();
    direct_ = true;
  }
  // Runs `work` on `threads` threads and waits for all within the limit.
  bool RunAll(std::vector<std::function<void()>> work) {
    std::vector<std::future<void>> done;
    for (auto& w : work) done.push_back(std::async(std::launch::async, w));
    const auto give_up = std::chrono::steady_clock::now() + kTimeLimit;
    bool in_time = true;
    for (auto& d : done) in_time = in_time && d.wait_until(give_up) == std::future_status::ready;
    if (!in_time) std::abort();  // a deadlock: the threads cannot be joined
    return in_time;
  }
};

TEST_F(NamespaceConcurrencyTest, RacingCreatesOfOneNameMakeOneEntry) {
  for (int round = 0; round < 5; ++round) {
    const std::u16string name = u"same" + std::u16string(1, u'0' + round);
    std::atomic<int> made{0};
    std::atomic<int> collided{0};
    std::vector<std::function<void()>> work;
    for (int t = 0; t < 6; ++t) {
      work.push_back([&] {
        const uint32_t status = StatusOf(Create(Root(), name));
        if (status == kNtSuccess) made++;
        if (status == kNtNameCollision) collided++;
      });
    }
    ASSERT_TRUE(RunAll(work));
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(collided.load(), 5);
  }
  EXPECT_EQ(ListAll(Root()).size(), 2u + 5u);
}

TEST_F(NamespaceConcurrencyTest, WriteAgainstDelete) {
  const uint32_t free_before = GetFreeFileBlocks(kDrive);
  for (int round = 0; round < 6; ++round) {
    const uint32_t f = Made(Root(), u"victim");
    ASSERT_NE(f, 0u);
    std::atomic<bool> delete_started{false};
    std::vector<std::function<void()>> work;
    work.push_back([&] {
      for (int i = 0; i < 8; ++i) {
        const uint32_t status = StatusOf(Write(f, i * kBlock, std::vector<uint8_t>(4096, 7)));
        // Before the delete starts a write succeeds; once it has, a write
        // may fail, cleanly.
        if (status != kNtSuccess) {
          EXPECT_TRUE(delete_started.load());
        }
      }
    });
    work.push_back([&] {
      delete_started = true;
      EXPECT_EQ(StatusOf(Delete(f, Root())), kNtSuccess);
    });
    ASSERT_TRUE(RunAll(work));
    EXPECT_EQ(NodeOf(f), nullptr);
    EXPECT_EQ(Find(Root(), u"victim").reply[24], 0xFF);
    // The inode stays, unnamed, until the driver's FREE_INODE, which takes
    // with it any block a write that came after the delete gave it.
    EXPECT_TRUE(FreedByFreeInode(f));
  }
  // Every block a write gave the file went back with it.
  EXPECT_EQ(GetFreeFileBlocks(kDrive), free_before);
}

TEST_F(NamespaceConcurrencyTest, OppositeMovesAndDeleteAgainstRenameEndInTime) {
  const uint32_t a = Made(Root(), u"a", true);
  const uint32_t b = Made(Root(), u"b", true);
  const uint32_t d = Made(a, u"d", true);
  const uint32_t f = Made(d, u"f");
  ASSERT_NE(f, 0u);
  std::vector<std::function<void()>> work;
  // The directory goes back and forth between a and b ...
  work.push_back([&] {
    for (int i = 0; i < 15; ++i) {
      Rename(d, a, b, u"d");
      Rename(d, b, a, u"d");
    }
  });
  // ... while its file moves out to the root and back in, in the other order.
  work.push_back([&] {
    for (int i = 0; i < 15; ++i) {
      Rename(f, d, Root(), u"f");
      Rename(f, Root(), d, u"f");
    }
  });
  // Delete against rename of one file, from both sides.
  std::atomic<uint32_t> g{Made(b, u"g")};
  work.push_back([&] {
    for (int i = 0; i < 15; ++i) {
      Rename(g.load(), b, Root(), u"g2");
      Rename(g.load(), Root(), b, u"g");
    }
  });
  work.push_back([&] {
    for (int i = 0; i < 15; ++i) {
      const uint32_t victim = g.load();
      if (StatusOf(Delete(victim, b)) == kNtSuccess ||
          StatusOf(Delete(victim, Root())) == kNtSuccess) {
        g = Made(b, u"g");
      }
    }
  });
  ASSERT_TRUE(RunAll(work));
  // The tree and the containers agree: every node's entry is found again
  // under its parent.
  for (uint32_t inode : {a, b, d, f}) {
    Mcb* node = NodeOf(inode);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Value(node->record->parent_inode), node->parent->inode_number);
    EXPECT_EQ(At<uint32_t>(Find(node->parent->inode_number, node->name).reply, 24), inode);
  }
}

// Renames over one name from several threads, each replacing what the name
// holds, against deletes of whatever holds it: all end in time, and every
// name the container lists is a node of the tree under that name.
TEST_F(NamespaceConcurrencyTest, RacingReplacementsOfOneNameLeaveTreeAndContainerAgreeing) {
  ASSERT_NE(Made(Root(), u"doc"), 0u);
  std::atomic<int> replaced{0};
  std::vector<std::function<void()>> work;
  for (char16_t t = u'0'; t < u'4'; ++t) {
    work.push_back([this, t, &replaced] {
      const std::u16string name = u"tmp" + std::u16string(1, t);
      for (int i = 0; i < 12; ++i) {
        const uint32_t tmp = Made(Root(), name);
        if (tmp == 0) continue;
        if (StatusOf(Rename(tmp, Root(), Root(), u"doc", platform::kRenameReplace)) == kNtSuccess) {
          replaced++;
        } else {
          (void)Delete(tmp, Root());
        }
      }
    });
  }
  work.push_back([this] {
    for (int i = 0; i < 24; ++i) {
      const uint32_t holder = At<uint32_t>(Find(Root(), u"doc").reply, 24);
      if (holder != 0xFFFFFFFFu) (void)Delete(holder, Root());
    }
  });
  ASSERT_TRUE(RunAll(work));
  EXPECT_GT(replaced.load(), 0);
  for (const std::u16string& name : ListAll(Root())) {
    if (name == u"." || name == u"..") continue;
    Mcb* node = NodeOf(At<uint32_t>(Find(Root(), name).reply, 24));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, name);
  }
}

TEST_F(NamespaceConcurrencyTest, ReadAgainstTruncateSeesDataOrZeros) {
  const uint32_t f = Made(Root(), u"shrinking");
  // Long enough for the chain to be indexed; two readers look it up together.
  const std::vector<uint8_t> pattern(10 * kBlock, 0x5A);
  std::atomic<bool> stop{false};
  std::vector<std::function<void()>> work;
  work.push_back([&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(StatusOf(Write(f, 0, pattern)), kNtSuccess);
      ASSERT_EQ(StatusOf(Resize(f, true, kBlock, false, 0)), kNtSuccess);
      ASSERT_EQ(StatusOf(Resize(f, true, kBlock, true, 1000)), kNtSuccess);
    }
    stop = true;
  });
  for (int t = 0; t < 2; ++t) {
    work.push_back([&, t] {
      while (!stop.load()) {
        Reply r = Read(f, (1 + 5 * t) * kBlock - 100, 2 * kBlock);
        // All or nothing, and never bytes other than the data or zeros.
        ASSERT_TRUE(r.reply_size == 0 || r.reply_size == 2 * kBlock);
        for (uint32_t i = 0; i < r.reply_size; ++i) {
          ASSERT_TRUE(r.reply[i] == 0x5A || r.reply[i] == 0) << i;
        }
      }
    });
  }
  ASSERT_TRUE(RunAll(work));
}

}  // namespace
}  // namespace vesk::client::testing
