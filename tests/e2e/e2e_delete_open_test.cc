// End-to-end: a file deleted while a handle still holds it open. The drive
// keeps its data for that handle until the last close; the server and the
// other drive see the delete, and never a name the user did not make.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// Names on the server that no drive lists.
std::vector<std::string> HiddenServerNames(const scenario::ScenarioServer& server) {
  scenario::Tree tree;
  int letter = 0;
  std::string error;
  std::vector<std::string> hidden;
  if (!scenario::ReadServerTree(server.database(), kGroup, &tree, &letter, &error)) {
    hidden.push_back("unreadable: " + error);
    return hidden;
  }
  for (const auto& [path, entry] : tree) {
    if (fs::path(path).filename().string().starts_with(".vesk-")) hidden.push_back(path);
  }
  return hidden;
}

// The request codes the server received from `client` in its current link.
std::vector<int> Received(const scenario::ScenarioServer& server, const std::string& client) {
  std::istringstream words(server.Control("received " + client, 30000));
  std::string word;
  words >> word;
  std::vector<int> codes;
  for (int code = 0; words >> code;) codes.push_back(code);
  return codes;
}

TEST_F(E2eTest, AFileDeletedWhileOpenIsDeletedOnTheServerAtItsLastClose) {
  const std::string a = Drive(*a_);
  struct Case {
    const char* name;
    bool on_server_first;  // the server knows the file before the delete
    bool written_through_the_held_handle;
  };
  const Case cases[] = {
      {"known_unchanged", true, false},
      {"known_rewritten", true, true},
      {"new_never_sent", false, true},
  };
  int seed = 40;
  for (const Case& c : cases) {
    if (c.on_server_first) WriteFile(a + "/" + c.name, sim::SeededBytes(9000, seed++));
  }
  ASSERT_TRUE(Converged());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = a + "/" + c.name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    if (c.written_through_the_held_handle) {
      const std::string bytes = sim::SeededBytes(7000, seed++);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // Deleted while the handle is open: the drive holds the data for it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
    char first = 0;
    EXPECT_EQ(pread(fd, &first, 1, 0), 1);
    ASSERT_EQ(close(fd), 0);
  }
  ASSERT_TRUE(Converged());
  EXPECT_TRUE(HiddenServerNames(server_).empty())
      << "the server holds " << ::testing::PrintToString(HiddenServerNames(server_));
  EXPECT_TRUE(fs::is_empty(a));
  // The driver's own name never reached the server: A sent no rename.
  constexpr int kRenameFile = 14;
  const std::vector<int> received = Received(server_, a_->name());
  EXPECT_FALSE(received.empty());
  EXPECT_EQ(std::count(received.begin(), received.end(), kRenameFile), 0)
      << ::testing::PrintToString(received);
}

}  // namespace
}  // namespace vesk::e2e
