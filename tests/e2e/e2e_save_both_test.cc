// End-to-end: one name saved on both drives at once, each drive with its
// own content and its own way of saving, first as a new name, then as a file
// both drives already hold. Whichever save reaches the server first keeps
// the name; the other drive's content goes to a conflict copy beside it
// ("<base>-MMDD-hh.mm.ss.mmm<ext>"). Both drives and the server end with the
// same names and contents, and no content is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/scenario/whole_file.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// The ways of saving a document. `who` keeps the two drives' temporary
// names apart, as the programs' random names do. While one drive holds the
// server's lock of an existing file (from its write-open until a few seconds
// after the close), the other drive refuses to write or replace it
// (EACCES): that save fails as a whole, the program is told, and it undoes
// its own steps as a careful program does. A save refused otherwise, or
// half done, is a fault.
struct Saved {
  int refused = 0;   // the errno of the step the drive refused, 0 when saved
  std::string left;  // the document's content once saved
};

// A step's result: false (and `saved->refused` set) when it failed.
bool Step(int result, Saved* saved) {
  if (result == 0) return true;
  saved->refused = errno != 0 ? errno : EIO;
  return false;
}

// Writes the whole of `bytes` to `fd`; 0, or -1 with errno.
int WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Opens `path` with `flags` (a new file: mode 0644), writes `bytes`, forces
// them out when `sync`, closes.
bool WriteStep(const std::string& path, int flags, const std::string& bytes, bool sync,
               Saved* saved) {
  errno = 0;
  const int fd = OpenDriveFile(path, flags);
  if (!Step(fd >= 0 ? 0 : -1, saved)) return false;
  const bool written = Step(WriteAll(fd, bytes), saved) && (!sync || Step(fsync(fd), saved));
  return Step(close(fd), saved) && written;
}

// A temporary file, written whole, renamed over the document; the
// temporary goes when the rename is refused.
Saved ThroughTemporary(const std::string& tmp, const std::string& doc, const std::string& bytes,
                       bool sync) {
  Saved saved;
  if (!WriteStep(tmp, O_WRONLY | O_CREAT | O_TRUNC, bytes, sync, &saved)) return saved;
  if (!Step(rename(tmp.c_str(), doc.c_str()), &saved)) {
    unlink(tmp.c_str());
    return saved;
  }
  saved.left = bytes;
  return saved;
}

// Each way of saving leaves the document with the content it returns: an
// append the old content and its own bytes, read back through its
// descriptor, every other way the bytes it wrote.
using Edit = std::function<Saved(const std::string& doc, const std::string& bytes, char who)>;

Saved Rewrite(const std::string& doc, const std::string& bytes, char) {
  Saved saved;
  if (WriteStep(doc, O_WRONLY | O_CREAT | O_TRUNC, bytes, false, &saved)) saved.left = bytes;
  return saved;
}

Saved Append(const std::string& doc, const std::string& bytes, char) {
  Saved saved;
  errno = 0;
  const int fd = OpenDriveFile(doc, O_RDWR | O_APPEND);
  if (!Step(fd >= 0 ? 0 : -1, &saved)) return saved;
  if (Step(WriteAll(fd, bytes), &saved)) {
    saved.left.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, saved.left.data(), saved.left.size(), 0),
              static_cast<ssize_t>(saved.left.size()))
        << doc << ": " << std::strerror(errno);
  }
  Step(close(fd), &saved);
  return saved;
}

// rsync, an editor's atomic save: a hidden temporary beside it, forced out.
Saved Atomic(const std::string& doc, const std::string& bytes, char who) {
  const fs::path path(doc);
  return ThroughTemporary(
      path.parent_path() / ("." + path.filename().string() + "." + who + "q7Lm2"), doc, bytes,
      true);
}

// sed -i: a temporary named after the program, not forced out.
Saved SedInPlace(const std::string& doc, const std::string& bytes, char who) {
  return ThroughTemporary(fs::path(doc).parent_path() / (std::string("sed") + who + "Xk3p9"), doc,
                          bytes, false);
}

Saved Office(const std::string& doc, const std::string& bytes, char who) {
  return ThroughTemporary(fs::path(doc).parent_path() / (std::string("~WRD000") + who + ".tmp"),
                          doc, bytes, true);
}

