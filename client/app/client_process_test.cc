// Runs real VeskClient processes: the single-instance hand-off between two of
// them, and the clean end on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/app/single_instance.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/readiness.h"
#include "platform/shell_channels.h"

namespace vesk::client {
namespace {

constexpr uint32_t kEndWaitMs = 10000;

class ClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk_client_process_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The children inherit these: their own object folder and data folder.
    setenv("VESK_IPC_DIR", (root_ + "/ipc").c_str(), 1);
    setenv("APPDATA", (root_ + "/appdata").c_str(), 1);
  }
  void TearDown() override {
    // A client asked to end stops its GUI program too; a killed one would
    // leave it to notice alone.
    if (first_.is_open() && first_.IsAlive()) {
      kill(first_.pid(), SIGTERM);
      if (first_.Wait(kEndWaitMs) != platform::WaitResult::kSignaled) first_.Terminate();
    }
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // Starts VeskClient and waits until it holds the single-instance object.
  void StartFirstClient() {
    ASSERT_EQ(platform::Process::Start("VeskClient", {}, false, &first_), kVeskOk);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!platform::ReadinessObjectExists(kClientReadyName)) {
      ASSERT_TRUE(first_.IsAlive()) << "the client ended during start-up";
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the client did not get ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string root_;
  platform::Process first_;
};

TEST_F(ClientProcessTest, ASecondClientHandsItsCommandToTheFirstAndEnds) {
  StartFirstClient();
  // The running client's command channel, as its command server makes it.
  platform::NamedMutex mutex;
  platform::NamedEvent event;
  platform::NamedMapping mapping;
  ASSERT_EQ(platform::NamedMutex::Create(platform::kShellCommandMutexName, false, &mutex), kVeskOk);
  ASSERT_EQ(platform::NamedEvent::Create(platform::kShellCommandEventName,
                                         platform::EventReset::kAuto, false, &event),
            kVeskOk);
  ASSERT_EQ(platform::NamedMapping::Create(platform::kShellCommandMappingName,
                                           platform::kShellCommandMappingSize, &mapping),
            kVeskOk);
  // A free block (command 0) whose other bytes show what is written.
  std::memset(mapping.data() + 8, 0xEE, platform::kShellCommandMappingSize - 8);

  platform::Process second;
  ASSERT_EQ(platform::Process::Start("VeskClient", {}, false, &second), kVeskOk);
  ASSERT_EQ(second.Wait(kEndWaitMs), platform::WaitResult::kSignaled);
  EXPECT_EQ(second.exit_status(), 0);

  EXPECT_EQ(event.Wait(0), platform::WaitResult::kSignaled);
  const uint8_t kWake[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(mapping.data(), kWake, sizeof(kWake)), 0);
  EXPECT_EQ(mapping.data()[16], 0xEE);

  // The first client still runs, and still holds the object.
  EXPECT_TRUE(first_.IsAlive());
  EXPECT_TRUE(platform::ReadinessObjectExists(kClientReadyName));
}

TEST_F(ClientProcessTest, TheClientEndsCleanlyAtTheEndOfTheSession) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    StartFirstClient();
    ASSERT_EQ(kill(first_.pid(), signal_number), 0);
    ASSERT_EQ(first_.Wait(kEndWaitMs), platform::WaitResult::kSignaled);
    EXPECT_EQ(first_.exit_status(), 0) << "signal " << signal_number;
    EXPECT_FALSE(platform::ReadinessObjectExists(kClientReadyName));
    first_.Close();
  }
}

}  // namespace
}  // namespace vesk::client
