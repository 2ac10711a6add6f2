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

void WriteFile(const std::string& path, const std::string& bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int open_errno = errno;
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << path << ": " << std::strerror(open_errno != 0 ? open_errno : errno);
}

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
