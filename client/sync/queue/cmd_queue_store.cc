/*
 * Keeps a volume's command queue and its rename and deletion records (veskdiff_set) in one SQLite
 * database behind CmdQueueStore. Open checks the file with quick_check, moves a damaged one aside
 * with its journal files, and builds a Db that sets the journal mode, creates the schema and
 * prepares every statement. Each operation runs through Guarded, which holds the recursive lock_,
 * refuses without an open database and turns exceptions into kVeskError, noting any damage SQLite
 * reports. Operations of several statements share one immediate transaction. sending_id_, set by
 * MarkSending, shields the row being sent from the file clean-ups.
 */
#include "client/sync/queue/cmd_queue_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "client/common/guid_text.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "util/vesk_util.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "CmdQueue";

// vesk_id with AUTOINCREMENT never reuses an id, so a row copied to the back by kRequeue always
// gets a larger id than every row present and ordering by id is queue order; every insert here
// writes flag 0, and only flag-0 rows are fetched.
constexpr char kCreateQueueTable[] =
    "CREATE TABLE IF NOT EXISTS veskcmd_queue ("
    "vesk_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "time_stamp BIGINT, "
    "cmd_type INTEGER, "
    "file_uuid VARCHAR(36), "
    "cmd_len INTEGER, "
    "cmd BLOB, "
    "inodeNo INTEGER, "
    "container_id INTEGER, "
    "delay INTEGER, "
    "flag INTEGER);";

// Paths are kept only as PathHash values in n1 and n2, while full_name1 and full_name2 receive
// kNothing.
constexpr char kCreateDiffSetTable[] =
    "CREATE TABLE IF NOT EXISTS veskdiff_set ("
    "vesk_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "time_stamp BIGINT, "
    "cmd_type INTEGER, "
    "full_name1 NVARCHAR(256), "
    "full_name2 NVARCHAR(256), "
    "file_uuid VARCHAR(36), "
    "group_id INTEGER, "
    "group_uuid VARCHAR(36), "
    "inodeNo INTEGER, "
    "n1 BIGINT, "
    "n2 BIGINT);";

// Lookup indexes; the tables themselves stay as defined above.
constexpr char kCreateIndexes[] =
    "CREATE INDEX IF NOT EXISTS veskcmd_queue_by_file ON veskcmd_queue (file_uuid, cmd_type);"
    "CREATE INDEX IF NOT EXISTS veskdiff_set_by_name ON veskdiff_set (n1);";

constexpr char kInsert[] =
    "INSERT INTO veskcmd_queue (time_stamp, cmd_type, file_uuid, cmd_len, cmd, inodeNo, "
    "container_id, delay, flag) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";
// FetchOldestCommand reads these columns by position 0 to 8, so their order here and there must
// agree.
constexpr char kFetchOldest[] =
    "SELECT vesk_id, time_stamp, cmd_type, file_uuid, cmd_len, cmd, inodeNo, container_id, delay "
    "FROM veskcmd_queue WHERE flag=0 ORDER BY vesk_id LIMIT 1;";
constexpr char kDeleteById[] = "DELETE FROM veskcmd_queue WHERE vesk_id = ?;";
// Shared by FindOtherQueuedCommand, which steps past one id, and DropFileCommandsOfCode, which
// reads only whether a first row exists.
constexpr char kFind[] =
    "SELECT  vesk_id,  inodeNo, container_id FROM veskcmd_queue  WHERE cmd_type=? AND "
    "file_uuid=? ;";
// Unlike kDeleteRestOfFile this spares no row, not even the one being sent.
constexpr char kDeleteFile[] = "DELETE  FROM veskcmd_queue WHERE file_uuid=?";
constexpr char kCount[] = "SELECT COUNT(*) FROM veskcmd_queue;";
constexpr char kQueuedFiles[] = "SELECT DISTINCT file_uuid FROM veskcmd_queue;";
constexpr char kFileHasRows[] = "SELECT 1 FROM veskcmd_queue WHERE file_uuid=? LIMIT 1;";
constexpr char kCodeHasRows[] = "SELECT 1 FROM veskcmd_queue WHERE cmd_type=? LIMIT 1;";
// Copies row ?1 to the back of the queue with a new time stamp, command and delay.
constexpr char kRequeue[] =
    "INSERT INTO veskcmd_queue (time_stamp, cmd_type, file_uuid, cmd_len, cmd, inodeNo, "
    "container_id, delay, flag) SELECT ?2, cmd_type, file_uuid, ?3, ?4, inodeNo, container_id, "
    "?5, 0 FROM veskcmd_queue WHERE vesk_id = ?1;";
// The delete builder's clean-up; ?3 is the row being sent (0 for none).
constexpr char kDeleteCodeOfFile[] =
    "DELETE  FROM veskcmd_queue WHERE cmd_type=? AND file_uuid=? AND vesk_id<>?3";
