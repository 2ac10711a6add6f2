// End-to-end: files written, written again, then renamed, moved and deleted
// on one drive, also right after a rewrite; the other drive and the server
// follow each step.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(E2eTest, ContentsWrittenOnOneDriveAreReadOnTheOther) {
  const std::string a = Drive(*a_);
  const size_t sizes[] = {1, 4095, 4096, 262144 + 1, 3 * 1024 * 1024 + 11};
  int seed = 1;
  for (size_t size : sizes) {
    WriteFile(a + "/file" + std::to_string(size), sim::SeededBytes(size, seed++));
  }
  ASSERT_TRUE(Converged());
  // Written again: the last closed content wins, on the other drive too.
  for (size_t size : sizes) {
    WriteFile(a + "/file" + std::to_string(size), sim::SeededBytes(size / 2 + 1, seed++));
  }
  ASSERT_TRUE(Converged());
  // Files the server holds, renamed, moved and deleted.
  fs::create_directories(a + "/moved");
  fs::rename(a + "/file1", a + "/renamed");
  fs::rename(a + "/file4096", a + "/moved/file4096");
  fs::remove(a + "/file4095");
  ASSERT_TRUE(Converged());
  // Renamed and deleted right after being written again, before the new
  // content has left.
  WriteFile(a + "/file262145", sim::SeededBytes(70000, seed++));
  fs::rename(a + "/file262145", a + "/moved/rewritten");
  WriteFile(a + "/file3145739", sim::SeededBytes(5000, seed++));
  fs::remove(a + "/file3145739");
  ASSERT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::e2e
