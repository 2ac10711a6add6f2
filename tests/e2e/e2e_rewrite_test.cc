// End-to-end: files written, written again, then renamed, moved and deleted
// on one drive, also right after a rewrite; the other drive and the server
// follow each step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/scenario/whole_file.h"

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

// A file the upload thread leaves to the server's asking (over 3 MiB
// outside the priority folder) whose new version is a small delta: the
// server asks for it all the same, both when an append takes the file past
// 3 MiB and when it grows a file already past it.
TEST_F(E2eTest, SmallAppendsToAFileOverThreeMiBReachTheOtherDrive) {
  const std::string path = Drive(*a_) + "/grows";
  std::string bytes = sim::SeededBytes(3 * 1024 * 1024, 1);
  WriteFile(path, bytes);
  ASSERT_TRUE(Converged());
  for (int seed : {2, 3}) {
    const std::string piece = sim::SeededBytes(3538, seed);
    const int fd = OpenDriveFile(path, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    ASSERT_EQ(close(fd), 0);
    bytes += piece;
    ASSERT_TRUE(Converged()) << "after the append of seed " << seed;
  }
  std::string on_b;
  ASSERT_TRUE(scenario::ReadWholeFile(Drive(*b_) + "/grows", &on_b));
  EXPECT_TRUE(on_b == bytes) << "B reads " << on_b.size() << " bytes";
}

}  // namespace
}  // namespace vesk::e2e
