// Client A killed (SIGKILL) at random moments of its sync work and started
// again: uploads under way, a file being written, answers the server has
// given but the queue has not cleared yet, storms of renames, folder moves
// and deletes, and the everyday saves: a file written over in place,
// appended to, truncated, saved by a rename over it (a hidden temporary
// forced out first), saved the way vim does (the old file renamed to a
// backup, the new one written, the backup deleted), and one file renamed
// over another. After each kill a copy of A's containers, checked twice,
// loses no file's data and the second check finds nothing; the server holds
// no name twice; the restarted drive shows exactly what was closed before
// the kill (a save's file byte for byte: every call of it returned before
// the kill). After the last kill both drives and the server agree.
//
// VESK_E2E_KILLS sets the number of kills (20 by default; a storm runs
// rounds of it with many seeds), VESK_E2E_SEED the seed of the moments
// (else the time; printed, to replay a failure). A delete of a file with
// data is held back while a save by rename may still take the file's
// identity; a kill leaves that decision to the next start.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/volume.h"
#include "platform/process.h"
#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/scenario/whole_file.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kFolder[] = "/";
// Keeps the trees small, so that each round's checks stay cheap.
constexpr size_t kMostFiles = 10;
constexpr size_t kMostFolders = 8;
// The saves keep each file at most this long: well past 3 MiB, where a
// file's new version waits for the server to ask for its blocks (appends to
// a file of 3 MiB cross it), yet small enough to keep the rounds short.
constexpr size_t kMostFileBytes = 12 * 1024 * 1024;

int KillCount() {
  const char* text = std::getenv("VESK_E2E_KILLS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 20;
}

uint32_t Seed() {
  const char* text = std::getenv("VESK_E2E_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                         : static_cast<uint32_t>(std::time(nullptr));
}

bool Within(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// VeskCheckFolder --in-place on `folder`: its exit status, *output its report.
int CheckInPlace(const std::string& folder, std::string* output) {
  std::string own;
  if (platform::OwnProgramFolder(&own) != kVeskOk) return -1;
  const std::string command = own + "/VeskCheckFolder --in-place '" + folder + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  output->clear();
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) *output += buffer;
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether each container's line of a report says no file lost data. Only
// lines that start with "container " are the report's own; the core's debug
// lines of a repair ("[core] check slot 26 container 1: ...") say the same
// in other words and are no container lines.
bool NoDataLost(const std::string& report) {
  size_t lines = 0;
  for (size_t start = 0; start < report.size();) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("container ")) continue;
    if (line.find(" 0 data blocks dropped, 0 doubtful blocks kept") == std::string::npos ||
        !line.ends_with(" 0 damaged files")) {
      return false;
    }
    ++lines;
  }
  return lines == core::kContainersPerSlot;
}

class KillTest : public E2eTest {
 protected:
  // One round: sync work started on A, then A killed at a random moment.
  void WorkThenKill();
  // The checks of a killed A, then A started again.
  void CheckAndRestart();
  // A's drive shows the model: each file's size, or with `bytes` its bytes
  // (bounded wait: the drive may still be starting).
  ::testing::AssertionResult DriveHoldsModel(bool bytes);
  // A's drive: each file's size as text, kFolder for a folder.
  std::map<std::string, std::string> ReadTreeSizes();
  // With VESK_E2E_KEEP=DIR, what a failed round or end leaves for a look
  // afterwards (once).
  void KeepForLater();

 private:
  std::string NewName() { return "n" + std::to_string(++serial_); }
  std::vector<std::string> Paths(bool folders) const;
  std::string AnyFolder();  // "" is the drive's root
  std::string Path(const std::string& relative) const { return Drive(*a_) + "/" + relative; }
  void Write(const std::string& relative, size_t size);
  // The everyday saves of an existing file `relative`, each closed (and the
  // rename returned) before the kill.
  void WriteAt(const std::string& relative, bool append);
  void Truncate(const std::string& relative);
  void SaveByRename(const std::string& relative);
  void SaveLikeVim(const std::string& relative);
  void Saved(const std::string& relative, std::string bytes);
  void Rename(const std::string& from, const std::string& to);
  void Remove(const std::string& relative);
  void KillAfter(std::chrono::milliseconds delay);
  void KillWhileWriting();
  void KillWhenTheServerHas(const std::string& name);
  void ExpectNoNameTwiceOnTheServer();
  void CheckContainersTwice();

 public:
  std::mt19937 random_{Seed()};

 private:
  std::map<std::string, std::string> model_;  // path -> bytes, kFolder for a folder
  std::string unknown_;          // a file being written at the kill: anything or nothing
  std::set<std::string> saved_;  // files saved this round: checked byte for byte
  int serial_ = 0;
  bool kept_ = false;
  std::string read_error_;  // of the last walk of A's drive by sizes
};

std::vector<std::string> KillTest::Paths(bool folders) const {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : model_) {
    if ((bytes == kFolder) == folders) out.push_back(path);
  }
  return out;
}

