// End-to-end: one document saved over and over on drive A the way vim
// saves (the document becomes the backup, a new file takes its name and
// identity, the backup goes). Drive B, polled every 100 ms, must read each
// saved content before the next save starts: a drive that drops the answer
// about the file's newer version would keep the old content although the
// server holds the new one, until some unrelated change moved it on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/scenario/whole_file.h"

namespace vesk::e2e {
namespace {

constexpr auto kPollEvery = 100ms;

// The pause between the save's steps: none, or long enough that a step
// leaves the drive before the next one.
const std::chrono::milliseconds kStepGaps[] = {0ms, 1500ms, 3500ms, 0ms, 5000ms, 700ms};

void VimSave(const std::string& doc, const std::string& bytes, std::chrono::milliseconds gap) {
  const std::string backup = doc + "~";
  ASSERT_EQ(rename(doc.c_str(), backup.c_str()), 0) << doc << ": " << std::strerror(errno);
  std::this_thread::sleep_for(gap);
  WriteSynced(doc, bytes);
  std::this_thread::sleep_for(gap);
  ASSERT_EQ(unlink(backup.c_str()), 0) << backup << ": " << std::strerror(errno);
}

TEST_F(E2eTest, EverySaveOverTheDocumentReachesTheOtherDrive) {
  const std::string doc_a = Drive(*a_) + "/doc.txt";
  const std::string doc_b = Drive(*b_) + "/doc.txt";
  WriteFile(doc_a, sim::SeededBytes(400000, 500));
  ASSERT_TRUE(Converged());
  int save = 0;
  for (const std::chrono::milliseconds gap : kStepGaps) {
    ++save;
    const std::string bytes = sim::SeededBytes(400000 + 97 * save, 500 + save);
    VimSave(doc_a, bytes, gap);
    if (HasFatalFailure()) return;
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    std::string on_b;
    while (std::chrono::steady_clock::now() < give_up) {
      if (scenario::ReadWholeFile(doc_b, &on_b) && on_b == bytes) break;
      std::this_thread::sleep_for(kPollEvery);
    }
    ASSERT_EQ(on_b.size(), bytes.size()) << "save " << save << " never reached drive B whole";
    ASSERT_TRUE(on_b == bytes) << "drive B never read the content of save " << save;
  }
  ASSERT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::e2e
