// End-to-end: the ways programs save a file, run on drive A over a file both
// drives and the server hold. While a save runs, drive B and the server are
// watched every 100 ms: the file is never missing on either, B reads the old
// or the new content and nothing else, and once the save has settled B reads
// the new content and the server holds the same item one version on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/scenario/whole_file.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kPollEvery = 100ms;
// Past the moment a delete held back for rename detection is decided.
constexpr auto kHeldDeleteDecided = 36s;

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0)
      << from << " -> " << to << ": " << std::strerror(errno);
}

void Unlink(const std::string& path) {
  ASSERT_EQ(unlink(path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// A save of `doc` (a path on drive A) with the new content.
using SavePattern = std::function<void(const std::string& doc, const std::string& bytes)>;

struct SaveRow {
  const char* id;  // the test's name
  int seed;        // of the file's name and contents
  const char* name;
  SavePattern save;
};

void PrintTo(const SaveRow& row, std::ostream* out) { *out << row.name; }

const SaveRow kSaveRows[] = {
    // The atomic save of sed -i, rsync (".name.XXXXXX") and git (index.lock).
    {"AtomicRename", 40, "temporary file renamed over the document",
     [](const std::string& doc, const std::string& bytes) {
       const std::string tmp =
           fs::path(doc).parent_path() / ("." + fs::path(doc).filename().string() + ".Xq7Lm2");
       WriteSynced(tmp, bytes);
       Rename(tmp, doc);
     }},
    // vim: the document becomes the backup, a new file takes its name.
    {"BackupThenNewFile", 41, "document renamed to a backup, new file written, backup deleted",
     [](const std::string& doc, const std::string& bytes) {
       Rename(doc, doc + "~");
       WriteSynced(doc, bytes);
       Unlink(doc + "~");
     }},
    // Office suites: temporary file first, then the swap through a backup.
    {"TemporaryThroughBackup", 42,
     "temporary file, document renamed to a backup, temporary renamed, backup deleted",
     [](const std::string& doc, const std::string& bytes) {
       const std::string tmp = fs::path(doc).parent_path() / "~WRD0001.tmp";
       WriteSynced(tmp, bytes);
       Rename(doc, doc + ".bak");
       Rename(tmp, doc);
       Unlink(doc + ".bak");
     }},
    {"DeleteThenCreate", 43, "document deleted and made again",
     [](const std::string& doc, const std::string& bytes) {
       Unlink(doc);
       WriteSynced(doc, bytes);
     }},
};

// Watches drive B's file and the server's item until stopped, noting what
// must never be seen.
class Watcher {
 public:
  Watcher(std::string b_path, std::string database, std::string name, std::string old_bytes,
          std::string new_bytes)
      : b_path_(std::move(b_path)),
        database_(std::move(database)),
        name_(std::move(name)),
        old_(std::move(old_bytes)),
        new_(std::move(new_bytes)),
        thread_([this] { Run(); }) {}
  ~Watcher() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool SawNew() const { return saw_new_.load(); }
  std::vector<std::string> Faults() {
    std::lock_guard<std::mutex> guard(lock_);
    return faults_;
  }
  int Polls() const { return polls_.load(); }

 private:
  void Note(const std::string& fault) {
    std::lock_guard<std::mutex> guard(lock_);
    if (faults_.size() < 20) faults_.push_back(fault);
  }

  void Run() {
    while (!stop_.load()) {
      const auto at = std::chrono::steady_clock::now();
      std::string bytes;
      errno = 0;
      if (!scenario::ReadWholeFile(b_path_, &bytes)) {
        // A read that meets the drive putting the new version in place is
        // tried again at the next poll; only a missing file is a fault.
        if (errno == ENOENT) Note("missing on drive B");
      } else if (bytes == new_) {
        saw_new_.store(true);
      } else if (bytes != old_) {
        Note("drive B read " + std::to_string(bytes.size()) + " bytes that are neither version" +
             (saw_new_.load() ? " after the new one" : ""));
      } else if (saw_new_.load()) {
        Note("drive B read the old content after the new one");
      }
      if (!ServerItemNamed(database_, name_)) Note("missing on the server");
      polls_.fetch_add(1);
      std::this_thread::sleep_until(at + kPollEvery);
    }
  }

  const std::string b_path_, database_, name_, old_, new_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_new_{false};
  std::atomic<int> polls_{0};
  std::mutex lock_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

class SavePatternTest : public E2eTest, public ::testing::WithParamInterface<SaveRow> {
 protected:
  // Saves the row's document on drive A and watches drive B and the server;
  // with `held_open`, another program on A reads the document throughout.
  void SaveAndWatch(int seed, bool held_open);
};

TEST_P(SavePatternTest, KeepsTheFileOnTheOtherDriveAndTheServer) {
  SaveAndWatch(GetParam().seed, false);
}

// A viewer or an indexer that holds the document open on drive A while a
// program there saves it: the document the save replaces lives on, hidden,
// until that program closes it, and must still hand its identity to the
// saved file.
TEST_P(SavePatternTest, KeepsTheFileWhileAnotherProgramReadsIt) {
  SaveAndWatch(GetParam().seed + 500, true);
}

void SavePatternTest::SaveAndWatch(int seed, bool held_open) {
  const SaveRow& row = GetParam();
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  const std::string name = "doc" + std::to_string(seed) + ".txt";
  const std::string old_bytes = sim::SeededBytes(20000 + seed, seed);
  const std::string new_bytes = sim::SeededBytes(23000 + seed, seed + 1000);
  WriteFile(a + "/" + name, old_bytes);
  ASSERT_TRUE(Converged());
  std::string on_b;
  ASSERT_TRUE(scenario::ReadWholeFile(b + "/" + name, &on_b));
  ASSERT_EQ(on_b, old_bytes);
  const std::optional<ServerItem> before = ServerItemNamed(server_.database(), name);
  ASSERT_TRUE(before.has_value());

  Watcher watcher(b + "/" + name, server_.database(), name, old_bytes, new_bytes);
  const int reader = held_open ? OpenDriveFile(a + "/" + name, O_RDONLY) : -1;
  if (held_open) ASSERT_GE(reader, 0) << std::strerror(errno);
  const auto saved_at = std::chrono::steady_clock::now();
  row.save(a + "/" + name, new_bytes);
  if (held_open) {
    // The reader still reads the old content, then lets go.
    std::string read_back(old_bytes.size(), '\0');
    EXPECT_EQ(pread(reader, read_back.data(), read_back.size(), 0),
              static_cast<ssize_t>(read_back.size()));
    EXPECT_TRUE(read_back == old_bytes) << "the reader lost the content it opened";
    EXPECT_EQ(close(reader), 0);
  }
  // Settled once B reads the new content and the server's version moved.
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::optional<ServerItem> after;
  while (std::chrono::steady_clock::now() < give_up) {
    after = ServerItemNamed(server_.database(), name);
    if (watcher.SawNew() && after && after->version > before->version) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  // A delete held back for rename detection is decided about 31 s after
  // the save: the watch lasts past that, and some polls more.
  Quiet();
  const int polls_at_settle = watcher.Polls();
  const auto watch_until = std::chrono::steady_clock::now() + kWaitLimit;
  while ((watcher.Polls() < polls_at_settle + 20 ||
          std::chrono::steady_clock::now() < saved_at + kHeldDeleteDecided) &&
         std::chrono::steady_clock::now() < watch_until) {
    std::this_thread::sleep_for(kPollEvery);
  }
  watcher.Stop();
  EXPECT_TRUE(watcher.SawNew()) << "drive B never read the new content";
  for (const std::string& fault : watcher.Faults()) ADD_FAILURE() << fault;
  after = ServerItemNamed(server_.database(), name);
  ASSERT_TRUE(after.has_value()) << "the server lost " << name;
  EXPECT_EQ(after->id, before->id) << "the server's item was replaced";
  EXPECT_EQ(after->version, before->version + 1);
}

// An edit saved over at once, before the edit left the drive (its content
// goes a few seconds after the close): the saved content must reach drive B
// whole. A delta against the edit, which the server never got, would leave
// B a file it can list but never read.
class SaveOverEditTest : public E2eTest, public ::testing::WithParamInterface<SaveRow> {};

TEST_P(SaveOverEditTest, ASaveRightAfterAnEditReachesTheOtherDrive) {
  const SaveRow& row = GetParam();
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  const int seed = row.seed + 100;
  const std::string name = "edit" + std::to_string(seed) + ".txt";
  const std::string old_bytes = sim::SeededBytes(9000 + seed, seed);
  const std::string saved_bytes = sim::SeededBytes(11000 + seed, seed + 1000);
  WriteFile(a + "/" + name, old_bytes);
  ASSERT_TRUE(Converged());
  {
    const int fd = open((a + "/" + name).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, "an edit", 7), 7);
    EXPECT_EQ(close(fd), 0);
  }
  row.save(a + "/" + name, saved_bytes);
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::string on_b;
  while (std::chrono::steady_clock::now() < give_up) {
    if (scenario::ReadWholeFile(b + "/" + name, &on_b) && on_b == saved_bytes) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  EXPECT_TRUE(on_b == saved_bytes) << "drive B never read the saved content";
  ASSERT_TRUE(Converged());
}

// A file renamed (or moved) and saved under its new name at once, while
// its rename still waits to leave the drive: the server must end with the
// one item, under the new name, one version on, and drive B with the new
// content there and nothing under the old name.
class RenameThenSaveTest : public E2eTest, public ::testing::WithParamInterface<SaveRow> {};

TEST_P(RenameThenSaveTest, TheRenameReachesTheServerWithTheSave) {
  const SaveRow& row = GetParam();
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  const int seed = row.seed + 200;
  const std::string old_name = "before" + std::to_string(seed) + ".txt";
  const std::string name = "after" + std::to_string(seed) + ".txt";
  const std::string old_bytes = sim::SeededBytes(7000 + seed, seed);
  const std::string new_bytes = sim::SeededBytes(8000 + seed, seed + 1000);
  WriteFile(a + "/" + old_name, old_bytes);
  ASSERT_TRUE(Converged());
  const std::optional<ServerItem> before = ServerItemNamed(server_.database(), old_name);
  ASSERT_TRUE(before.has_value());

  Rename(a + "/" + old_name, a + "/" + name);
  row.save(a + "/" + name, new_bytes);
  const auto saved_at = std::chrono::steady_clock::now();

  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::optional<ServerItem> after;
  std::string on_b;
  while (std::chrono::steady_clock::now() < give_up) {
    after = ServerItemNamed(server_.database(), name);
    if (after && after->version > before->version &&
        !ServerItemNamed(server_.database(), old_name) &&
        scenario::ReadWholeFile(b + "/" + name, &on_b) && on_b == new_bytes &&
        !fs::exists(b + "/" + old_name)) {
      break;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  EXPECT_TRUE(on_b == new_bytes) << "drive B never read the new content under the new name";
  EXPECT_FALSE(fs::exists(b + "/" + old_name)) << "drive B keeps the old name";
  EXPECT_FALSE(ServerItemNamed(server_.database(), old_name)) << "the server keeps the old name";
  // Past the moment a held delete is decided: the item must stay.
  std::this_thread::sleep_until(saved_at + kHeldDeleteDecided);
  Quiet();
  after = ServerItemNamed(server_.database(), name);
  ASSERT_TRUE(after.has_value()) << "the server lost " << name;
  EXPECT_EQ(after->id, before->id) << "the server's item was replaced";
  EXPECT_EQ(after->version, before->version + 1);
}

// A file edited in place on drive A (its base copy is then one of A's own)
// and saved over on A; once drive B has the saved content, another device
// deletes the file. A sent every version it made, so the delete must reach
// A and stay: A that judged its last version unsent would keep the file and
// send it back to the server as a new file. B's delete may meet A's server
// lock while A's last version goes up, never for longer: A gives back the
// lock of the file its save replaced.
class SaveThenRemoteDeleteTest : public E2eTest, public ::testing::WithParamInterface<SaveRow> {};

TEST_P(SaveThenRemoteDeleteTest, TheDeleteFromAnotherDeviceStays) {
  const SaveRow& row = GetParam();
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  const int seed = row.seed + 300;
  const std::string name = "gone" + std::to_string(seed) + ".txt";
  const std::string old_bytes = sim::SeededBytes(6000 + seed, seed);
  const std::string new_bytes = sim::SeededBytes(5000 + seed, seed + 1000);
  const auto b_reads = [&](const std::string& bytes) {
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    std::string on_b;
    while (std::chrono::steady_clock::now() < give_up) {
      if (scenario::ReadWholeFile(b + "/" + name, &on_b) && on_b == bytes) return true;
      std::this_thread::sleep_for(kPollEvery);
    }
    return false;
  };
  WriteFile(a + "/" + name, old_bytes);
  ASSERT_TRUE(Converged());
  {
    const int fd = OpenDriveFile(a + "/" + name, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, "an edit", 7), 7);
    EXPECT_EQ(close(fd), 0);
  }
  ASSERT_TRUE(b_reads(old_bytes + "an edit")) << "drive B never read the edit";
  row.save(a + "/" + name, new_bytes);
  ASSERT_TRUE(b_reads(new_bytes)) << "drive B never read the saved content";

  {
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    int result = unlink((b + "/" + name).c_str());
    while (result != 0 && errno == EACCES && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kPollEvery);
      result = unlink((b + "/" + name).c_str());
    }
    ASSERT_EQ(result, 0) << "drive B cannot delete the file: " << std::strerror(errno);
  }
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < give_up &&
         (fs::exists(a + "/" + name) || fs::exists(b + "/" + name) ||
          ServerItemNamed(server_.database(), name))) {
    std::this_thread::sleep_for(kPollEvery);
  }
  EXPECT_FALSE(fs::exists(a + "/" + name)) << "drive A keeps the file deleted elsewhere";
  Quiet();
  EXPECT_FALSE(ServerItemNamed(server_.database(), name)) << "the server holds the file again";
  EXPECT_FALSE(fs::exists(a + "/" + name)) << "drive A holds the file again";
  EXPECT_FALSE(fs::exists(b + "/" + name)) << "drive B holds the file again";
}

// A new file deleted and made again under its name, at moments around its
// create's leaving the drive (not sent yet, on its way, answered): each must
// reach drive B and the server with the content made last.
TEST_F(E2eTest, ANewFileDeletedAndMadeAgainReachesTheOtherDrive) {
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  const std::vector<std::chrono::milliseconds> waits = {0ms,    1000ms, 2500ms, 3000ms,
                                                        3500ms, 4500ms, 7000ms};
  std::vector<std::string> names, contents;
  std::vector<std::thread> savers;
  for (size_t i = 0; i < waits.size(); ++i) {
    const int seed = 300 + static_cast<int>(i);
    names.push_back("new" + std::to_string(seed) + ".txt");
    contents.push_back(sim::SeededBytes(5000 + seed, seed + 1000));
  }
  for (size_t i = 0; i < waits.size(); ++i) {
    savers.emplace_back([&, i] {
      const std::string path = a + "/" + names[i];
      WriteSynced(path, sim::SeededBytes(4000 + static_cast<int>(i), static_cast<int>(i)));
      std::this_thread::sleep_for(waits[i]);
      Unlink(path);
      WriteSynced(path, contents[i]);
    });
  }
  for (std::thread& saver : savers) saver.join();
  const auto saved_at = std::chrono::steady_clock::now();
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::vector<bool> arrived(waits.size(), false);
  while (std::chrono::steady_clock::now() < give_up) {
    bool all = true;
    for (size_t i = 0; i < waits.size(); ++i) {
      std::string on_b;
      arrived[i] =
          arrived[i] || (scenario::ReadWholeFile(b + "/" + names[i], &on_b) &&
                         on_b == contents[i] && ServerItemNamed(server_.database(), names[i]));
      all = all && arrived[i];
    }
    if (all) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_TRUE(arrived[i]) << names[i] << " (made again after " << waits[i].count()
                            << " ms) never reached drive B and the server";
  }
  // A delete held back for rename detection must not take them away.
  std::this_thread::sleep_until(saved_at + kHeldDeleteDecided);
  Quiet();
  for (size_t i = 0; i < waits.size(); ++i) {
    std::string on_b;
    EXPECT_TRUE(scenario::ReadWholeFile(b + "/" + names[i], &on_b) && on_b == contents[i])
        << names[i] << " (made again after " << waits[i].count() << " ms) left drive B";
    EXPECT_TRUE(ServerItemNamed(server_.database(), names[i]))
        << names[i] << " (made again after " << waits[i].count() << " ms) left the server";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SavePatternTest, ::testing::ValuesIn(kSaveRows),
                         [](const ::testing::TestParamInfo<SaveRow>& info) {
                           return info.param.id;
                         });
INSTANTIATE_TEST_SUITE_P(Rows, SaveOverEditTest, ::testing::ValuesIn(kSaveRows),
                         [](const ::testing::TestParamInfo<SaveRow>& info) {
                           return info.param.id;
                         });

INSTANTIATE_TEST_SUITE_P(Rows, RenameThenSaveTest, ::testing::ValuesIn(kSaveRows),
                         [](const ::testing::TestParamInfo<SaveRow>& info) {
                           return info.param.id;
                         });
INSTANTIATE_TEST_SUITE_P(Rows, SaveThenRemoteDeleteTest, ::testing::ValuesIn(kSaveRows),
                         [](const ::testing::TestParamInfo<SaveRow>& info) {
                           return info.param.id;
                         });

}  // namespace
}  // namespace vesk::e2e