std::string KillTest::AnyFolder() {
  std::vector<std::string> folders = Paths(true);
  folders.push_back("");
  return folders[random_() % folders.size()];
}

void KillTest::Write(const std::string& relative, size_t size) {
  const std::string bytes = sim::SeededBytes(static_cast<int64_t>(size), ++serial_);
  WriteFile(Path(relative), bytes);
  model_[relative] = bytes;
  std::printf("kill test: wrote %s, %zu bytes\n", relative.c_str(), size);
}

// The model of a save: `relative` holds `bytes`, read back byte for byte
// after the restart.
void KillTest::Saved(const std::string& relative, std::string bytes) {
  model_[relative] = std::move(bytes);
  saved_.insert(relative);
}

// Written in place through one open without truncation: a piece over the
// file's bytes from a random offset (it may reach past the end), or with
// `append` a piece after them.
void KillTest::WriteAt(const std::string& relative, bool append) {
  std::string bytes = model_[relative];
  const size_t offset = append || bytes.empty() ? bytes.size() : random_() % bytes.size();
  const size_t room = kMostFileBytes > offset ? kMostFileBytes - offset : 0;
  const std::string piece = sim::SeededBytes(
      static_cast<int64_t>(std::min<size_t>(1 + random_() % 70000, room)), ++serial_);
  const int fd = OpenDriveFile(Path(relative), append ? O_WRONLY | O_APPEND : O_WRONLY);
  ASSERT_GE(fd, 0) << relative << ": " << std::strerror(errno);
  const ssize_t n = pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
  const int write_errno = errno;
  ASSERT_EQ(close(fd), 0) << relative << ": " << std::strerror(errno);
  ASSERT_EQ(n, static_cast<ssize_t>(piece.size()))
      << relative << ": " << std::strerror(write_errno);
  bytes.resize(std::max(bytes.size(), offset + piece.size()));
  bytes.replace(offset, piece.size(), piece);
  Saved(relative, std::move(bytes));
  std::printf("kill test: %s %s, %zu bytes at %zu\n", append ? "appended to" : "wrote over",
              relative.c_str(), piece.size(), offset);
}

// Cut short (to nothing at times) or made longer with zeros.
void KillTest::Truncate(const std::string& relative) {
  std::string bytes = model_[relative];
  const size_t size = random_() % 4 == 0 ? std::min(bytes.size() + random_() % 70000,
                                                    std::max(bytes.size(), kMostFileBytes))
                                         : random_() % (bytes.size() + 1);
  const int fd = OpenDriveFile(Path(relative), O_WRONLY);
  ASSERT_GE(fd, 0) << relative << ": " << std::strerror(errno);
  const int truncated = ftruncate(fd, static_cast<off_t>(size));
  const int truncate_errno = errno;
  ASSERT_EQ(close(fd), 0) << relative << ": " << std::strerror(errno);
  ASSERT_EQ(truncated, 0) << relative << ": " << std::strerror(truncate_errno);
  bytes.resize(size, '\0');
  Saved(relative, std::move(bytes));
  std::printf("kill test: truncated %s to %zu bytes\n", relative.c_str(), size);
}

