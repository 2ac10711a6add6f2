// End-to-end scenarios that move file contents between the drives, and
// deletes of folder trees from a drive or from the server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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
  WriteFile(Drive(*a_) + "/big", sim::SeededBytes(50u * 1024 * 1024, 9));
  ASSERT_TRUE(server_.Restart());
  ASSERT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::e2e