// ?2 is the row being sent, as in kDeleteCodeOfFile; binding 0 spares nothing, since row ids start
// at 1.
constexpr char kDeleteRestOfFile[] = "DELETE  FROM veskcmd_queue WHERE file_uuid=? AND vesk_id<>?2";
// Yields a row only when the row being sent is this file's command of the given code.
constexpr char kSendingIsCreateOf[] =
    "SELECT 1 FROM veskcmd_queue WHERE vesk_id=? AND cmd_type=? AND file_uuid=?;";

constexpr char kDiffSetInsert[] =
    "INSERT INTO veskdiff_set (time_stamp, cmd_type, full_name1, full_name2, file_uuid, "
    "group_id, group_uuid, inodeNo, n1, n2) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
// Stamps are 64-bit monotonic milliseconds: ?2 is now, ?3 the window. A
// lookup sees only records of the window; a stamp ahead of now (another boot's
// count) is never taken and is purged. Records up to id ?4 are an earlier
// run's, kept at the start: neither taken nor purged.
constexpr char kDiffSetSelect[] =
    "SELECT vesk_id, time_stamp, cmd_type, file_uuid, group_id, group_uuid, inodeNo "
    "FROM veskdiff_set WHERE n1=?1 AND time_stamp<=?2 AND ?2-time_stamp<=?3 AND vesk_id>?4 "
    "ORDER BY vesk_id LIMIT 1;";
constexpr char kDiffSetDeleteById[] = "DELETE FROM veskdiff_set WHERE vesk_id = ?;";
// Purges records older than the window, a deletion (?3) being kept ?4 ms longer, and any stamp
// ahead of now; with a window of 1000 and an extra 5000, at now 10000 a rename stamped 8000 goes
// while a deletion stamped 8000 stays.
constexpr char kDiffSetPurge[] =
    "DELETE FROM veskdiff_set WHERE vesk_id>?5 AND (?1-time_stamp>?2+(CASE WHEN cmd_type=?3 THEN "
    "?4 ELSE 0 END) OR time_stamp>?1);";
constexpr char kDiffSetSelectAll[] = "SELECT vesk_id, cmd_type, file_uuid FROM veskdiff_set;";
constexpr char kDiffSetSelectDeletions[] =
    "SELECT file_uuid, group_uuid, group_id FROM veskdiff_set WHERE cmd_type=?1 "
    "ORDER BY vesk_id;";
constexpr char kDiffSetDropDeletions[] =
    "DELETE FROM veskdiff_set WHERE cmd_type=?1 AND file_uuid=?2;";
// The rows of one file and command code, for RewriteFileCommands.
constexpr char kSelectFileRows[] =
    "SELECT vesk_id, cmd FROM veskcmd_queue WHERE cmd_type=? AND file_uuid=? ORDER BY vesk_id;";
// ?3 is kept equal to the size of ?2 so that FetchOldestCommand accepts the row.
constexpr char kUpdateCommand[] = "UPDATE veskcmd_queue SET cmd=?2, cmd_len=?3 WHERE vesk_id=?1;";

// The command code the delete clean-up treats as a file's create.
constexpr int32_t kCmdCreateFile = 12;
// Written in place of both names, which the table keeps only as hashes.
constexpr char16_t kNothing[] = u"nothing";

// Runs `statement` fresh: it is reset (and its bindings cleared) when the
// use ends, so a half-read query never keeps a read transaction open.
class StatementUse {
 public:
  // Clearing the bindings sets every parameter back to NULL, so a value bound in an earlier use
  // can never reach this one.
  explicit StatementUse(SQLite::Statement& statement) : statement_(statement) {
    statement_.tryReset();
    statement_.clearBindings();
  }
  // tryReset reports failure by return code rather than throwing, so this destructor cannot throw
  // while an exception unwinds.
  ~StatementUse() { statement_.tryReset(); }
  SQLite::Statement* operator->() { return &statement_; }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  SQLite::Statement& statement_;
};

// The UTF-16 code units are hashed as they stand, with no case folding; insert and lookup both
// cast the unsigned result to int64_t, so a hash above INT64_MAX stored as a negative number still
// matches.
uint64_t PathHash(std::u16string_view text) {
  return MyFnv64(text.data(), text.size() * sizeof(char16_t));
}

void BindText(SQLite::Statement& statement, int index, std::string_view text) {
  // The kit's pointer-and-size bind makes a blob; these columns hold texts.
  statement.bind(index, std::string(text));
}

// A command the statements can bind: its size fits SQLite's int, and a null
// pointer comes only with no bytes.
bool FitsBlob(const void* cmd, size_t cmd_len) {
  // For example a null pointer with 0 bytes passes, and SQLite stores it as NULL, which reads back
  // as 0 bytes; a null pointer with 4 bytes fails.
  return cmd_len <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         (cmd != nullptr || cmd_len == 0);
}

void LogFailure(const char* operation, const std::exception& e) {
  DebugOutput(kTag, "%s failed: %s", operation, e.what());
}

