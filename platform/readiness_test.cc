/*
 * Tests ReadinessObject and ReadinessObjectExists against a temporary object folder, which the
 * fixture's TempIpcDir provides for each test.
 */
#include "platform/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform {
namespace {

class ReadinessTest : public ::testing::Test {
 protected:
  testing::TempIpcDir dir_;
};

TEST_F(ReadinessTest, HeldUntilReleased) {
  // A name nobody took reads as absent, and holding one name does not make another one exist.
  EXPECT_FALSE(ReadinessObjectExists("veskexereadymutex"));
  ReadinessObject first;
  ASSERT_EQ(ReadinessObject::Acquire("veskexereadymutex", &first), kVeskOk);
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(ReadinessObjectExists("veskexereadymutex"));
  EXPECT_FALSE(ReadinessObjectExists("veskpythonreadymutex"));

  // A second instance learns that the first runs.
  ReadinessObject second;
  // A second Acquire of a held name, even within the same process, gives kVeskItemExisted and
  // leaves that object unheld.
  EXPECT_EQ(ReadinessObject::Acquire("veskexereadymutex", &second), kVeskItemExisted);
  EXPECT_FALSE(second.held());

  first.Release();
  EXPECT_FALSE(ReadinessObjectExists("veskexereadymutex"));
  // Once released, the name can be taken by the object whose Acquire failed before.
  ASSERT_EQ(ReadinessObject::Acquire("veskexereadymutex", &second), kVeskOk);
  EXPECT_TRUE(ReadinessObjectExists("veskexereadymutex"));
}

TEST_F(ReadinessTest, AskingDoesNotDisturbTheHolderOrATaker) {
  ReadinessObject holder;
  ASSERT_EQ(ReadinessObject::Acquire("ready", &holder), kVeskOk);
  // Repeated asks must neither take nor drop the holder's lock.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ReadinessObjectExists("ready"));
  EXPECT_TRUE(holder.held());
  holder.Release();
  // An asker that never stops must never make a taker believe the name is held.
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load()) ReadinessObjectExists("ready");
  });
  // Each taker is destroyed at the end of its round, so every round acquires the name anew while
  // the asker keeps probing.
  for (int i = 0; i < 300; ++i) {
    ReadinessObject taker;
    ASSERT_EQ(ReadinessObject::Acquire("ready", &taker), kVeskOk) << i;
  }
  stop = true;
  asker.join();
}

TEST_F(ReadinessTest, MovedObjectStaysHeld) {
  ReadinessObject a;
  ASSERT_EQ(ReadinessObject::Acquire("ready", &a), kVeskOk);
  // Moving hands the lock's descriptor over: the source reports unheld while the name stays taken.
  ReadinessObject b(std::move(a));
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(ReadinessObjectExists("ready"));
  // Assigning an empty object releases the name through the move assignment.
  b = ReadinessObject();
  EXPECT_FALSE(ReadinessObjectExists("ready"));
}

TEST_F(ReadinessTest, BadNamesNeverExist) {
  ReadinessObject r;
  // A name that climbs out of the folder is refused with kVeskError; neither it nor the empty name
  // ever reads as existing.
  EXPECT_EQ(ReadinessObject::Acquire("../escape", &r), kVeskError);
  EXPECT_FALSE(ReadinessObjectExists("../escape"));
  EXPECT_FALSE(ReadinessObjectExists(""));
}

}  // namespace
}  // namespace vesk::platform
