// End-to-end: one new name saved on both drives at once, each drive with its
// own content and its own way of saving. Whichever save reaches the server
// first keeps the name; the other drive's content goes to a conflict copy
// beside it ("<base>-MMDD-hh.mm.ss.mmm<ext>"). Both drives and the server
// end with the same names and contents, and no content is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// A temporary file, written whole, renamed to the document's name.
void SaveThrough(const std::string& tmp, const std::string& doc, const std::string& bytes) {
  WriteSynced(tmp, bytes);
  ASSERT_EQ(rename(tmp.c_str(), doc.c_str()), 0)
      << tmp << " -> " << doc << ": " << std::strerror(errno);
}

// How a drive saves `doc` (a new name); `who` keeps the two drives'
// temporary names apart, as the programs' random names do.
using Save = std::function<void(const std::string& doc, const std::string& bytes, char who)>;

void PlainWrite(const std::string& doc, const std::string& bytes, char) { WriteFile(doc, bytes); }

// sed -i, rsync, an editor's atomic save: a hidden temporary beside it.
void AtomicSave(const std::string& doc, const std::string& bytes, char who) {
  const fs::path path(doc);
  SaveThrough(path.parent_path() / ("." + path.filename().string() + "." + who + "q7Lm2"), doc,
              bytes);
}

// An office suite's temporary name.
void OfficeSave(const std::string& doc, const std::string& bytes, char who) {
  SaveThrough(fs::path(doc).parent_path() / (std::string("~WRD000") + who + ".tmp"), doc, bytes);
}

// B's save starts this long after A's: well before A's create can reach
// the server (it leaves a few seconds after the close), but late enough
// that A's item comes to drive B before B's own create is sent.
constexpr auto kBLater = 1500ms;

struct BothRow {
  const char* label;
  Save a;
  Save b;
  std::chrono::milliseconds b_later;
};

const BothRow kBothRows[] = {
    {"write, write", PlainWrite, PlainWrite, 0ms},
    {"write, atomic", PlainWrite, AtomicSave, 0ms},
    {"atomic, write", AtomicSave, PlainWrite, 0ms},
    {"atomic, atomic", AtomicSave, AtomicSave, 0ms},
    {"office, atomic", OfficeSave, AtomicSave, 0ms},
    {"write, office", PlainWrite, OfficeSave, 0ms},
    {"write, then write", PlainWrite, PlainWrite, kBLater},
    {"write, then atomic", PlainWrite, AtomicSave, kBLater},
    {"atomic, then write", AtomicSave, PlainWrite, kBLater},
    {"atomic, then office", AtomicSave, OfficeSave, kBLater},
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
      row.a(a + "/" + name, race.a_bytes, 'a');
    });
    std::thread on_b([&] {
      start.arrive_and_wait();
      std::this_thread::sleep_for(row.b_later);
      row.b(b + "/" + name, race.b_bytes, 'b');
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

}  // namespace
}  // namespace vesk::e2e