// SQLite's verdict that the file is not a sound database.
bool IsDamage(const std::exception& e) {
  const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e);
  if (sqlite == nullptr) return false;
  // The low byte is the primary result code, so extended codes such as SQLITE_CORRUPT_VTAB count
  // as SQLITE_CORRUPT.
  const int code = sqlite->getErrorCode() & 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

enum class Health { kSound, kDamaged, kUnusable };

// Runs PRAGMA quick_check on the database at `path` (made empty when
// missing). The queue is small, so the whole check is cheap. kUnusable when
// the file cannot be opened at all (a missing folder, no access).
Health CheckHealth(const std::string& path, int flags) {
  try {
    // A connection of its own, closed when this function returns, before Db opens the file again.
    SQLite::Database database(path, flags);
    SQLite::Statement check(database, "PRAGMA quick_check;");
    // One row "ok", or rows that describe the damage.
    std::string verdict;
    for (int row = 0; row < 3 && check.executeStep(); ++row) {
      if (row > 0) verdict += " / ";
      verdict += check.getColumn(0).getString();
    }
    if (verdict == "ok") return Health::kSound;
    DebugOutput(kTag, "quick_check: %s", verdict.c_str());
    return Health::kDamaged;
  } catch (const std::exception& e) {
    LogFailure("check", e);
    // An open that throws SQLITE_CORRUPT or SQLITE_NOTADB, as for a file of other bytes, still
    // counts as damaged and is set aside.
    return IsDamage(e) ? Health::kDamaged : Health::kUnusable;
  }
}