// The careful program's save: the new content in a hidden temporary beside
// the file, forced out, then renamed over the file.
void KillTest::SaveByRename(const std::string& relative) {
  const fs::path path(relative);
  const std::string temporary =
      (path.parent_path() / ("." + path.filename().string() + "." + NewName() + ".tmp")).string();
  const std::string bytes = sim::SeededBytes(random_() % 300000, ++serial_);
  ASSERT_NO_FATAL_FAILURE(WriteSynced(Path(temporary), bytes));
  std::error_code ec;
  fs::rename(Path(temporary), Path(relative), ec);
  ASSERT_FALSE(ec) << temporary << " -> " << relative << ": " << ec.message();
  Saved(relative, bytes);
  std::printf("kill test: saved %s by a rename over it, %zu bytes\n", relative.c_str(),
              bytes.size());
}

// vim's save: the file renamed to its backup, the new content written at
// the name and forced out, the backup deleted.
void KillTest::SaveLikeVim(const std::string& relative) {
  const std::string backup = relative + "~";
  ASSERT_NO_FATAL_FAILURE(Rename(relative, backup));
  const std::string bytes = sim::SeededBytes(random_() % 300000, ++serial_);
  ASSERT_NO_FATAL_FAILURE(WriteSynced(Path(relative), bytes));
  ASSERT_NO_FATAL_FAILURE(Remove(backup));
  Saved(relative, bytes);
  std::printf("kill test: saved %s as vim does, %zu bytes\n", relative.c_str(), bytes.size());
}

void KillTest::Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(Path(from), Path(to), ec);
  ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
  std::printf("kill test: renamed %s to %s\n", from.c_str(), to.c_str());
  // A file renamed over another replaces it.
  model_.erase(to);
  saved_.erase(to);
  std::map<std::string, std::string> moved;
  for (auto it = model_.begin(); it != model_.end();) {
    if (Within(it->first, from)) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = model_.erase(it);
    } else {
      ++it;
    }
  }
  model_.merge(moved);
}

void KillTest::Remove(const std::string& relative) {
  std::error_code ec;
  fs::remove_all(Path(relative), ec);
  ASSERT_FALSE(ec) << relative << ": " << ec.message();
  std::printf("kill test: removed %s\n", relative.c_str());
  std::erase_if(model_, [&](const auto& entry) { return Within(entry.first, relative); });
}

void KillTest::KillAfter(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  std::printf("kill test: killed after %d ms\n", static_cast<int>(delay.count()));
  ASSERT_TRUE(a_->Kill());
}

// A file of several MiB written in pieces on one thread while A is killed
// from this one: the write in flight fails, the file is left as it was.
void KillTest::KillWhileWriting() {
  unknown_ = AnyFolder();
  unknown_ += (unknown_.empty() ? "" : "/") + NewName();
  const std::string piece = sim::SeededBytes(64 * 1024, ++serial_);
  std::atomic<int> pieces{0};
  std::thread writer([&, path = Path(unknown_)] {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 64 && out; ++i) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      out.flush();
      pieces.fetch_add(1);
    }
  });
  const int after = static_cast<int>(random_() % 32);
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (pieces.load() < after && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  const bool killed = a_->Kill();
  writer.join();
  std::printf("kill test: killed while writing %s, after %d pieces\n", unknown_.c_str(),
              pieces.load());
  ASSERT_TRUE(killed);
}

// Killed as soon as the server holds `name`: the answer may be on its way,
// or taken but its queue row not yet deleted.
void KillTest::KillWhenTheServerHas(const std::string& name) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    {
      SQLite::Database db(server_.database(), SQLite::OPEN_READONLY);
      db.setBusyTimeout(30000);
      SQLite::Statement q(db, "SELECT COUNT(*) FROM items WHERE name = ?");
      q.bind(1, name);
      if (q.executeStep() && q.getColumn(0).getInt64() > 0) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << name << " never reached the server";
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(a_->Kill());
  std::printf("kill test: killed once the server had %s\n", name.c_str());
}

