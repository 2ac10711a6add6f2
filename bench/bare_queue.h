// The bare SQLite loop the command-queue benchmarks measure against: the
// table, index and settings of "veskop.dat" (WAL, synchronous=FULL) through
// SQLite's C API; one command = store it, fetch the oldest, delete it.
#ifndef VESK_BENCH_BARE_QUEUE_H_
#define VESK_BENCH_BARE_QUEUE_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::bench {

// Bound as the file_uuid text on every insert with SQLITE_STATIC, so SQLite reads it in place; a
// static array outlives every statement.
inline constexpr char kBareUuid[] = "0123456789abcdef0123456789abcdef";
// A typical create command: about 150 bytes.
inline const std::string kBareCommand(150, 'c');

// True only on SQLITE_OK; with no callback and no error-message pointer, a failure shows up only
// as false. sqlite3_exec runs every statement in the string, which lets the constructor create the
// table and its index in one call.
inline bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The bare loop: the same table, index and settings through SQLite's C API.
class BareQueue {
 public:
  // The && chain stops at the first failing step and leaves ok_ false; statements after that step
  // stay nullptr. The table and index use IF NOT EXISTS, so reopening an existing file keeps its
  // rows.
  explicit BareQueue(const std::string& file) {
    ok_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) == SQLITE_OK &&
          Exec(db_, "PRAGMA journal_mode=WAL;") && Exec(db_, "PRAGMA synchronous=FULL;") &&
          Exec(db_,
               "CREATE TABLE IF NOT EXISTS veskcmd_queue (vesk_id INTEGER PRIMARY KEY "
               "AUTOINCREMENT, time_stamp BIGINT, cmd_type INTEGER, file_uuid VARCHAR(36), "
               "cmd_len INTEGER, cmd BLOB, inodeNo INTEGER, container_id INTEGER, delay "
               "INTEGER, flag INTEGER);"
               "CREATE INDEX IF NOT EXISTS veskcmd_queue_by_file ON veskcmd_queue (file_uuid, "
               "cmd_type);") &&
          Prepare(
              "INSERT INTO veskcmd_queue (time_stamp, cmd_type, file_uuid, cmd_len, cmd, "
              "inodeNo, container_id, delay, flag) VALUES (?,?,?,?,?,?,?,?,?);",
              &insert_) &&
          Prepare(
              "SELECT vesk_id, time_stamp, cmd_type, file_uuid, cmd_len, cmd, inodeNo, "
              "container_id, delay FROM veskcmd_queue WHERE flag=0 ORDER BY vesk_id "
              "LIMIT 1;",
              &select_) &&
          Prepare("DELETE FROM veskcmd_queue WHERE vesk_id = ?;", &remove_);
  }
  // Statements are finalized before the connection is closed, because sqlite3_close refuses to
  // close while prepared statements remain. Both calls accept nullptr, which covers a constructor
  // that stopped early.
  ~BareQueue() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(remove_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

  // One command: store, fetch the oldest, delete.
  bool RoundTrip() {
    // Parameters 1 to 9 follow the INSERT's column order. The stamp is incremented first, so the
    // first row gets 1.
    sqlite3_bind_int64(insert_, 1, ++stamp_);
    sqlite3_bind_int(insert_, 2, 12);
    sqlite3_bind_text(insert_, 3, kBareUuid, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(kBareCommand.size()));
    sqlite3_bind_blob(insert_, 5, kBareCommand.data(), static_cast<int>(kBareCommand.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(insert_, 6, 7);
    sqlite3_bind_int(insert_, 7, 0);
    sqlite3_bind_int(insert_, 8, 3000);
    // flag is bound as 0 so that the SELECT's WHERE flag=0 can see the row just stored.
    sqlite3_bind_int(insert_, 9, 0);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    // Reset after each step lets the statement run again on the next call; the bindings stay in
    // place across the reset.
    sqlite3_reset(insert_);
    // The SELECT takes the lowest vesk_id with flag 0. Each call deletes what it fetched, so a
    // table that starts empty holds at most one row, the one just inserted.
    ok = ok && sqlite3_step(select_) == SQLITE_ROW;
    int64_t id = ok ? sqlite3_column_int64(select_, 0) : 0;
    if (ok) {
      // The blob must be copied out before sqlite3_reset, because the column pointer is no longer
      // valid after it. Column 5 is cmd.
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(select_, 5));
      copy_.assign(blob, blob + sqlite3_column_bytes(select_, 5));
    }
    sqlite3_reset(select_);
    sqlite3_bind_int64(remove_, 1, id);
    ok = ok && sqlite3_step(remove_) == SQLITE_DONE;
    sqlite3_reset(remove_);
    // Keeps the compiler from dropping the copy, so the read cost stays in the figure.
    benchmark::DoNotOptimize(copy_.data());
    return ok;
  }

 private:
  // A length of -1 makes SQLite read up to the terminating NUL.
  bool Prepare(const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  // Reused on every call, so its capacity (150 bytes) is allocated only once.
  std::vector<uint8_t> copy_;
  int64_t stamp_ = 0;
  bool ok_ = false;
};

}  // namespace vesk::bench

#endif  // VESK_BENCH_BARE_QUEUE_H_