// The name a damaged database is kept under beside itself:
// "<path>.damaged-YYYYMMDD-HHMMSS" (UTC), with "-2", "-3", ... when taken.
std::string SetAsideName(const std::string& path) {
  const time_t now =
      static_cast<time_t>(platform::FileTimeToUnixSeconds(platform::GetClock().FileTimeNow()));
  struct tm utc = {};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
  const std::string base = path + ".damaged-" + stamp;
  std::string name = base;
  // Probes with access() and takes the first of base, base-2, base-3 and onward that no file has,
  // trying numbers below 1000.
  for (int n = 2; ::access(name.c_str(), F_OK) == 0 && n < 1000; ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

// Moves the database and its journal files aside, so that nothing of them
// comes back into the fresh store made at `path`. False when the database
// itself could not be moved (or a journal file could not, which a fresh
// database would take up).
bool SetAside(const std::string& path, std::string* aside) {
  *aside = SetAsideName(path);
  // The database itself goes first, so when it cannot move nothing else has been moved.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string from = path + suffix;
    // ENOENT is no failure: a journal file that is not there needs no moving.
    if (std::rename(from.c_str(), (*aside + suffix).c_str()) != 0 && errno != ENOENT) {
      DebugOutput(kTag, "cannot set %s aside", from.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

const int CmdQueueStore::kDefaultOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Sets up a fresh connection; a member of Db placed between the connection
// and the statements, so that the tables exist before anything is prepared.
struct SchemaSetup {
  explicit SchemaSetup(SQLite::Database& database) {
    // WAL with NORMAL: a committed row survives the process being killed at
    // any point (it is in the log, which the next open replays); only a
    // power cut can take the last rows back, as it can the drive's own data,
    // which is not forced to disk either. A sync per row (two per command)
    // would cost milliseconds each, and the queue sends one command at a time.
    std::string mode = database.execAndGet("PRAGMA journal_mode=WAL;").getString();
    // execAndGet returns the mode actually in force; any mode but WAL falls back to a sync on
    // every commit.
    if (mode != "wal") DebugOutput(kTag, "journal mode stays %s", mode.c_str());
    database.exec(mode == "wal" ? "PRAGMA synchronous=NORMAL;" : "PRAGMA synchronous=FULL;");
    // IF NOT EXISTS keeps the tables and rows of an existing file.
    database.exec(kCreateQueueTable);
    database.exec(kCreateDiffSetTable);
    database.exec(kCreateIndexes);
  }
};

// Members are built in declaration order, so the file is opened, then SchemaSetup makes the
// tables, then each statement is prepared against them; destruction runs in reverse, finalising
// the statements before the connection closes. Any throw here escapes make_unique and Open reports
// kVeskError.
struct CmdQueueStore::Db {
  Db(const std::string& path, int flags) : database(path, flags), setup(database) {}

  SQLite::Database database;
  SchemaSetup setup;
  SQLite::Statement insert{database, kInsert};
  SQLite::Statement fetch_oldest{database, kFetchOldest};
  SQLite::Statement delete_by_id{database, kDeleteById};
  SQLite::Statement find{database, kFind};
  SQLite::Statement delete_file{database, kDeleteFile};
  SQLite::Statement count{database, kCount};
  SQLite::Statement queued_files{database, kQueuedFiles};
  SQLite::Statement file_has_rows{database, kFileHasRows};
  SQLite::Statement code_has_rows{database, kCodeHasRows};
  SQLite::Statement requeue{database, kRequeue};
  SQLite::Statement delete_code_of_file{database, kDeleteCodeOfFile};
  SQLite::Statement delete_rest_of_file{database, kDeleteRestOfFile};
  SQLite::Statement sending_is_create_of{database, kSendingIsCreateOf};
  SQLite::Statement diff_set_insert{database, kDiffSetInsert};
  SQLite::Statement diff_set_select{database, kDiffSetSelect};
  SQLite::Statement diff_set_delete_by_id{database, kDiffSetDeleteById};
  SQLite::Statement diff_set_purge{database, kDiffSetPurge};
  SQLite::Statement diff_set_select_all{database, kDiffSetSelectAll};
  SQLite::Statement diff_set_select_deletions{database, kDiffSetSelectDeletions};
  SQLite::Statement diff_set_drop_deletions{database, kDiffSetDropDeletions};
  SQLite::Statement select_file_rows{database, kSelectFileRows};
  SQLite::Statement update_command{database, kUpdateCommand};
};

CmdQueueStore::CmdQueueStore() = default;
CmdQueueStore::~CmdQueueStore() { Close(); }

// Reopening first drops any earlier connection and clears the damage flag and set-aside path, so
// set_aside_path() reports only what this call set aside.
ResultCode CmdQueueStore::Open(const std::string& path, int flags) {
  RecursiveMutexLock guard(lock_);
  db_.reset();
  damaged_ = false;
  set_aside_path_.clear();
  // An empty path, one over kCmdQueueMaxPathBytes, or one with an embedded NUL, which the C file
  // calls would cut short, is refused before any file is touched.
  if (path.empty() || path.size() > kCmdQueueMaxPathBytes || path.find('\0') != std::string::npos) {
    return kVeskError;
  }
  // No row of a damaged database is ever served: it is set aside whole and
  // the volume starts again with an empty queue.
  switch (CheckHealth(path, flags)) {
    case Health::kSound:
      break;
    case Health::kUnusable:
      return kVeskError;
    case Health::kDamaged:
      if (!SetAside(path, &set_aside_path_)) {
        // A failed set-aside reports no path, so no set-aside is reported for a file that may
        // still be in place.
        set_aside_path_.clear();
        return kVeskError;
      }
      DebugOutput(kTag, "damaged database set aside as %s", set_aside_path_.c_str());
      break;
  }
  try {
    // After a set-aside no file is at path, so Db makes a fresh one when the flags allow creation,
    // as kDefaultOpenFlags do.
    db_ = std::make_unique<Db>(path, flags);
    // Both describe rows of the database just opened, so they start again from zero.
    sending_id_ = 0;
    diff_set_kept_up_to_ = 0;
    return kVeskOk;
  } catch (const std::exception& e) {
    LogFailure("open", e);
    db_.reset();
    return kVeskError;
  }
}

// set_aside_path_ is left as it is, so a set-aside stays readable after closing;
// diff_set_kept_up_to_ is reset by the next Open.
void CmdQueueStore::Close() {
  RecursiveMutexLock guard(lock_);
  db_.reset();
  damaged_ = false;
  sending_id_ = 0;
}

bool CmdQueueStore::is_open() const {
  RecursiveMutexLock guard(lock_);
  return Usable();
}

std::string CmdQueueStore::set_aside_path() const {
  RecursiveMutexLock guard(lock_);
  return set_aside_path_;
}

bool CmdQueueStore::Usable() const { return db_ != nullptr && !damaged_; }

void CmdQueueStore::NoteFailure(const char* operation, const std::exception& e) {
  LogFailure(operation, e);
  if (IsDamage(e)) {
    // Damage found while running: nothing more is read from or written to
    // this file; the next open sets it aside.
    damaged_ = true;
    DebugOutput(kTag, "the database is damaged; every operation fails until it is opened again");
  }
}

// Each operation's body runs under lock_, which is recursive so a body can call other locked
// members; any exception, SQLite's or an allocation failure, becomes kVeskError, and a Transaction
// left uncommitted rolls back as it is destroyed during the unwind. Damage::kIgnore lets a body
// run on a store already marked damaged and keeps its failures from marking it.
template <typename Body>
ResultCode CmdQueueStore::Guarded(const char* operation, Body&& body, Damage damage) {
  RecursiveMutexLock guard(lock_);
  const bool ready = damage == Damage::kRefuse ? Usable() : db_ != nullptr;
  if (!ready) return kVeskError;
  try {
    return body();
  } catch (const std::exception& e) {
    if (damage == Damage::kRefuse) {
      NoteFailure(operation, e);
    } else {
      LogFailure(operation, e);
    }
    return kVeskError;
  }
}

ResultCode CmdQueueStore::EnqueueCommand(int32_t container_id, int32_t inode_no,
                                         std::string_view file_uuid, int32_t cmd_type,
                                         const void* cmd, size_t cmd_len, uint32_t delay_ms,
                                         int64_t* id) {
  if (!FitsBlob(cmd, cmd_len)) return kVeskError;
  return Guarded("enqueue", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->insert);
    // The stamp is the clock's file time at enqueue; FetchOldestCommand refuses a negative one.
    s->bind(1, static_cast<int64_t>(platform::GetClock().FileTimeNow()));
    s->bind(2, cmd_type);
    BindText(*s.operator->(), 3, file_uuid);
    s->bind(4, static_cast<int64_t>(cmd_len));
    s->bind(5, cmd, static_cast<int>(cmd_len));
    s->bind(6, inode_no);
    s->bind(7, container_id);
    s->bind(8, static_cast<int64_t>(delay_ms));
    s->bind(9, 0);
    if (s->exec() != 1) return kVeskError;
    if (id != nullptr) *id = db_->database.getLastInsertRowid();
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::FetchOldestCommand(QueuedCommand* out) {
  *out = QueuedCommand();
  return Guarded("fetch", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->fetch_oldest);
    // No row with flag 0 means an empty queue: kVeskItemNotExisted with *out left empty.
    if (!s->executeStep()) return kVeskItemNotExisted;
    // The id alone reaches *out before the row is whole: a damaged row (or a
    // failed read) is named by it so that the caller can drop it.
    QueuedCommand row;
    row.id = out->id = s->getColumn(0).getInt64();
    // The remaining columns are outside input: check each before use.
    int64_t time_stamp = s->getColumn(1).getInt64();
    int64_t cmd_type = s->getColumn(2).getInt64();
    SQLite::Column uuid = s->getColumn(3);
    int64_t cmd_len = s->getColumn(4).getInt64();
    SQLite::Column blob = s->getColumn(5);
    int64_t inode_no = s->getColumn(6).getInt64();
    int64_t container_id = s->getColumn(7).getInt64();
    int64_t delay = s->getColumn(8).getInt64();
    int blob_size = blob.getBytes();
    // cmd_len must equal the stored bytes, container_id must be 0 or 1, and the others must fit
    // their fields; a row with cmd_len 10 and 8 blob bytes gives kVeskBlockInvalid with only
    // out->id set, so the caller can delete it.
    if (cmd_len != blob_size || cmd_type < 0 || cmd_type > std::numeric_limits<int32_t>::max() ||
        inode_no < std::numeric_limits<int32_t>::min() ||
        inode_no > std::numeric_limits<int32_t>::max() ||
        (container_id != 0 && container_id != 1) || delay < 0 ||
        delay > std::numeric_limits<uint32_t>::max() || time_stamp < 0) {
      DebugOutput(kTag, "row %lld is damaged", static_cast<long long>(row.id));
      return kVeskBlockInvalid;
    }
    row.time_stamp = static_cast<uint64_t>(time_stamp);
    row.cmd_type = static_cast<int32_t>(cmd_type);
    const char* uuid_text = static_cast<const char*>(uuid.getBlob());
    // Read as raw bytes, so a NULL column gives an empty text and a longer one is cut to
    // kCmdQueueUuidChars characters.
    size_t uuid_size = uuid_text == nullptr ? 0 : static_cast<size_t>(uuid.getBytes());
    row.file_uuid.assign(uuid_text == nullptr ? "" : uuid_text,
                         std::min(uuid_size, kCmdQueueUuidChars));
    const uint8_t* bytes = static_cast<const uint8_t*>(blob.getBlob());
    // An empty blob may come back as a null pointer, so cmd is only filled when there are bytes.
    if (blob_size > 0) row.cmd.assign(bytes, bytes + blob_size);
    row.inode_no = static_cast<int32_t>(inode_no);
    row.container_id = static_cast<int32_t>(container_id);
    row.delay_ms = static_cast<uint32_t>(delay);
    *out = std::move(row);
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::DeleteQueuedCommand(int64_t id) {
  return Guarded("delete", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->delete_by_id);
    s->bind(1, id);
    return s->exec() == 1 ? kVeskOk : kVeskItemNotExisted;
  });
}

ResultCode CmdQueueStore::FindQueuedCommand(std::string_view file_uuid, int32_t cmd_type,
                                            bool* found) {
  // Row ids start at 1, so no row is left out.
  return FindOtherQueuedCommand(file_uuid, cmd_type, 0, found);
}

ResultCode CmdQueueStore::FindQueuedCommand(const Guid& file_guid, int32_t cmd_type, bool* found) {
  return FindQueuedCommand(UuidToStr32(file_guid), cmd_type, found);
}

ResultCode CmdQueueStore::FindOtherQueuedCommand(std::string_view file_uuid, int32_t cmd_type,
                                                 int64_t except_id, bool* found) {
  *found = false;
  return Guarded("find other", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->find);
    s->bind(1, cmd_type);
    BindText(*s.operator->(), 2, file_uuid);
    // Steps through the matches until one with another id: with rows 5 and 9 matching and
    // except_id 5, row 9 sets found; with row 5 alone found stays false.
    bool hit = false;
    while (!hit && s->executeStep()) hit = s->getColumn(0).getInt64() != except_id;
    *found = hit;
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::DeleteFileCommands(std::string_view file_uuid) {
  return Guarded("delete file", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->delete_file);
    BindText(*s.operator->(), 1, file_uuid);
    s->exec();
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::AnyQueuedCommand(int32_t cmd_type, bool* found) {
  *found = false;
  return Guarded("any of a code", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->code_has_rows);
    s->bind(1, cmd_type);
    *found = s->executeStep();
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::CountQueuedCommands(int64_t* count) {
  *count = 0;
  return Guarded("count", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->count);
    if (!s->executeStep()) return kVeskError;
    *count = s->getColumn(0).getInt64();
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::QueuedFileUuids(std::unordered_set<std::string>* out) {
  out->clear();
  return Guarded("queued files", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->queued_files);
    std::unordered_set<std::string> files;
    while (s->executeStep()) files.insert(s->getColumn(0).getString());
    *out = std::move(files);
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::FileHasQueuedCommands(std::string_view file_uuid, bool* found) {
  *found = false;
  return Guarded("file has rows", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->file_has_rows);
    BindText(*s.operator->(), 1, file_uuid);
    *found = s->executeStep();
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::MoveToBack(int64_t id, const void* cmd, size_t cmd_len, uint32_t delay_ms,
                                     int64_t* new_id) {
  if (!FitsBlob(cmd, cmd_len)) return kVeskError;
  return Guarded("requeue", [&]() REQUIRES(lock_) -> ResultCode {
    // Copy and delete commit together: a process killed between them leaves the row under its old
    // id alone, and after the commit under its new id alone; row 7 of a queue whose largest id is
    // 26 becomes row 27.
    SQLite::Transaction transaction(db_->database, SQLite::TransactionBehavior::IMMEDIATE);
    int64_t inserted = 0;
    {
      StatementUse s(db_->requeue);
      s->bind(1, id);
      s->bind(2, static_cast<int64_t>(platform::GetClock().FileTimeNow()));
      s->bind(3, static_cast<int64_t>(cmd_len));
      s->bind(4, cmd, static_cast<int>(cmd_len));
      s->bind(5, static_cast<int64_t>(delay_ms));
      if (s->exec() != 1) return kVeskItemNotExisted;  // the transaction rolls back
      inserted = db_->database.getLastInsertRowid();
    }
    {
      StatementUse s(db_->delete_by_id);
      s->bind(1, id);
      // No row deleted means the copy must not stand either; returning kVeskError rolls the copy
      // back.
      if (s->exec() != 1) return kVeskError;
    }
    transaction.commit();
    // The row being sent no longer exists under its id, so the clean-ups spare nothing any more.
    if (sending_id_ == id) sending_id_ = 0;
    if (new_id != nullptr) *new_id = inserted;
    return kVeskOk;
  });
}

// The named row is spared by DropFileCommandsForDelete and DropFileCommandsOfCode; 0 names none,
// since row ids start at 1.
void CmdQueueStore::MarkSending(int64_t id) {
  RecursiveMutexLock guard(lock_);
  sending_id_ = id;
}

int64_t CmdQueueStore::sending_id() {
  RecursiveMutexLock guard(lock_);
  return sending_id_;
}

ResultCode CmdQueueStore::DropFileCommandsForDelete(std::string_view file_uuid,
                                                    DeleteCleanup* out) {
  *out = DeleteCleanup();
  return Guarded("delete clean-up", [&]() REQUIRES(lock_) -> ResultCode {
    SQLite::Transaction transaction(db_->database, SQLite::TransactionBehavior::IMMEDIATE);
    DeleteCleanup result;
    // create_in_flight is true only when a row is marked as being sent and it is this file's
    // create.
    if (sending_id_ != 0) {
      StatementUse s(db_->sending_is_create_of);
      s->bind(1, sending_id_);
      s->bind(2, kCmdCreateFile);
      BindText(*s.operator->(), 3, file_uuid);
      result.create_in_flight = s->executeStep();
    }
    {
      StatementUse s(db_->delete_code_of_file);
      s->bind(1, kCmdCreateFile);
      BindText(*s.operator->(), 2, file_uuid);
      s->bind(3, sending_id_);
      // The create being sent is spared by ?3, so a create on its way counts as in flight, not as
      // removed.
      result.unsent_create_removed = s->exec() == 1;
    }
    {
      StatementUse s(db_->delete_rest_of_file);
      BindText(*s.operator->(), 1, file_uuid);
      s->bind(2, sending_id_);
      // Every other row of the file goes, sparing the row being sent whatever its code: with rows
      // 4 (its create, being sent), 6 and 8, rows 6 and 8 are deleted and the result says in
      // flight, not removed.
      s->exec();
    }
    transaction.commit();
    *out = result;
    return kVeskOk;
  });
}

ResultCode CmdQueueStore::DropFileCommandsOfCode(std::string_view file_uuid, int32_t cmd_type,
                                                 bool* had_any) {
  *had_any = false;
  return Guarded("drop of a code", [&]() REQUIRES(lock_) -> ResultCode {
    {
      // had_any counts the row being sent too, although the delete below spares it.
      StatementUse s(db_->find);
      s->bind(1, cmd_type);
      BindText(*s.operator->(), 2, file_uuid);
      *had_any = s->executeStep();
    }
    StatementUse s(db_->delete_code_of_file);
    s->bind(1, cmd_type);
    BindText(*s.operator->(), 2, file_uuid);
    s->bind(3, sending_id_);
    s->exec();
    return kVeskOk;
  });
}

// Each path is stored only as its hash, the first in n1, which DiffSetTakeByName matches, the
// second in n2; now_ms is the caller's millisecond stamp that lookups compare with their own now.
ResultCode CmdQueueStore::DiffSetInsert(int32_t kind, std::u16string_view first,
                                        std::u16string_view second, uint32_t inode_no,
                                        std::string_view file_uuid, std::string_view group_uuid,
                                        uint32_t group_id, uint64_t now_ms) {
  return Guarded("diff-set insert", [&]() REQUIRES(lock_) -> ResultCode {
    std::string nothing = platform::Utf16ToUtf8(kNothing);
    StatementUse s(db_->diff_set_insert);
    s->bind(1, static_cast<int64_t>(now_ms));
    s->bind(2, kind);
    BindText(*s.operator->(), 3, nothing);
    BindText(*s.operator->(), 4, nothing);
    BindText(*s.operator->(), 5, file_uuid);
    s->bind(6, static_cast<int64_t>(group_id));
    BindText(*s.operator->(), 7, group_uuid);
    s->bind(8, static_cast<int64_t>(inode_no));
    s->bind(9, static_cast<int64_t>(PathHash(first)));
    s->bind(10, static_cast<int64_t>(PathHash(second)));
    return s->exec() == 1 ? kVeskOk : kVeskError;
  });
}

ResultCode CmdQueueStore::DiffSetTakeByName(std::u16string_view path, uint64_t now_ms,
                                            std::optional<std::string>* file_uuid, int32_t* kind) {
  file_uuid->reset();
  if (kind != nullptr) *kind = 0;
  return Guarded("diff-set lookup", [&]() REQUIRES(lock_) -> ResultCode {
    // Take and purge commit together, so a record is returned to at most one lookup.
    SQLite::Transaction transaction(db_->database, SQLite::TransactionBehavior::IMMEDIATE);
    std::optional<std::string> taken;
    int64_t id = 0;
    {
      StatementUse s(db_->diff_set_select);
      s->bind(1, static_cast<int64_t>(PathHash(path)));
      // With a window of 1000, a rename stamped 5000 is found by a lookup at 5800, but at 6200 it
      // is past the window, not returned, and purged.
      s->bind(2, static_cast<int64_t>(now_ms));
      s->bind(3, kDiffSetWindowMs);
      // Records with ids up to diff_set_kept_up_to_ are an earlier run's and are skipped.
      s->bind(4, diff_set_kept_up_to_);
      if (s->executeStep()) {
        id = s->getColumn(0).getInt64();
        if (kind != nullptr) *kind = s->getColumn(2).getInt();
        taken = s->getColumn(3).getString();
      }
    }
    // Only a record actually found is deleted; the purge below runs on every lookup, found or not.
    if (taken) {
      StatementUse s(db_->diff_set_delete_by_id);
      s->bind(1, id);
      s->exec();
    }
    {
      StatementUse s(db_->diff_set_purge);
      s->bind(1, static_cast<int64_t>(now_ms));
      s->bind(2, kDiffSetWindowMs);
      s->bind(3, kDiffSetDelete);
      s->bind(4, kDiffSetDeletionKeepMs);
      s->bind(5, diff_set_kept_up_to_);
      s->exec();
    }
    transaction.commit();
    *file_uuid = std::move(taken);
    return kVeskOk;
  });
}

// Keeps only the deletion records of files named in undecided, deletes every other record, and
// notes the largest id seen, kept or not, so later lookups and purges pass over everything that
// was here; ids 3 (a rename), 5 (a deletion of an undecided file) and 6 (another file's deletion)
// leave only 5, with diff_set_kept_up_to_ at 6.
ResultCode CmdQueueStore::DiffSetClear(const std::vector<std::string>& undecided) {
  return Guarded(
      "diff-set clear",
      [&]() REQUIRES(lock_) -> ResultCode {
        SQLite::Transaction transaction(db_->database, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<int64_t> dropped;
        int64_t last = 0;
        {
          StatementUse s(db_->diff_set_select_all);
          while (s->executeStep()) {
            const int64_t id = s->getColumn(0).getInt64();
            last = std::max(last, id);
            const bool kept = s->getColumn(1).getInt() == kDiffSetDelete &&
                              std::find(undecided.begin(), undecided.end(),
                                        s->getColumn(2).getString()) != undecided.end();
            if (!kept) dropped.push_back(id);
          }
        }
        // Ids are gathered first and deleted only after the select has ended.
        for (const int64_t id : dropped) {
          StatementUse s(db_->diff_set_delete_by_id);
          s->bind(1, id);
          s->exec();
        }
        transaction.commit();
        diff_set_kept_up_to_ = last;
        return kVeskOk;
      },
      Damage::kIgnore);
}

// Lists the deletion records oldest first, those of an earlier run included, since no id bound is
// applied.
ResultCode CmdQueueStore::DiffSetDeletions(std::vector<DiffSetDeletion>* out) {
  out->clear();
  return Guarded("diff-set deletions", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->diff_set_select_deletions);
    s->bind(1, kDiffSetDelete);
    std::vector<DiffSetDeletion> deletions;
    while (s->executeStep()) {
      const int64_t group_id = s->getColumn(2).getInt64();
      // A number out of range names no group: the record is left out.
      if (group_id <= 0 || group_id > std::numeric_limits<uint32_t>::max()) continue;
      deletions.push_back({s->getColumn(0).getString(), s->getColumn(1).getString(),
                           static_cast<uint32_t>(group_id)});
    }
    *out = std::move(deletions);
    return kVeskOk;
  });
}

// Removes every deletion record of the file, those of an earlier run included.
ResultCode CmdQueueStore::DiffSetDropDeletions(std::string_view file_uuid) {
  return Guarded("diff-set drop", [&]() REQUIRES(lock_) -> ResultCode {
    StatementUse s(db_->diff_set_drop_deletions);
    s->bind(1, kDiffSetDelete);
    BindText(*s.operator->(), 2, file_uuid);
    s->exec();
    return kVeskOk;
  });
}

// Calls rewrite on each command of the file and code, oldest first; the rows it returns true for
// get its changed bytes, and delete_id, when not 0, is deleted, all in one transaction run with
// Damage::kIgnore.
ResultCode CmdQueueStore::RewriteFileCommands(std::string_view file_uuid, int32_t cmd_type,
                                              const CommandRewrite& rewrite, int64_t delete_id,
                                              int* rewritten) {
  if (rewritten != nullptr) *rewritten = 0;
  return Guarded(
      "rewrite",
      [&]() REQUIRES(lock_) -> ResultCode {
        SQLite::Transaction transaction(db_->database, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> changed;
        {
          StatementUse s(db_->select_file_rows);
          s->bind(1, cmd_type);
          BindText(*s.operator->(), 2, file_uuid);
          while (s->executeStep()) {
            SQLite::Column blob = s->getColumn(1);
            const uint8_t* bytes = static_cast<const uint8_t*>(blob.getBlob());
            std::vector<uint8_t> cmd;
            // A NULL or empty blob reaches rewrite as an empty vector.
            if (bytes != nullptr && blob.getBytes() > 0) cmd.assign(bytes, bytes + blob.getBytes());
            if (rewrite(&cmd)) changed.emplace_back(s->getColumn(0).getInt64(), std::move(cmd));
          }
        }
        for (const auto& [id, cmd] : changed) {
          // A command that grew past int's range fails the whole rewrite, rolling back the updates
          // made so far.
          if (cmd.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return kVeskError;
          StatementUse s(db_->update_command);
          s->bind(1, id);
          s->bind(2, cmd.data(), static_cast<int>(cmd.size()));
          s->bind(3, static_cast<int64_t>(cmd.size()));
          if (s->exec() != 1) return kVeskError;  // the transaction rolls back
        }
        if (delete_id != 0) {
          StatementUse s(db_->delete_by_id);
          s->bind(1, delete_id);
          // Whether delete_id had a row is not checked.
          s->exec();
        }
        transaction.commit();
        // The deleted row may have been the one being sent; then nothing is marked any more.
        if (delete_id != 0 && sending_id_ == delete_id) sending_id_ = 0;
        if (rewritten != nullptr) *rewritten = static_cast<int>(changed.size());
        return kVeskOk;
      },
      Damage::kIgnore);
}

ResultCode CmdQueueDbPath(std::u16string_view folder, std::string* path) {
  path->clear();
  if (folder.empty() || folder.find(u'\0') != std::u16string_view::npos) return kVeskError;
  std::string result = platform::Utf16ToUtf8(folder);
  if (result.empty()) return kVeskError;
  // For example folder /data/c gives /data/c/ followed by kCmdQueueFileName; a trailing slash is
  // not doubled.
  if (result.back() != '/') result.push_back('/');
  result.append(kCmdQueueFileName);
  if (result.size() > kCmdQueueMaxPathBytes) return kVeskError;
  *path = std::move(result);
  return kVeskOk;
}

[[nodiscard]] ResultCode DeleteCmdQueueFiles(std::u16string_view folder) {
  std::string path;
  ResultCode result = CmdQueueDbPath(folder, &path);
  if (result != kVeskOk) return result;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string file = path + suffix;
    // A missing file is no failure; after a failure the loop still tries the remaining files and
    // the result stays kVeskError.
    if (std::remove(file.c_str()) != 0 && errno != ENOENT) result = kVeskError;
  }
  return result;
}

}  // namespace vesk::client
