// End-to-end scenarios that do not pass reliably yet: built only with
// -DVESK_E2E_PENDING=ON: the kill storm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// How many times the kill scenario kills: VESK_E2E_KILLS, else 20.
int KillCount() {
  const char* text = std::getenv("VESK_E2E_KILLS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 20;
}

TEST_F(E2eTest, AClientKilledAtRandomMomentsLosesAndDoublesNothing) {
  std::mt19937 random(12345);
  const int kills = KillCount();
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(kill);
    const std::string a = Drive(*a_);
    const std::string name = "k" + std::to_string(kill);
    fs::create_directories(a + "/" + name + "/inner");
    WriteFile(a + "/" + name + "/data", sim::SeededBytes(1 + random() % 300000, kill));
    if (kill > 0 && random() % 2 == 0) {
      std::error_code ignored;  // the folder of the last round, renamed and then moved
      fs::rename(a + "/k" + std::to_string(kill - 1), a + "/r" + std::to_string(kill), ignored);
      fs::rename(a + "/r" + std::to_string(kill), a + "/" + name + "/inner/moved", ignored);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ASSERT_TRUE(a_->Restart());
    ASSERT_TRUE(AwaitMounted(*a_));
  }
  ASSERT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::e2e
