/*
 * Exercises the file helpers on a fresh temporary file for each test. The tests cover whole reads
 * and writes at an offset, failure past the end of the file, allocation with a shared mapping, and
 * bad descriptors.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace vesk::platform {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/vesk_file_io_XXXXXX";
    // mkstemp replaces XXXXXX in place and opens the file. The resulting name is kept so TearDown
    // can unlink it.
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
  }
  void TearDown() override {
    CloseFile(fd_);
    unlink(path_.c_str());
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(FileIoTest, WriteThenReadAtOffsets) {
  std::vector<unsigned char> data(70000);
  // Neighbouring bytes differ, so a read shifted by a few bytes shows up as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  ASSERT_TRUE(WriteFullAt(fd_, data.data(), data.size(), 4096));
  // Writing 70000 bytes at offset 4096 extends the file to 4096 + 70000 = 74096 bytes.
  EXPECT_EQ(FileSize(fd_), 4096 + 70000);
  std::vector<unsigned char> back(data.size());
  ASSERT_TRUE(ReadFullAt(fd_, back.data(), back.size(), 4096));
  EXPECT_EQ(back, data);
}

TEST_F(FileIoTest, ReadPastEndFails) {
  char b[16] = {};
  ASSERT_TRUE(WriteFullAt(fd_, b, 8, 0));
  EXPECT_FALSE(ReadFullAt(fd_, b, 16, 0));
  // At offset 8 the 8-byte file is already at its end, so the first pread returns 0 and the helper
  // fails with EIO.
  EXPECT_FALSE(ReadFullAt(fd_, b, 1, 8));
}

TEST_F(FileIoTest, AllocateGrowsAndMappingIsShared) {
  ASSERT_TRUE(AllocateRange(fd_, 0, 8192));
  EXPECT_EQ(FileSize(fd_), 8192);
  struct stat st;
  ASSERT_EQ(fstat(fd_, &st), 0);
  // st_blocks counts 512-byte units, so 8192 allocated bytes need at least 16 of them.
  EXPECT_GE(st.st_blocks * 512, 8192);  // real blocks, not a hole
  auto* view = static_cast<char*>(MapShared(fd_, 8192));
  ASSERT_NE(view, nullptr);
  std::memcpy(view + 5000, "vesk", 4);
  ASSERT_TRUE(SyncMapping(view, 8192));
  char back[4];
  ASSERT_TRUE(ReadFullAt(fd_, back, 4, 5000));
  EXPECT_EQ(std::memcmp(back, "vesk", 4), 0);
  Unmap(view, 8192);
  EXPECT_TRUE(SyncFile(fd_));
}

TEST_F(FileIoTest, BadDescriptorFails) {
  char b[4] = {};
  EXPECT_FALSE(WriteFullAt(-1, b, 4, 0));
  EXPECT_FALSE(ReadFullAt(-1, b, 4, 0));
  EXPECT_FALSE(SyncFile(-1));
  EXPECT_EQ(MapShared(-1, 4096), nullptr);
  EXPECT_EQ(FileSize(-1), -1);
}

}  // namespace
}  // namespace vesk::platform