void KillTest::WorkThenKill() {
  const std::vector<std::string> files = Paths(false);
  const std::vector<std::string> folders = Paths(true);
  int moment = static_cast<int>(random_() % 12);
  if (files.size() > kMostFiles || folders.size() > kMostFolders) moment = 5;
  const std::string parent = AnyFolder();
  const std::string prefix = parent.empty() ? "" : parent + "/";
  switch (moment) {
    case 0: {  // an upload under way: a new file or a file written again
      // Around 3 MiB, so that the saves' appends cross it, and past it.
      constexpr size_t kMiB = 1024 * 1024;
      const size_t sizes[] = {
          0, 1, 4096, 70000, 300000, kMiB + 7, 3 * kMiB - 30000, 3 * kMiB, 5 * kMiB + 7};
      const size_t size = sizes[random_() % std::size(sizes)];
      if (!files.empty() && random_() % 2 == 0) {
        Write(files[random_() % files.size()], size);
      } else {
        Write(prefix + NewName(), size);
      }
      KillAfter(std::chrono::milliseconds(random_() % 400));
      break;
    }
    case 1:  // a file being written
      KillWhileWriting();
      break;
    case 2: {  // the server has answered; the queue row may still be there
      const std::string name = NewName();
      if (random_() % 2 == 0) {
        Write(prefix + name, 1 + random_() % 5000);
      } else {
        ASSERT_TRUE(fs::create_directory(Path(prefix + name)));
        model_[prefix + name] = kFolder;
        std::printf("kill test: made %s\n", (prefix + name).c_str());
      }
      KillWhenTheServerHas(name);
      break;
    }
    case 3: {  // a rename storm: one item renamed and moved over and over
      std::string item = prefix + NewName();
      if (files.empty() || random_() % 3 == 0) {
        Write(item, random_() % 70000);
      } else {
        item = files[random_() % files.size()];
      }
      const int renames = 3 + static_cast<int>(random_() % 15);
      for (int i = 0; i < renames; ++i) {
        const std::string folder = AnyFolder();
        const std::string to = (folder.empty() ? "" : folder + "/") + NewName();
        Rename(item, to);
        item = to;
      }
      KillAfter(std::chrono::milliseconds(random_() % 200));
      break;
    }
    case 4: {  // a folder with contents made, then moved into another
      const std::string made = prefix + NewName();
      ASSERT_TRUE(fs::create_directories(Path(made + "/inner")));
      model_[made] = kFolder;
      model_[made + "/inner"] = kFolder;
      std::printf("kill test: made %s/inner\n", made.c_str());
      Write(made + "/inner/" + NewName(), random_() % 70000);
      std::vector<std::string> sources = Paths(true);
      const std::string source = sources[random_() % sources.size()];
      const std::string target = AnyFolder();
      if (!Within(target, source)) {
        Rename(source, (target.empty() ? "" : target + "/") + NewName());
      }
      KillAfter(std::chrono::milliseconds(random_() % 300));
      break;
    }
    case 6:     // a file written over in place
    case 7:     // a file appended to
    case 8:     // a file truncated
    case 9:     // a file saved by a rename over it
    case 10:    // a file saved as vim does
    case 11: {  // a file renamed over another
      if (files.empty()) {
        Write(prefix + NewName(), random_() % 70000);
      } else {
        const std::string file = files[random_() % files.size()];
        if (moment == 6 || moment == 7) {
          ASSERT_NO_FATAL_FAILURE(WriteAt(file, moment == 7));
        } else if (moment == 8) {
          ASSERT_NO_FATAL_FAILURE(Truncate(file));
        } else if (moment == 9) {
          ASSERT_NO_FATAL_FAILURE(SaveByRename(file));
        } else if (moment == 10) {
          ASSERT_NO_FATAL_FAILURE(SaveLikeVim(file));
        } else {
          const std::string over = files[random_() % files.size()];
          if (over != file) {
            const std::string bytes = model_[file];
            ASSERT_NO_FATAL_FAILURE(Rename(file, over));
            Saved(over, bytes);
          }
        }
      }
      KillAfter(std::chrono::milliseconds(random_() % 300));
      break;
    }
    default: {  // deletes: a file, or a folder tree
      std::vector<std::string> victims = random_() % 2 == 0 && !folders.empty() ? folders : files;
      if (victims.empty()) victims = folders;
      if (!victims.empty()) Remove(victims[random_() % victims.size()]);
      KillAfter(std::chrono::milliseconds(random_() % 300));
      break;
    }
  }
}