// vim: the document becomes the backup, a new file takes its name, the
// backup goes. A refused write puts the backup back.
Saved Vim(const std::string& doc, const std::string& bytes, char) {
  Saved saved;
  const std::string backup = doc + "~";
  if (!Step(rename(doc.c_str(), backup.c_str()), &saved)) return saved;
  if (!WriteStep(doc, O_WRONLY | O_CREAT | O_TRUNC, bytes, true, &saved)) {
    unlink(doc.c_str());
    EXPECT_EQ(rename(backup.c_str(), doc.c_str()), 0) << backup << ": " << std::strerror(errno);
    return saved;
  }
  EXPECT_EQ(unlink(backup.c_str()), 0) << backup << ": " << std::strerror(errno);
  saved.left = bytes;
  return saved;
}

// B's save starts this long after A's: well before A's create can reach
// the server (it leaves a few seconds after the close), but late enough
// that A's item comes to drive B before B's own create is sent.
constexpr auto kBLater = 1500ms;

struct BothRow {
  const char* label;
  Edit a;
  Edit b;
  std::chrono::milliseconds b_later;
};

const BothRow kBothRows[] = {
    {"write, write", Rewrite, Rewrite, 0ms},
    {"write, atomic", Rewrite, Atomic, 0ms},
    {"atomic, write", Atomic, Rewrite, 0ms},
    {"atomic, atomic", Atomic, Atomic, 0ms},
    {"office, atomic", Office, Atomic, 0ms},
    {"write, office", Rewrite, Office, 0ms},
    {"write, then write", Rewrite, Rewrite, kBLater},
    {"write, then atomic", Rewrite, Atomic, kBLater},
    {"atomic, then write", Atomic, Rewrite, kBLater},
    {"atomic, then office", Atomic, Office, kBLater},
};

// The names in `tree` that are `name` or a conflict copy of it.
std::vector<std::string> NameAndCopies(const std::map<std::string, std::string>& tree,
                                       const std::string& base, const std::string& extension) {
  const std::regex copy(base + R"((-\d{4}-\d{2}\.\d{2}\.\d{2}\.\d{3}.*)?)" + "\\" + extension);
  std::vector<std::string> found;
  for (const auto& [path, bytes] : tree) {
    if (std::regex_match(path, copy)) found.push_back(path);
  }
  return found;
}

TEST_F(E2eTest, ANewNameSavedOnBothDrivesAtOnceKeepsBothContents) {
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  struct Race {
    std::string base;
    std::string a_bytes, b_bytes;
  };
  std::vector<Race> races;
  int seed = 700;
  for (const BothRow& row : kBothRows) {
    SCOPED_TRACE(row.label);
    Race race{"both" + std::to_string(seed), sim::SeededBytes(3000 + seed, seed),
              sim::SeededBytes(5000 + seed, seed + 1)};
    ++seed;
    const std::string name = race.base + ".txt";
    // Both saves start together (or B's a moment later); the next race
    // starts once both are done, while the drives still sync the last.
    std::barrier start(2);
    std::thread on_a([&] {
      start.arrive_and_wait();
      EXPECT_EQ(row.a(a + "/" + name, race.a_bytes, 'a').refused, 0) << "A's save failed";
    });
    std::thread on_b([&] {
      start.arrive_and_wait();
      std::this_thread::sleep_for(row.b_later);
      EXPECT_EQ(row.b(b + "/" + name, race.b_bytes, 'b').refused, 0) << "B's save failed";
    });
    on_a.join();
    on_b.join();
    races.push_back(std::move(race));
  }
  ASSERT_TRUE(Converged());

  const std::map<std::string, std::string> tree = ReadTreeBytes(a);
  for (const Race& race : races) {
    SCOPED_TRACE(race.base);
    const std::vector<std::string> names = NameAndCopies(tree, race.base, ".txt");
    ASSERT_EQ(names.size(), 2u) << "the name and one conflict copy";
    EXPECT_TRUE(std::find(names.begin(), names.end(), race.base + ".txt") != names.end())
        << "the name went to neither content";
    std::vector<std::string> held{tree.at(names[0]), tree.at(names[1])};
    std::vector<std::string> written{race.a_bytes, race.b_bytes};
    std::sort(held.begin(), held.end());
    std::sort(written.begin(), written.end());
    EXPECT_TRUE(held == written) << "each drive's content once, at the name or in the copy";
  }
}

