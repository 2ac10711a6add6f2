// One large file written on one drive reaches the other. It has a program
// of its own: the transfer of a few hundred MiB on a small or loaded machine
// (or under the sanitizers) takes far longer than the other scenarios, so its
// wait has its own bound, and the program its own ctest timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/testing/sanitizer_build.h"
#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// The sanitizer builds are several times slower at every byte: they move a
// smaller file, which still takes many blocks through every stage.
constexpr int64_t kLargeFileSize =
    platform::testing::SanitizerScaled<int64_t>(300, 24) * 1024 * 1024;
// Generous: the whole 300 MiB test took 7 minutes on a machine loaded eight
// times over.
constexpr std::chrono::seconds kLargeFileWaitLimit{900};

class E2eLargeFileTest : public E2eTest {
 protected:
  // Waits, cheaply, until `path` has `size` bytes on its drive, then until
  // both drives and the server hold one tree (each look at the trees hashes
  // every file, so it is not repeated while the bytes are still on their way).
  ::testing::AssertionResult ConvergedWithLarge(const std::string& path, int64_t size) {
    const auto give_up = std::chrono::steady_clock::now() + kLargeFileWaitLimit;
    std::error_code ec;
    while (static_cast<int64_t>(fs::file_size(path, ec)) != size || ec) {
      if (std::chrono::steady_clock::now() > give_up) {
        return ::testing::AssertionFailure() << path << " never reached " << size << " bytes";
      }
      std::this_thread::sleep_for(250ms);
    }
    Quiet();
    const auto left = give_up - std::chrono::steady_clock::now();
    return scenario::ExpectConverged(
        server_, {a_.get(), b_.get()}, kGroup,
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                 std::chrono::milliseconds(kWaitLimit)));
  }
};

TEST_F(E2eLargeFileTest, ALargeFileReachesTheOtherDrive) {
  WriteFile(Drive(*a_) + "/large", sim::SeededBytes(kLargeFileSize, 7));
  ASSERT_TRUE(ConvergedWithLarge(Drive(*b_) + "/large", kLargeFileSize));
}

}  // namespace
}  // namespace vesk::e2e
