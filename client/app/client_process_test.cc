// Runs real VeskClient processes: the single-instance hand-off between two of
// them, and the clean end on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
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

// Bounds of the waits for a client to get ready or to end: generous, as a
// client under TSan on a loaded machine may take seconds for either.
constexpr uint32_t kEndWaitMs = 60000;
constexpr auto kReadyWait = std::chrono::seconds(60);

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
    auto give_up = std::chrono::steady_clock::now() + kReadyWait;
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
  // The running client's command channel, made by its command server before
  // its window opens.
  platform::NamedMapping mapping;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (platform::NamedMapping::Open(platform::kShellCommandMappingName,
                                      platform::kShellCommandMappingSize, &mapping) != kVeskOk) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no command channel";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  platform::Process second;
  ASSERT_EQ(platform::Process::Start("VeskClient", {}, false, &second), kVeskOk);
  ASSERT_EQ(second.Wait(kEndWaitMs), platform::WaitResult::kSignaled);
  EXPECT_EQ(second.exit_status(), 0);

  // The first client's server reads the wake-up and frees the block.
  auto* block = reinterpret_cast<platform::ShellCommandBlock*>(mapping.data());
  give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::atomic_ref<int64_t>(block->command).load() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the wake-up was not read";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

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