const BothRow kEditRows[] = {
    {"rewrite, rewrite", Rewrite, Rewrite, 0ms},
    {"append, append", Append, Append, 0ms},
    {"atomic, atomic", Atomic, Atomic, 0ms},
    {"sed, rewrite", SedInPlace, Rewrite, 0ms},
    {"office, atomic", Office, Atomic, 0ms},
    {"vim, vim", Vim, Vim, 0ms},
    {"append, vim", Append, Vim, 0ms},
    {"rewrite, office", Rewrite, Office, 0ms},
    {"rewrite, then rewrite", Rewrite, Rewrite, kBLater},
    {"append, then append", Append, Append, kBLater},
    {"atomic, then vim", Atomic, Vim, kBLater},
    {"vim, then sed", Vim, SedInPlace, kBLater},
    {"office, then append", Office, Append, kBLater},
};

// Watches a document's name on both drives and the server while it is
// saved on both, and keeps what each drive read, in order, for the checks
// at the end, when the contents the saves left are known. A drive is not
// looked at while its own save runs: the save itself may remove the name
// or empty the file for that moment, and the watch holds no handle of the
// document there meanwhile.
class EditWatcher {
 public:
  EditWatcher(std::string a_doc, std::string b_doc, std::string database, std::string name)
      : docs_{std::move(a_doc), std::move(b_doc)},
        database_(std::move(database)),
        name_(std::move(name)),
        thread_([this] { Run(); }) {}
  ~EditWatcher() { Stop(); }

  // Brackets a drive's own save (0: A, 1: B).
  void SaveStarts(int drive) {
    reading_[drive].lock();
    saving_[drive] = true;
    reading_[drive].unlock();
  }
  void SaveEnds(int drive) {
    std::lock_guard<std::mutex> guard(reading_[drive]);
    saving_[drive] = false;
  }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // What drive `drive` read, each change of content once, in order.
  const std::vector<std::string>& Reads(int drive) const { return reads_[drive]; }
  const std::vector<std::string>& Faults() const { return faults_; }

 private:
  void Note(const std::string& fault) {
    if (faults_.size() < 20) faults_.push_back(fault);
  }

  void Run() {
    while (!stop_.load()) {
      const auto at = std::chrono::steady_clock::now();
      for (int drive = 0; drive < 2; ++drive) {
        std::string bytes;
        bool read = false;
        int read_errno = 0;
        {
          std::lock_guard<std::mutex> guard(reading_[drive]);
          if (saving_[drive]) continue;
          errno = 0;
          read = scenario::ReadWholeFile(docs_[drive], &bytes);
          read_errno = errno;
        }
        const std::string where = drive == 0 ? "drive A" : "drive B";
        if (!read) {
          // A read that meets the drive putting a version in place is tried
          // again at the next poll; only a missing name is a fault.
          if (read_errno == ENOENT) Note("missing on " + where);
          continue;
        }
        std::vector<std::string>& reads = reads_[drive];
        if (reads.empty() || reads.back() != bytes) {
          if (reads.size() < 50) reads.push_back(bytes);
        }
      }
      if (!ServerItemNamed(database_, name_)) Note("missing on the server");
      std::this_thread::sleep_until(at + 100ms);
    }
  }

  const std::string docs_[2];
  const std::string database_, name_;
  // Held by the watch while it reads a drive; its own save waits for it.
  std::mutex reading_[2];
  bool saving_[2] = {false, false};
  std::atomic<bool> stop_{false};
  // Written by the watching thread alone, read once it is stopped.
  std::vector<std::string> reads_[2];
  std::vector<std::string> faults_;
  std::thread thread_;
};