void KillTest::ExpectNoNameTwiceOnTheServer() {
  SQLite::Database db(server_.database(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(30000);
  SQLite::Statement q(db,
                      "SELECT name FROM items GROUP BY group_id, parent_id, name COLLATE NOCASE "
                      "HAVING COUNT(*) > 1");
  while (q.executeStep()) ADD_FAILURE() << "two server items named " << q.getColumn(0).getString();
}

// What the check at A's next start will find, on a copy: at most what was in
// flight (half-made inodes, bitmap bits), never a file's data; and once
// repaired, nothing more.
void KillTest::CheckContainersTwice() {
  const std::vector<std::string> folders = ContainerFolders(a_->home());
  ASSERT_EQ(folders.size(), 1u);
  std::string pattern = fs::temp_directory_path().string() + "/vesk-e2e-check-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path copy(pattern);
  for (const fs::directory_entry& entry : fs::directory_iterator(folders[0])) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), copy / entry.path().filename());
  }
  std::string report;
  const int first = CheckInPlace(copy.string(), &report);
  EXPECT_TRUE((first == 0 || first == 1) && NoDataLost(report)) << report;
  EXPECT_EQ(CheckInPlace(copy.string(), &report), 0) << "checked again: " << report;
  fs::remove_all(copy);
}

std::map<std::string, std::string> KillTest::ReadTreeSizes() {
  std::map<std::string, std::string> tree;
  const std::string root = Drive(*a_);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root).string();
    std::error_code size_ec;
    tree[relative] = it->is_directory() ? std::string(kFolder)
                                        : std::to_string(fs::file_size(it->path(), size_ec));
  }
  // A walk the drive cut short is named, so that a failure tells a drive
  // that lost items from one that could not be read.
  read_error_ = ec ? ec.message() : "";
  return tree;
}

