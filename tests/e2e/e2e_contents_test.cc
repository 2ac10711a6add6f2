// End-to-end scenarios that move file contents between the drives, and
// deletes of folder trees from a drive or from the server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/sanitizer_build.h"
#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(E2eTest, AFolderTreeDeletedOnOneDriveGoesFromTheOther) {
  fs::create_directories(Drive(*a_) + "/tmp/x/y/z");
  Control("mkdir demo server");
  Control("mkdir demo server/inner");
  ASSERT_TRUE(Converged());
  fs::remove_all(Drive(*a_) + "/tmp");
  Control("delete demo server");
  ASSERT_TRUE(Converged());
}

TEST_F(E2eTest, TheServerKilledMidTransferResumes) {
  // Many pieces still on their way when the server dies, in either build.
  constexpr size_t kMiB = platform::testing::SanitizerScaled<size_t>(50, 12);
  WriteFile(Drive(*a_) + "/big", sim::SeededBytes(kMiB * 1024 * 1024, 9));
  ASSERT_TRUE(server_.Restart());
  ASSERT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::e2e