TEST_F(E2eTest, AnExistingFileSavedOnBothDrivesAtOnceKeepsBothContents) {
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  struct Race {
    const BothRow* row;
    std::string base;
    std::string old_bytes, a_bytes, b_bytes;
    // What each save did, and what drive B held just before its save.
    Saved a_saved, b_saved;
    std::string b_before;
    std::unique_ptr<EditWatcher> watcher;
  };
  std::vector<Race> races;
  int seed = 800;
  for (const BothRow& row : kEditRows) {
    Race race;
    race.row = &row;
    race.base = "edit" + std::to_string(seed);
    race.old_bytes = sim::SeededBytes(20000 + seed, seed);
    race.a_bytes = sim::SeededBytes(3000 + seed, seed + 1);
    race.b_bytes = sim::SeededBytes(5000 + seed, seed + 2);
    ++seed;
    WriteFile(a + "/" + race.base + ".txt", race.old_bytes);
    races.push_back(std::move(race));
  }
  ASSERT_TRUE(Converged());
  for (const Race& race : races) {
    std::string on_b;
    ASSERT_TRUE(scenario::ReadWholeFile(b + "/" + race.base + ".txt", &on_b)) << race.base;
    ASSERT_EQ(on_b, race.old_bytes) << race.base;
  }

  for (Race& race : races) {
    SCOPED_TRACE(race.row->label);
    const std::string name = race.base + ".txt";
    race.watcher =
        std::make_unique<EditWatcher>(a + "/" + name, b + "/" + name, server_.database(), name);
    // Both saves start together (or B's a moment later); the next race
    // starts once both are done, while the drives still sync the last.
    std::barrier start(2);
    std::thread on_a([&] {
      start.arrive_and_wait();
      race.watcher->SaveStarts(0);
      race.a_saved = race.row->a(a + "/" + name, race.a_bytes, 'a');
      race.watcher->SaveEnds(0);
    });
    std::thread on_b([&] {
      start.arrive_and_wait();
      std::this_thread::sleep_for(race.row->b_later);
      race.watcher->SaveStarts(1);
      scenario::ReadWholeFile(b + "/" + name, &race.b_before);
      race.b_saved = race.row->b(b + "/" + name, race.b_bytes, 'b');
      race.watcher->SaveEnds(1);
    });
    on_a.join();
    on_b.join();
  }
  const auto saved_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(Converged());
  // A delete held back for rename detection is decided about 31 s after
  // the save: the watch lasts past that.
  std::this_thread::sleep_until(saved_at + 36s);
  ASSERT_TRUE(Converged());
  for (Race& race : races) race.watcher->Stop();

  const std::map<std::string, std::string> tree = ReadTreeBytes(a);
  for (const Race& race : races) {
    const auto outcome = [](const Saved& saved) {
      return saved.refused == 0 ? std::string("saved") : std::strerror(saved.refused);
    };
    SCOPED_TRACE(std::string(race.row->label) + " (" + race.base + "): A " + outcome(race.a_saved) +
                 ", B " + outcome(race.b_saved));
    // The saves that went through: a refused one only by the lock.
    std::vector<std::string> written;
    for (const Saved* saved : {&race.a_saved, &race.b_saved}) {
      if (saved->refused == 0) {
        written.push_back(saved->left);
      } else {
        EXPECT_EQ(saved->refused, EACCES) << (saved == &race.a_saved ? "A" : "B")
                                          << "'s save failed: " << std::strerror(saved->refused);
      }
    }
    ASSERT_FALSE(written.empty()) << "both saves were refused";
    const std::vector<std::string> readable = written;
    // B's save over A's content, come before it, is a later save, not a
    // race: only its content stays.
    if (written.size() == 2 && race.b_before == race.a_saved.left) {
      written = {race.b_saved.left};
    }
    const std::vector<std::string> names = NameAndCopies(tree, race.base, ".txt");
    EXPECT_TRUE(std::find(names.begin(), names.end(), race.base + ".txt") != names.end())
        << "the name is gone";
    ASSERT_EQ(names.size(), written.size()) << "the name and one conflict copy per lost race";
    std::vector<std::string> held;
    for (const std::string& name : names) held.push_back(tree.at(name));
    std::sort(held.begin(), held.end());
    std::sort(written.begin(), written.end());
    EXPECT_TRUE(held == written) << "each saved content once, at the name or in the copy";

    for (const std::string& fault : race.watcher->Faults()) ADD_FAILURE() << fault;
    for (int drive = 0; drive < 2; ++drive) {
      const char* where = drive == 0 ? "drive A" : "drive B";
      bool saw_new = false;
      for (const std::string& bytes : race.watcher->Reads(drive)) {
        if (bytes == race.old_bytes) {
          EXPECT_FALSE(saw_new) << where << " read the old content after a new one";
        } else if (std::find(readable.begin(), readable.end(), bytes) != readable.end()) {
          saw_new = true;
        } else {
          ADD_FAILURE() << where << " read " << bytes.size()
                        << " bytes that are neither the old content nor a saved one";
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk::e2e
