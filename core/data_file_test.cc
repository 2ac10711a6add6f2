/*
 * Checks DataFile's growth rules against a real file. Each test creates an empty file in a
 * temporary folder and opens it. The tests cover rounding growth up to whole steps, keeping a
 * length that is already long enough, threads growing the file at once, and refusing I/O once
 * closed.
 */
#include "core/data_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"

namespace vesk::core {
namespace {

constexpr uint64_t kStep = 8ull << 20;

struct DataFileTest : ::testing::Test {
  void SetUp() override {
    path = folder.path() + "/vesk.fdt0";
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(file.Open(path));
  }
  uint64_t AllocatedBytes() {
    struct stat st;
    // st_blocks counts 512-byte units, so this is the space actually allocated, as opposed to the
    // apparent length.
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
  }

  testing::TempFolder folder;
  std::string path;
  DataFile file;
};

TEST_F(DataFileTest, GrowsInWholeStepsOfEightMiBWithRealBlocks) {
  const char data[] = "block";
  struct Case {
    uint64_t offset;
    uint64_t length_after;
  };
  // Traced: a write ending exactly at kStep keeps kStep. A write at kStep - 4 ends at kStep + 1,
  // so the file grows to 2 * kStep. One at 5 * kStep + 1 ends at 5 * kStep + 6, giving 6 * kStep.
  // A write at 100 grows nothing.
  for (Case c : {Case{0, kStep}, Case{kStep - 5, kStep}, Case{kStep - 4, 2 * kStep},
                 Case{5 * kStep + 1, 6 * kStep}, Case{100, 6 * kStep}}) {
    ASSERT_TRUE(file.WriteAt(data, 5, c.offset)) << c.offset;
    EXPECT_EQ(file.length(), c.length_after) << c.offset;
    EXPECT_EQ(testing::FileBytes(path), c.length_after) << c.offset;
  }
  EXPECT_GE(AllocatedBytes(), 6 * kStep);  // allocated, not sparse
  char back[5];
  ASSERT_TRUE(file.ReadAt(back, 5, 5 * kStep + 1));
  EXPECT_EQ(std::string(back, 5), "block");
}

TEST_F(DataFileTest, ReadsGrowTooAndNothingEverShrinks) {
  // The length is left off a step boundary on purpose, and the reopen picks it up. A 16-byte read
  // at 0 fits, so nothing changes. One at 3 * kStep ends past 3 * kStep + 7 and rounds up to 4 *
  // kStep.
  ASSERT_EQ(::truncate(path.c_str(), 3 * kStep + 7), 0);
  ASSERT_TRUE(file.Open(path));
  char buffer[16] = {};
  ASSERT_TRUE(file.ReadAt(buffer, sizeof buffer, 0));
  EXPECT_EQ(file.length(), 3 * kStep + 7);  // already long enough
  ASSERT_TRUE(file.ReadAt(buffer, sizeof buffer, 3 * kStep));
  EXPECT_EQ(file.length(), 4 * kStep);
  EXPECT_TRUE(file.EnsureLength(1));
  EXPECT_EQ(testing::FileBytes(path), 4 * kStep);
}

TEST_F(DataFileTest, ThreadsGrowingAtOnceAgreeOnTheLength) {
  std::vector<std::thread> threads;
  // Eight threads each write eight blocks, one per MiB. The highest write ends at 63 MiB + 8, so
  // all growth must settle on exactly 64 MiB.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 8; ++i) {
        uint64_t block = uint64_t(t) * 8 + i;
        EXPECT_TRUE(file.WriteAt(&block, sizeof block, block * (1 << 20)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(file.length(), 64ull << 20);
  for (uint64_t block = 0; block < 64; ++block) {
    // Starting from ~block means a read that filled nothing cannot pass the comparison.
    uint64_t back = ~block;
    ASSERT_TRUE(file.ReadAt(&back, sizeof back, block * (1 << 20)));
    EXPECT_EQ(back, block);
  }
}

TEST_F(DataFileTest, ClosedFileRefusesIO) {
  file.Close();
  char byte = 0;
  EXPECT_FALSE(file.ReadAt(&byte, 1, 0));
  EXPECT_FALSE(file.WriteAt(&byte, 1, 0));
  EXPECT_FALSE(file.Open(folder.path() + "/missing"));
}

}  // namespace
}  // namespace vesk::core
