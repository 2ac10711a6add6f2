// The simulated server's store: its reused statements.
#include "sim/server/server_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/server/statement_cache.h"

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

}  // namespace
}  // namespace vesk::sim
