// The simulated server's store: its reused statements, its checkpoints on a
// thread of their own, and what a process killed while writing keeps.
#include "sim/server/server_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/statement_cache.h"
#include "sim/server/wal_checkpointer.h"

namespace vesk::sim {
namespace {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/vesk-store-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits for `done` up to 30 s; the bound only keeps a broken build from
// hanging.
template <typename Done>
bool Eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

SQLite::Database OpenWal(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode=WAL;");
  db.setBusyTimeout(5000);
  return db;
}

int64_t Value(StatementCache::Lease& q) { return q->getColumn(0).getInt64(); }

TEST(SimServerStatementCacheTest, ALeaseEndsItsReadAndANestedUseGetsAStatementOfItsOwn) {
  TempFolder folder;
  SQLite::Database db = OpenWal(folder.File("cache.db"));
  db.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2);");
  SQLite::Database other = OpenWal(folder.File("cache.db"));
  StatementCache cache(db);
  const std::string sql = "SELECT v FROM t ORDER BY v";
  {
    StatementCache::Lease outer = cache.Get(sql);
    ASSERT_TRUE(outer->executeStep());
    EXPECT_EQ(Value(outer), 1);
    StatementCache::Lease inner = cache.Get(sql);
    ASSERT_TRUE(inner->executeStep());
    EXPECT_EQ(Value(inner), 1) << "the nested use starts from the first row";
    ASSERT_TRUE(outer->executeStep());
    EXPECT_EQ(Value(outer), 2) << "and leaves the outer one where it was";
  }
  // The outer read ended mid-way: its snapshot must be gone, or the other
  // connection could neither reset the WAL nor be seen.
  other.exec("INSERT INTO t VALUES (3)");
  SQLite::Statement checkpoint(other, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.executeStep());
  EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "no reader held the WAL";
  StatementCache::Lease again = cache.Get(sql);
  int64_t rows = 0;
  int64_t first = 0;
  while (again->executeStep()) {
    if (rows++ == 0) first = Value(again);
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(rows, 3);
}

TEST(SimServerStatementCacheTest, ATextThatDoesNotPrepareThrowsEachTime) {
  TempFolder folder;
  SQLite::Database db = OpenWal(folder.File("cache.db"));
  StatementCache cache(db);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(cache.Get("SELECT v FROM missing"), SQLite::Exception);
  }
  db.exec("CREATE TABLE missing(v INTEGER); INSERT INTO missing VALUES (7);");
  StatementCache::Lease q = cache.Get("SELECT v FROM missing");
  ASSERT_TRUE(q->executeStep());
  EXPECT_EQ(Value(q), 7);
}

TEST(SimServerWalCheckpointerTest, TheWritersCommitsLeaveTheCheckpointsToTheThread) {
  TempFolder folder;
  const std::string path = folder.File("wal.db");
  SQLite::Database writer = OpenWal(path);
  writer.exec("CREATE TABLE t(data BLOB)");
  ASSERT_EQ(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt(), 1000);
  const auto file_size = [&] { return std::filesystem::file_size(path); };
  const uintmax_t empty_size = file_size();
  {
    constexpr int kThresholdPages = 16;
    WalCheckpointer checkpointer(writer, path, kThresholdPages);
    EXPECT_EQ(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt(), 0)
        << "the writer makes no checkpoint of its own";
    SQLite::Statement insert(writer, "INSERT INTO t VALUES (zeroblob(4096))");
    // Short of the threshold: nothing to do yet.
    insert.exec();
    EXPECT_EQ(checkpointer.done(), 0);
    EXPECT_EQ(file_size(), empty_size);
    for (int i = 0; i < 2 * kThresholdPages; ++i) {
      insert.reset();
      insert.exec();
    }
    ASSERT_TRUE(Eventually([&] { return checkpointer.done() > 0; }));
    // Only a checkpoint writes to the database file of a WAL database.
    EXPECT_GT(file_size(), empty_size) << "pages were copied into the database file";
  }
  EXPECT_EQ(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt(), 1000)
      << "the writer has its own checkpoints back";
  EXPECT_EQ(writer.execAndGet("SELECT COUNT(*) FROM t").getInt(), 2 * 16 + 1);
}

// A child writes a piece per transaction and reports each commit; it is
// killed while writing, with checkpoints running beside it. Every piece it
// reported is there, whole, when the store opens again.
TEST(SimServerStoreTest, EveryCommitSurvivesAKillOfTheProcess) {
  TempFolder folder;
  const std::string path = folder.File("server.db");
  constexpr int64_t kDiff = 5000;
  constexpr int64_t kReported = 150;  // about 2.4 checkpoint thresholds
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    try {
      ServerStore store(path);
      for (int64_t i = 0;; ++i) {
        auto t = store.Begin();
        store.PutBlock(kDiff, i * kServerBlockSize,
                       std::string(kServerBlockSize, static_cast<char>('a' + i % 26)));
        t->commit();
        if (write(pipe_fds[1], &i, sizeof(i)) != sizeof(i)) _exit(1);
      }
    } catch (...) {
      _exit(2);
    }
  }
  close(pipe_fds[1]);
  // Whatever happens below, the writer does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  int64_t last = -1;
  while (last + 1 < kReported) {
    int64_t got = 0;
    ASSERT_EQ(read(pipe_fds[0], &got, sizeof(got)), static_cast<ssize_t>(sizeof(got)))
        << "the writer ended early";
    last = got;
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  reaper.pid = -1;  // reaped
  close(pipe_fds[0]);

  ServerStore reopened(path);
  for (int64_t i = 0; i <= last; ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> block = reopened.GetBlock(kDiff, i * kServerBlockSize);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(*block, std::string(kServerBlockSize, static_cast<char>('a' + i % 26)));
  }
}

// A database made before diff files named their creator opens with the
// column added: its diff files belong to nobody and are kept.
TEST(SimServerStoreTest, AnOlderDatabaseGainsTheCreatorOfEachDiffFile) {
  TempFolder folder;
  const std::string path = folder.File("server.db");
  {
    SQLite::Database old(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE diff_files(id INTEGER PRIMARY KEY, master_id INTEGER NOT NULL,"
        " uuid TEXT NOT NULL, version INTEGER NOT NULL, org_version INTEGER NOT NULL,"
        " diff_type INTEGER NOT NULL, size INTEGER NOT NULL, ctime INTEGER NOT NULL,"
        " key INTEGER NOT NULL, flags INTEGER NOT NULL, complete INTEGER NOT NULL,"
        " UNIQUE(master_id, uuid));"
        "INSERT INTO diff_files VALUES (5, 4, 'u', 1, 0, 1, 10, 0, 0, 0, 0);");
  }
  ServerStore store(path);
  const std::optional<DiffRow> kept = store.DiffById(5);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->creator_id, 0);
  EXPECT_EQ(store.OpenDiffsOfCreator(0).size(), 1u) << "the server's own, unfinished";
  DiffRow made;
  made.master_id = 4;
  made.uuid = "v";
  made.version = 2;
  made.diff_type = 2;
  made.size = 10;
  made.creator_id = 77;
  const int64_t id = store.InsertDiff(made);
  const std::vector<DiffRow> open = store.OpenDiffsOfCreator(77);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, id);
}

}  // namespace
}  // namespace vesk::sim