::testing::AssertionResult KillTest::DriveHoldsModel(bool bytes) {
  std::vector<std::string> differences;
  std::map<std::string, std::string> model = model_;
  if (!bytes) {
    for (auto& [path, content] : model) {
      if (content != kFolder && !saved_.contains(path)) content = std::to_string(content.size());
    }
  }
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    std::map<std::string, std::string> drive = bytes ? ReadTreeBytes(Drive(*a_)) : ReadTreeSizes();
    for (const std::string& path : bytes ? std::set<std::string>() : saved_) {
      auto found = drive.find(path);
      if (found == drive.end() || found->second == kFolder) continue;
      if (!scenario::ReadWholeFile(Path(path), &found->second)) {
        found->second = std::string("<unreadable: ") + std::strerror(errno) + ">";
      }
    }
    if (!unknown_.empty()) drive.erase(unknown_);
    if (drive == model) return ::testing::AssertionSuccess();
    differences.clear();
    for (const auto& [path, bytes] : model) {
      auto found = drive.find(path);
      if (found == drive.end()) {
        differences.push_back("missing " + path);
      } else if (found->second != bytes) {
        differences.push_back("changed " + path);
      }
    }
    for (const auto& [path, bytes] : drive) {
      if (!model.contains(path)) differences.push_back("extra " + path);
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(50ms);
  }
  auto failure = ::testing::AssertionFailure() << "A's drive:";
  for (const std::string& d : differences) failure << " " << d << ";";
  if (!bytes && !read_error_.empty()) failure << " (its walk ended: " << read_error_ << ")";
  // A drive that reads empty from a client that never came up is another
  // fault than one that lost items.
  if (!a_->Ended()) {
    failure << " A's client runs;";
  } else {
    failure << " A's client ended with status " << a_->exit_status() << ";";
  }
  // What the server and A's queue hold of them, to tell where it went wrong.
  SQLite::Database db(server_.database(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(30000);
  for (const std::string& d : differences) {
    SQLite::Statement q(db, "SELECT id, parent_id, uuid, size FROM items WHERE name = ?");
    q.bind(1, fs::path(d.substr(d.find(' ') + 1)).filename().string());
    while (q.executeStep()) {
      failure << " server: " << d << " id " << q.getColumn(0).getInt64() << " in "
              << q.getColumn(1).getInt64() << " " << q.getColumn(2).getString() << " size "
              << q.getColumn(3).getInt64() << ";";
    }
  }
  for (const std::string& folder : ContainerFolders(a_->home())) {
    SQLite::Database queue(folder + "/veskop.dat", SQLite::OPEN_READONLY);
    SQLite::Statement q(queue, "SELECT vesk_id, cmd_type, file_uuid FROM veskcmd_queue");
    while (q.executeStep()) {
      failure << " queued " << q.getColumn(0).getInt64() << ": " << q.getColumn(1).getInt() << " "
              << q.getColumn(2).getString() << ";";
    }
  }
  return failure;
}

// With VESK_E2E_KEEP=DIR, a failed round or end leaves its evidence there: the
// server's database, both drives as they read, both homes (containers
// and command queues) and both clients' debug lines.
void KillTest::KeepForLater() {
  const char* keep = std::getenv("VESK_E2E_KEEP");
  if (keep == nullptr || kept_) return;
  kept_ = true;
  const std::string to = keep;
  std::error_code ignored;
  try {
    SQLite::Database db(server_.database(), SQLite::OPEN_READONLY);
    db.backup((to + "/server.db").c_str(), SQLite::Database::Save);
  } catch (const std::exception& e) {
    std::printf("kill test: server database not kept: %s\n", e.what());
  }
  fs::copy(a_->drive_root(), to + "/a-drive", fs::copy_options::recursive, ignored);
  fs::copy(b_->drive_root(), to + "/b-drive", fs::copy_options::recursive, ignored);
  fs::copy(a_->home(), to + "/a-home", fs::copy_options::recursive, ignored);
  fs::copy(b_->home(), to + "/b-home", fs::copy_options::recursive, ignored);
  std::ofstream(to + "/a-stderr.log", std::ios::binary) << a_->CapturedStderr();
  std::ofstream(to + "/b-stderr.log", std::ios::binary) << b_->CapturedStderr();
}

void KillTest::CheckAndRestart() {
  CheckContainersTwice();
  ExpectNoNameTwiceOnTheServer();
  ASSERT_TRUE(a_->Start());
  ASSERT_TRUE(AwaitMounted(*a_));
  ASSERT_TRUE(DriveHoldsModel(false));
  saved_.clear();
  if (!unknown_.empty()) {  // whatever the kill left of it, it is now known
    Write(unknown_, random_() % 5000);
    unknown_.clear();
  }
}

TEST_F(KillTest, AClientKilledAtRandomMomentsLosesAndDoublesNothing) {
  const int kills = KillCount();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // in step with the clients' lines
  const uint32_t seed = Seed();
  random_.seed(seed);
  RecordProperty("seed", std::to_string(seed));
  std::printf("kills %d, seed %u (VESK_E2E_SEED to replay)\n", kills, seed);
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(WorkThenKill());
    CheckAndRestart();
    if (HasFailure()) return KeepForLater();
  }
  const ::testing::AssertionResult converged = Converged();
  const ::testing::AssertionResult model = DriveHoldsModel(true);
  if (!(converged && model)) KeepForLater();
  EXPECT_TRUE(converged);
  EXPECT_TRUE(model);
}

}  // namespace
}  // namespace vesk::e2e
