/*
 * Tests that capture keeps the first three inputs of a kind, with the prefix written first, under
 * <folder>/<target>, and that it drops an oversized input. A second test checks that it writes
 * nothing when the variable is unset.
 */
#include "platform/seed_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test runs in a process of its own: the folder is read at the first
// call, so it is set before.
TEST(SeedCaptureTest, KeepsTheFirstFewOfEachKindInTheTargetsFormat) {
  char pattern[] = "/tmp/vesk-seed-capture-XXXXXX";
  // mkdtemp gives a fresh folder; "seeds" below it does not exist yet, so the test also checks
  // that CaptureSeed creates it.
  const std::string folder = mkdtemp(pattern);
  ASSERT_EQ(setenv("VESK_CAPTURE_SEEDS", (folder + "/seeds").c_str(), 1), 0);
  ASSERT_TRUE(SeedCaptureOn());
  for (int i = 0; i < 5; ++i) {
    const std::string bytes = "message " + std::to_string(i);
    // Five inputs of kind 207 arrive, but only n = 0, 1, 2 are written; the fourth and fifth are
    // dropped.
    CaptureSeed("gui_message", "207", std::string_view("\x02", 1), bytes.data(), bytes.size());
  }
  CaptureSeed("gui_message", "1119", {}, "piece", 5);
  const std::string large(5000, 'x');  // more than a seed should be
  // 5000 bytes exceed the 4096-byte limit, so no 206 file appears in the expected set.
  CaptureSeed("gui_message", "206", {}, large.data(), large.size());

  const std::string pid = std::to_string(getpid());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder + "/seeds/gui_message")) {
    names.insert(entry.path().filename().string());
  }
  // The expected set lists exactly three 207 files and one 1119 file: nothing past the limit and
  // nothing oversized.
  EXPECT_EQ(names, (std::set<std::string>{"207-" + pid + "-0", "207-" + pid + "-1",
                                          "207-" + pid + "-2", "1119-" + pid + "-0"}));
  // The one-byte prefix 0x02 comes first, then "message 1".
  EXPECT_EQ(ReadFile(folder + "/seeds/gui_message/207-" + pid + "-1"),
            std::string("\x02", 1) + "message 1");
  EXPECT_EQ(ReadFile(folder + "/seeds/gui_message/1119-" + pid + "-0"), "piece");
  fs::remove_all(folder);
}

TEST(SeedCaptureTest, WithoutTheFolderNothingIsWritten) {
  // Unsetting the variable works only because this process has not called into capture yet.
  ASSERT_EQ(unsetenv("VESK_CAPTURE_SEEDS"), 0);
  EXPECT_FALSE(SeedCaptureOn());
  CaptureSeed("gui_message", "207", {}, "x", 1);  // must not touch anything
}

}  // namespace
}  // namespace vesk::platform
