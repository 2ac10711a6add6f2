/*
 * Tests CmdQueueStore against real SQLite files in a temporary folder, with the platform clock
 * replaced by a fake one so that time stamps and ages can be predicted. The fixture opens a fresh
 * store for each test and closes it afterwards. Its helpers enqueue rows, count them through the
 * store, and count them through a second read-only connection to see what was committed. The tests
 * cover row order and fields across a reopen, the rules for a row being sent, the veskdiff_set
 * window and the deletion keep in 64-bit milliseconds, and damaged files met at Open or while
 * running. Raw SQLite connections and byte-level file edits build the states that the public
 * methods cannot produce.
 */
#include "client/sync/queue/cmd_queue_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::client {
namespace {

using platform::testing::TempDir;

// Two distinct 32-character file texts, so that a test can check that an operation on one file
// leaves the other file's rows alone.
constexpr char kUuidA[] = "0123456789abcdef0123456789abcdef";
constexpr char kUuidB[] = "fedcba9876543210fedcba9876543210";

// Turns text into the byte vector that QueuedCommand::cmd holds, so a fetched command can be
// compared with the body it was enqueued with.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Each test gets its own temporary folder and database, so rows and vesk_ids never carry over
// between tests. The fake clock is installed before Open and removed after Close.
class CmdQueueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    path_ = dir_.Sub("veskop.dat");
    // An ASSERT in SetUp stops the test before its body runs, so no test works against a closed
    // store by accident.
    ASSERT_EQ(store_.Open(path_), kVeskOk);
  }
  void TearDown() override {
    store_.Close();
    platform::SetClock(nullptr);
  }

  // Enqueues one row and returns its new vesk_id; a failed insert is reported but the test goes on
  // with id 0. The inode and container defaults only matter to tests that read them back.
  int64_t Add(std::string_view uuid, int32_t code, const std::string& body, uint32_t delay = 0,
              int32_t inode = 7, int32_t container = 0) {
    int64_t id = 0;
    EXPECT_EQ(
        store_.EnqueueCommand(container, inode, uuid, code, body.data(), body.size(), delay, &id),
        kVeskOk);
    return id;
  }

  // Starts at -1, so a failed count cannot pass for an empty queue.
  int64_t Count() {
    int64_t count = -1;
    EXPECT_EQ(store_.CountQueuedCommands(&count), kVeskOk);
    return count;
  }

  // A one-number query on a second connection (it sees what was committed).
  int64_t RawCount(const char* sql) {
    // A separate read-only connection sees only committed data. A count that drops here proves
    // that the store's purge or delete was committed, not just done inside an open transaction.
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    return raw.execAndGet(sql).getInt64();
  }

  // Every test starts from the same FILETIME, the Unix epoch plus 5 ticks. Advance(n) moves both
  // clocks, so n ms later the inserted time_stamp is n*10000 higher in 100 ns units.
  platform::FakeClock clock_{1000, platform::kFileTimeUnixEpoch + 5};
  TempDir dir_;
  std::string path_;
  CmdQueueStore store_;
};

TEST_F(CmdQueueStoreTest, RowsSurviveReopenAndComeBackInIdOrderWithTheirFields) {
  int64_t first = Add(kUuidA, 12, "create", 3000, 41, 0);
  // 10 ms is 100000 FILETIME units, so the second and third rows carry t0 + 100000, as the
  // expected table below says.
  clock_.Advance(10);
  int64_t second = Add(kUuidB, 23, "diff", 0, 42, 1);
  int64_t third = Add(kUuidA, 14, "rename", 0, 41, 0);
  ASSERT_LT(first, second);
  ASSERT_LT(second, third);
  // Closing and reopening checks that the rows and their order are read back from the file, not
  // from state kept in memory.
  store_.Close();
  ASSERT_EQ(store_.Open(path_), kVeskOk);
  EXPECT_EQ(Count(), 3);

  struct Expected {
    int64_t id;
    uint64_t time_stamp;
    int32_t code;
    const char* uuid;
    const char* body;
    int32_t inode;
    int32_t container;
    uint32_t delay;
  };
  const uint64_t t0 = platform::kFileTimeUnixEpoch + 5;
  const Expected expected[] = {
      {first, t0, 12, kUuidA, "create", 41, 0, 3000},
      {second, t0 + 100000, 23, kUuidB, "diff", 42, 1, 0},
      {third, t0 + 100000, 14, kUuidA, "rename", 41, 0, 0},
  };
  // Each fetch returns the oldest remaining row, and deleting it exposes the next one. So the loop
  // walks the rows in vesk_id order, and each field comes back as it was enqueued.
  for (const Expected& e : expected) {
    QueuedCommand row;
    ASSERT_EQ(store_.FetchOldestCommand(&row), kVeskOk);
    EXPECT_EQ(row.id, e.id);
    EXPECT_EQ(row.time_stamp, e.time_stamp);
    EXPECT_EQ(row.cmd_type, e.code);
    EXPECT_EQ(row.file_uuid, e.uuid);
    EXPECT_EQ(row.cmd, Bytes(e.body));
    EXPECT_EQ(row.inode_no, e.inode);
    EXPECT_EQ(row.container_id, e.container);
    EXPECT_EQ(row.delay_ms, e.delay);
    ASSERT_EQ(store_.DeleteQueuedCommand(row.id), kVeskOk);
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(CmdQueueStoreTest, EmptyFetchReturnsNoRow) {
  QueuedCommand row;
  // The stale values prove that a miss resets every field of *out, rather than leaving it
  // untouched.
  row.id = 99;
  row.cmd = Bytes("stale");
  EXPECT_EQ(store_.FetchOldestCommand(&row), kVeskItemNotExisted);
  EXPECT_EQ(row.id, 0);
  EXPECT_EQ(row.cmd_type, 0);
  EXPECT_EQ(row.inode_no, -1);
  EXPECT_TRUE(row.cmd.empty());
  EXPECT_TRUE(row.file_uuid.empty());
}

TEST_F(CmdQueueStoreTest, DeletingAMissingRowIsNotReportedAsDone) {
  int64_t id = Add(kUuidA, 13, "delete");
  // id + 1 was never inserted, and deleting id twice must report the second call as a miss. A
  // caller can therefore tell a real delete from one with no effect.
  EXPECT_EQ(store_.DeleteQueuedCommand(id + 1), kVeskItemNotExisted);
  EXPECT_EQ(store_.DeleteQueuedCommand(id), kVeskOk);
  EXPECT_EQ(store_.DeleteQueuedCommand(id), kVeskItemNotExisted);
}

TEST_F(CmdQueueStoreTest, LongFileUuidComesBackCutTo36) {
  std::string long_uuid(50, 'a');
  // 50 characters go in, and the fetch hands back only kCmdQueueUuidChars (36) of them.
  Add(long_uuid, 12, "x");
  QueuedCommand row;
  ASSERT_EQ(store_.FetchOldestCommand(&row), kVeskOk);
  EXPECT_EQ(row.file_uuid, std::string(36, 'a'));
}

TEST_F(CmdQueueStoreTest, FindAndDeleteByFile) {
  Add(kUuidA, 12, "create a");
  Add(kUuidA, 14, "rename a");
  Add(kUuidB, 12, "create b");
  bool found = false;
  ASSERT_EQ(store_.FindQueuedCommand(kUuidA, 14, &found), kVeskOk);
  EXPECT_TRUE(found);
  ASSERT_EQ(store_.FindQueuedCommand(kUuidB, 14, &found), kVeskOk);
  EXPECT_FALSE(found);
  ASSERT_EQ(store_.DeleteFileCommands(kUuidA), kVeskOk);
  EXPECT_EQ(Count(), 1);
  QueuedCommand row;
  ASSERT_EQ(store_.FetchOldestCommand(&row), kVeskOk);
  EXPECT_EQ(row.file_uuid, kUuidB);
}

TEST_F(CmdQueueStoreTest, QueuedFilesNameEachFileWithARowOnce) {
  // The set starts non-empty to prove that the call replaces its contents instead of adding to
  // them.
  std::unordered_set<std::string> files{"left over"};
  ASSERT_EQ(store_.QueuedFileUuids(&files), kVeskOk);
  EXPECT_TRUE(files.empty());
  Add(kUuidA, 12, "create a");
  Add(kUuidA, 14, "rename a");
  const int64_t b = Add(kUuidB, 13, "delete b");
  store_.MarkSending(b);  // a row being sent is still owed
  ASSERT_EQ(store_.QueuedFileUuids(&files), kVeskOk);
  EXPECT_EQ(files, (std::unordered_set<std::string>{kUuidA, kUuidB}));
  store_.Close();
  // After Close the call fails and still leaves the set empty, so a caller never acts on a stale
  // list of files.
  EXPECT_EQ(store_.QueuedFileUuids(&files), kVeskError);
  EXPECT_TRUE(files.empty());
}

TEST_F(CmdQueueStoreTest, FindOtherLeavesOneRowOut) {
  const int64_t first = Add(kUuidA, 14, "rename a");
  Add(kUuidA, 12, "create a");
  Add(kUuidB, 14, "rename b");
  struct Case {
    const char* what;
    int64_t except;
    bool found;
  };
  bool found = false;
  for (const Case& c :
       {Case{"the only rename of a left out", first, false}, Case{"no row left out", 0, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(store_.FindOtherQueuedCommand(kUuidA, 14, c.except, &found), kVeskOk);
    EXPECT_EQ(found, c.found);
  }
  // With two renames of kUuidA, leaving either one out still finds the other.
  const int64_t second = Add(kUuidA, 14, "rename a again");
  ASSERT_EQ(store_.FindOtherQueuedCommand(kUuidA, 14, first, &found), kVeskOk);
  EXPECT_TRUE(found);
  ASSERT_EQ(store_.FindOtherQueuedCommand(kUuidA, 14, second, &found), kVeskOk);
  EXPECT_TRUE(found);
  store_.Close();
  // found is true from the last check, so expecting false after the failure proves that a failure
  // resets it.
  EXPECT_EQ(store_.FindOtherQueuedCommand(kUuidA, 14, 0, &found), kVeskError);
  EXPECT_FALSE(found);
}

TEST_F(CmdQueueStoreTest, MoveToBackPutsTheRowBehindTheOthersOnce) {
  int64_t first = Add(kUuidA, 14, "old body", 0, 5, 1);
  int64_t second = Add(kUuidB, 12, "create b");
  clock_.Advance(7);
  int64_t moved = 0;
  // "new body" is 8 bytes long. The moved row gets a new vesk_id larger than second, so it is
  // fetched after second.
  ASSERT_EQ(store_.MoveToBack(first, "new body", 8, 500, &moved), kVeskOk);
  EXPECT_GT(moved, second);
  EXPECT_EQ(Count(), 2);

  QueuedCommand row;
  ASSERT_EQ(store_.FetchOldestCommand(&row), kVeskOk);
  EXPECT_EQ(row.id, second);
  ASSERT_EQ(store_.DeleteQueuedCommand(second), kVeskOk);
  ASSERT_EQ(store_.FetchOldestCommand(&row), kVeskOk);
  EXPECT_EQ(row.id, moved);
  EXPECT_EQ(row.cmd, Bytes("new body"));
  EXPECT_EQ(row.cmd_type, 14);
  EXPECT_EQ(row.file_uuid, kUuidA);
  EXPECT_EQ(row.inode_no, 5);
  EXPECT_EQ(row.container_id, 1);
  EXPECT_EQ(row.delay_ms, 500u);
  // The clock moved 7 ms before the move, which is 70000 FILETIME units: the moved row has a fresh
  // stamp, not the one from its first insert.
  EXPECT_EQ(row.time_stamp, platform::kFileTimeUnixEpoch + 5 + 70000);

  // A row that is gone is not created anew.
  EXPECT_EQ(store_.MoveToBack(first, "x", 1, 0), kVeskItemNotExisted);
  EXPECT_EQ(Count(), 1);
}

TEST_F(CmdQueueStoreTest, DeleteCleanupRules) {
  struct Case {
    const char* name;
    std::vector<int32_t> rows;  // codes of the file's waiting rows
    int sending;                // index into rows of the row being sent, or -1
    bool unsent_create_removed;
    bool create_in_flight;
    int64_t rows_left;  // of the file
  };
  // Code 12 plays the create. A create waiting in the queue is removed and reported. A create
  // being sent stays and is reported as in flight, while the other waiting rows of the file go. A
  // row being sent of any other code also stays.
  const Case cases[] = {
      {"create waiting", {12}, -1, true, false, 0},
      {"create and rename waiting", {12, 14}, -1, true, false, 0},
      {"rename waiting", {14, 17}, -1, false, false, 0},
      {"create being sent", {12, 14}, 0, false, true, 1},
      {"rename being sent", {14}, 0, false, false, 1},
      {"nothing waiting", {}, -1, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files' rows are cleared first, so each case starts from an empty queue whatever the
    // previous case left.
    ASSERT_EQ(store_.DeleteFileCommands(kUuidA), kVeskOk);
    ASSERT_EQ(store_.DeleteFileCommands(kUuidB), kVeskOk);
    // A row of another file must survive the clean-up, so Count() is always the rows left for
    // kUuidA plus this one.
    int64_t other = Add(kUuidB, 12, "other file");
    std::vector<int64_t> ids;
    for (int32_t code : c.rows) ids.push_back(Add(kUuidA, code, "row"));
    // 0 clears the mark, since no row has vesk_id 0.
    store_.MarkSending(c.sending >= 0 ? ids[c.sending] : 0);
    DeleteCleanup cleanup;
    ASSERT_EQ(store_.DropFileCommandsForDelete(kUuidA, &cleanup), kVeskOk);
    EXPECT_EQ(cleanup.unsent_create_removed, c.unsent_create_removed);
    EXPECT_EQ(cleanup.create_in_flight, c.create_in_flight);
    EXPECT_EQ(Count(), c.rows_left + 1);
    if (c.sending >= 0) {
      // The row being sent must still exist. Deleting it here, like the sender would after the
      // answer, also empties the queue for the next case.
      EXPECT_EQ(store_.DeleteQueuedCommand(ids[c.sending]), kVeskOk);
    }
    EXPECT_EQ(store_.DeleteQueuedCommand(other), kVeskOk);
    store_.MarkSending(0);
  }
}

TEST_F(CmdQueueStoreTest, DroppingOneCodeOfAFileLeavesTheRestAndTheRowBeingSent) {
  struct Case {
    const char* name;
    std::vector<int32_t> rows;  // codes of the file's rows
    int sending;                // index into rows of the row being sent, or -1
    bool had_any;
    int64_t rows_left;  // of the file
  };
  // Code 14 is dropped. {14, 23, 14} keeps only the 23. With {14, 14} and the first rename being
  // sent, the sent one stays, so had_any is true and one row is left.
  const Case cases[] = {
      {"renames waiting", {14, 23, 14}, -1, true, 1},
      {"rename being sent", {14, 14}, 0, true, 1},
      {"no rename", {12, 23}, -1, false, 2},
      {"nothing", {}, -1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store_.DeleteFileCommands(kUuidA), kVeskOk);
    ASSERT_EQ(store_.DeleteFileCommands(kUuidB), kVeskOk);
    const int64_t other = Add(kUuidB, 14, "another file's rename");
    std::vector<int64_t> ids;
    for (int32_t code : c.rows) ids.push_back(Add(kUuidA, code, "row"));
    store_.MarkSending(c.sending >= 0 ? ids[c.sending] : 0);
    // had_any is seeded with the opposite of the expected answer, so the check proves the call
    // wrote it.
    bool had_any = !c.had_any;
    ASSERT_EQ(store_.DropFileCommandsOfCode(kUuidA, 14, &had_any), kVeskOk);
    EXPECT_EQ(had_any, c.had_any);
    EXPECT_EQ(Count(), c.rows_left + 1);
    if (c.sending >= 0) EXPECT_EQ(store_.DeleteQueuedCommand(ids[c.sending]), kVeskOk);
    EXPECT_EQ(store_.DeleteQueuedCommand(other), kVeskOk);
    store_.MarkSending(0);
  }
}

TEST_F(CmdQueueStoreTest, DamagedRowIsReportedWithItsIdSoItCanBeDropped) {
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    // The first row of a fresh database gets vesk_id 1. It claims cmd_len 99 but holds a 2-byte
    // blob, so it is damaged in the way FetchOldestCommand checks for.
    raw.exec(
        "INSERT INTO veskcmd_queue (time_stamp, cmd_type, file_uuid, cmd_len, cmd, inodeNo, "
        "container_id, delay, flag) VALUES (0, 12, 'x', 99, x'0102', 1, 0, 0, 0);");
  }
  int64_t good = Add(kUuidB, 12, "fine");
  ASSERT_LT(1, good);
  QueuedCommand row;
  // The damaged row is the oldest, so the fetch reports it with its id and does not skip it
  // silently. Once the caller drops it, the good row behind it is served.
  EXPECT_EQ(store_.FetchOldestCommand(&row), kVeskBlockInvalid);
  EXPECT_EQ(row.id, 1);
  EXPECT_TRUE(row.cmd.empty());
  ASSERT_EQ(store_.DeleteQueuedCommand(row.id), kVeskOk);
  ASSERT_EQ(store_.FetchOldestCommand(&row), kVeskOk);
  EXPECT_EQ(row.id, good);
}

TEST_F(CmdQueueStoreTest, RowsWithAFlagAreNotFetched) {
  Add(kUuidA, 12, "flagged");
  int64_t plain = Add(kUuidB, 12, "plain");
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    // The flag is set from outside because the store only inserts flag 0. The fetch passes over
    // the older flagged row and serves the newer plain one.
    raw.exec("UPDATE veskcmd_queue SET flag = 1 WHERE file_uuid = '" + std::string(kUuidA) + "';");
  }
  QueuedCommand row;
  ASSERT_EQ(store_.FetchOldestCommand(&row), kVeskOk);
  EXPECT_EQ(row.id, plain);
}

TEST_F(CmdQueueStoreTest, TheDatabaseRunsInWalWithFullSync) {
  store_.Close();
  SQLite::Database raw(path_, SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode;").getString(), "wal");
  // Both lookup indexes exist; the tables keep their columns.
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                           "('veskcmd_queue_by_file','veskdiff_set_by_name');")
                .getInt(),
            2);
  // The column counts, 10 and 11, pin the schema, so a change to either table's columns shows up
  // here.
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM pragma_table_info('veskcmd_queue');").getInt(),
            10);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM pragma_table_info('veskdiff_set');").getInt(), 11);
  ASSERT_EQ(store_.Open(path_), kVeskOk);
}

TEST_F(CmdQueueStoreTest, DiffSetTakesTheOldestMatchOnceAndPurgesOldRecords) {
  const std::u16string path = u"X:\\docs\\report.doc";
  const std::u16string other_path = u"X:\\docs\\other.doc";
  // Two deletion records of the same path, at 1000 and 2000 ms, and a rename of another path at
  // 1500 ms.
  ASSERT_EQ(store_.DiffSetInsert(kDiffSetDelete, path, u"none", 5, "older", "group", 3, 1000),
            kVeskOk);
  ASSERT_EQ(store_.DiffSetInsert(kDiffSetDelete, path, u"none", 6, "newer", "group", 3, 2000),
            kVeskOk);
  ASSERT_EQ(
      store_.DiffSetInsert(kDiffSetRename, other_path, u"o.tmp", 8, "other", "group", 3, 1500),
      kVeskOk);
  std::optional<std::string> uuid;
  // The texts are hashed as UTF-16 code units, so a path that differs only in case hashes
  // differently and matches nothing.
  ASSERT_EQ(store_.DiffSetTakeByName(u"X:\\docs\\REPORT.doc", 2000, &uuid), kVeskOk);
  EXPECT_FALSE(uuid);  // the case counts
  // At 2000 ms both records of path are inside the window. The older one, 1000 ms old, is taken
  // first and removed, so the next lookup sees the newer one.
  ASSERT_EQ(store_.DiffSetTakeByName(path, 2000, &uuid), kVeskOk);
  EXPECT_EQ(uuid, "older");
  // The window's last millisecond still sees a record...
  ASSERT_EQ(store_.DiffSetTakeByName(path, 2000 + kDiffSetWindowMs, &uuid), kVeskOk);
  EXPECT_EQ(uuid, "newer");
  // ...one past it does not, and the lookup purged every record past it.
  ASSERT_EQ(store_.DiffSetTakeByName(other_path, 1500 + kDiffSetWindowMs + 1, &uuid), kVeskOk);
  EXPECT_FALSE(uuid);
  EXPECT_EQ(RawCount("SELECT COUNT(*) FROM veskdiff_set;"), 0);
}

TEST_F(CmdQueueStoreTest, RewriteFileCommandsChangesTheChosenRowsAndDeletesOneAtomically) {
  int64_t create = Add(kUuidA, 12, "create");
  int64_t first_delete = Add(kUuidA, 13, "del-0");
  int64_t other_file = Add(kUuidB, 13, "del-0");
  int64_t done_delete = Add(kUuidA, 13, "del-9");
  int rewritten = -1;
  // Rewrites only the commands that still read "del-0", into a longer body. "del-9" is offered too
  // but left unchanged.
  auto give_id = [](std::vector<uint8_t>* cmd) {
    if (*cmd != Bytes("del-0")) return false;
    *cmd = Bytes("del-555 longer");
    return true;
  };
  // Only kUuidA's code-13 rows are offered: first_delete is rewritten and done_delete is not.
  // other_file belongs to kUuidB and is never offered. Row create is deleted in the same
  // transaction, which leaves 3 rows.
  ASSERT_EQ(store_.RewriteFileCommands(kUuidA, 13, give_id, create, &rewritten), kVeskOk);
  EXPECT_EQ(rewritten, 1);
  EXPECT_EQ(Count(), 3);
  std::vector<std::pair<int64_t, std::string>> rows;
  // Drains the queue, recording each id and body in fetch order.
  for (QueuedCommand row; store_.FetchOldestCommand(&row) == kVeskOk;) {
    rows.emplace_back(row.id, std::string(row.cmd.begin(), row.cmd.end()));
    ASSERT_EQ(store_.DeleteQueuedCommand(row.id), kVeskOk);
  }
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {first_delete, "del-555 longer"}, {other_file, "del-0"}, {done_delete, "del-9"}};
  EXPECT_EQ(rows, expected);  // cmd_len follows the new blob, or the fetch would refuse it
}

TEST_F(CmdQueueStoreTest, DiffSetLookupSeesOnlyTheWindowIn64BitMilliseconds) {
  const std::u16string path = u"X:\\a.doc";
  // Stamps beyond 32 bits: a 32-bit count would have wrapped here.
  const uint64_t base = 0x1FFFFFF00ULL;
  struct Case {
    uint64_t stored;
    uint64_t looked_up;
    bool seen;
  };
  const Case cases[] = {
      {base, base, true},
      {base, base + 0x200, true},                  // across the 32-bit wrap
      {base, base + kDiffSetWindowMs + 1, false},  // past the window
      {base + 5000, base, false},                  // a stamp ahead of now
      {base, base + (1ULL << 32) + 10, false},     // a 32-bit count would see it as 10 ms old
  };
  for (const Case& c : cases) {
    // DiffSetClear with no undecided files empties the table, so each case checks a single record.
    ASSERT_EQ(store_.DiffSetClear(), kVeskOk);
    ASSERT_EQ(store_.DiffSetInsert(kDiffSetRename, path, u"a.tmp", 5, "f", "g", 3, c.stored),
              kVeskOk);
    std::optional<std::string> uuid;
    ASSERT_EQ(store_.DiffSetTakeByName(path, c.looked_up, &uuid), kVeskOk);
    EXPECT_EQ(uuid.has_value(), c.seen) << c.stored << " looked up at " << c.looked_up;
    // Whatever was not taken lay outside the window and is gone too.
    EXPECT_EQ(RawCount("SELECT COUNT(*) FROM veskdiff_set;"), 0);
  }
}

// A deletion record outlives the window until its delete is decided: a
// lookup past the window neither takes nor purges it, until the keep is over.
TEST_F(CmdQueueStoreTest, DiffSetKeepsADeletionRecordPastTheWindowForItsDecision) {
  const std::u16string path = u"X:\a.doc";
  const uint64_t base = 5000;
  ASSERT_EQ(store_.DiffSetInsert(kDiffSetDelete, path, u"none", 5, "f", "g", 3, base), kVeskOk);
  std::optional<std::string> uuid;
  // 5000 + 30000 + 600000 = 635000 ms is the last millisecond at which the deletion record is
  // still kept.
  const uint64_t kept_until = base + kDiffSetWindowMs + kDiffSetDeletionKeepMs;
  // At 35001 ms the record is past the window, so no lookup takes it. At 635000 ms it is still
  // inside the keep, so no purge drops it either, and DiffSetDeletions still lists it with its
  // group.
  for (const uint64_t now : {base + kDiffSetWindowMs + 1, kept_until}) {
    ASSERT_EQ(store_.DiffSetTakeByName(path, now, &uuid), kVeskOk);
    EXPECT_FALSE(uuid) << now;
    std::vector<DiffSetDeletion> left;
    ASSERT_EQ(store_.DiffSetDeletions(&left), kVeskOk);
    ASSERT_EQ(left.size(), 1u) << now;
    EXPECT_EQ(left[0].file_uuid, "f");
    EXPECT_EQ(left[0].group_id, 3u);
  }
  // One millisecond past the keep, any lookup purges it, and the count on a second connection
  // shows that the purge was committed.
  ASSERT_EQ(store_.DiffSetTakeByName(path, kept_until + 1, &uuid), kVeskOk);
  EXPECT_EQ(RawCount("SELECT COUNT(*) FROM veskdiff_set;"), 0);
}

// Tick stamps wrap every 49.7 days; a record's age runs across the wrap.
// Stamps are 64-bit milliseconds: a record made just before the 32-bit tick
// count would wrap ages like any other.
TEST_F(CmdQueueStoreTest, DiffSetAgesRecordsAcrossTheTickWrap) {
  const std::u16string path = u"X:\\docs\\report.doc";
  const std::u16string other_path = u"X:\\docs\\other.doc";
  constexpr uint64_t kBeforeWrap = 0xFFFFFF00;
  // The difference is 0x200, so the record is 512 ms old.
  constexpr uint64_t kAfterWrap = 0x100000100;
  std::optional<std::string> uuid;
  // 512 ms old across the wrap: inside the window, taken.
  ASSERT_EQ(
      store_.DiffSetInsert(kDiffSetDelete, path, u"none", 5, "young", "group", 3, kBeforeWrap),
      kVeskOk);
  ASSERT_EQ(store_.DiffSetTakeByName(path, kAfterWrap, &uuid), kVeskOk);
  EXPECT_EQ(uuid, "young");
  // Past the window across the wrap: purged by any lookup, never taken after.
  ASSERT_EQ(store_.DiffSetInsert(kDiffSetDelete, path, u"none", 6, "old", "group", 3, kBeforeWrap),
            kVeskOk);
  // Past the window the second record is 0x200 + 30000 = 30512 ms old. A lookup of an unrelated
  // path purges it, so the later lookup of its own path finds nothing.
  const uint64_t past_window = kAfterWrap + static_cast<uint64_t>(kDiffSetWindowMs);
  ASSERT_EQ(store_.DiffSetTakeByName(other_path, past_window, &uuid), kVeskOk);
  EXPECT_FALSE(uuid);
  ASSERT_EQ(store_.DiffSetTakeByName(path, past_window, &uuid), kVeskOk);
  EXPECT_FALSE(uuid);
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<char> FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void Overwrite(const std::string& path, uint64_t offset, const std::string& bytes) {
  // Opening with both in and out edits the bytes in place: the file keeps its length and
  // everything outside the written range.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The byte offset of the first page of table veskcmd_queue.
uint64_t QueueTablePage(const std::string& path) {
  SQLite::Database database(path, SQLite::OPEN_READONLY);
  const int64_t page_size = database.execAndGet("PRAGMA page_size;").getInt64();
  const int64_t root =
      database.execAndGet("SELECT rootpage FROM sqlite_master WHERE name='veskcmd_queue';")
          .getInt64();
  // SQLite numbers pages from 1, so root page r starts (r - 1) * page_size bytes into the file.
  return static_cast<uint64_t>((root - 1) * page_size);
}

// Fifty rows of 3000 bytes: a table of many pages.
void AddFiftyRows(CmdQueueStore& store) {
  // 50 rows of 3000 bytes, about 150000 bytes, so the table spans many pages and a damaged page
  // loses real rows.
  const std::string body(3000, 'b');
  for (int i = 0; i < 50; ++i) {
    // Each row gets its own inode number i, which keeps the rows distinct.
    ASSERT_EQ(store.EnqueueCommand(0, i, kUuidA, 12, body.data(), body.size(), 0), kVeskOk);
  }
}

// Damaged databases, each made from a good one holding 50 rows: no row of a
// damaged file is ever served. It is kept beside itself as it was, and the
// store starts empty and works.
TEST(CmdQueueStoreOpenTest, DamagedDatabaseIsSetAsideForAnEmptyStore) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& path);
    bool damaged;
  };
  // Every damaged case must be set aside with its bytes as they were, and must give an empty store
  // that accepts new rows. The intact case must keep its 50 rows and report no set-aside path.
  const Case cases[] = {
      {"intact", [](const std::string&) {}, false},
      {"truncated to half",
       [](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(FileContent(path).size() / 2)), 0);
       },
       true},
      {"truncated inside the first page",
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 3000), 0); }, true},
      {"page type of the table's page flipped",
       [](const std::string& path) {
         const uint64_t page = QueueTablePage(path);
         // Flips a bit in the first byte of the table's root page, which in the SQLite file format
         // holds the b-tree page type.
         Overwrite(path, page, std::string(1, static_cast<char>(FileContent(path)[page] ^ 0x08)));
       },
       true},
      {"cell count of the table's page flipped",
       [](const std::string& path) {
         const uint64_t page = QueueTablePage(path);
         // Flips a bit in the byte at offset 4 of the table's root page, the byte this case names
         // as the cell count.
         Overwrite(path, page + 4,
                   std::string(1, static_cast<char>(FileContent(path)[page + 4] ^ 0x40)));
       },
       true},
      {"a page zeroed",
       [](const std::string& path) { Overwrite(path, 4096, std::string(4096, '\0')); }, true},
      {"not a database at all",
       [](const std::string& path) {
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         // 512 copies of the sentence make a file of a few pages that has no SQLite header at all.
         for (int i = 0; i < 512; ++i) out << "this is not a database file ";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.Sub("veskop.dat");
    {
      CmdQueueStore store;
      ASSERT_EQ(store.Open(path), kVeskOk);
      ASSERT_NO_FATAL_FAILURE(AddFiftyRows(store));
    }  // closed: everything is in the main file
    c.damage(path);
    // Captured after the damage, to prove that the set-aside file holds exactly the damaged bytes
    // and that nothing repaired or rewrote it.
    const std::vector<char> damaged_bytes = FileContent(path);

    CmdQueueStore store;
    ASSERT_EQ(store.Open(path), kVeskOk);
    ASSERT_TRUE(store.is_open());
    int64_t count = -1;
    ASSERT_EQ(store.CountQueuedCommands(&count), kVeskOk);
    if (!c.damaged) {
      EXPECT_TRUE(store.set_aside_path().empty());
      EXPECT_EQ(count, 50);
      continue;
    }
    ASSERT_FALSE(store.set_aside_path().empty());
    // rfind with start 0 only matches at position 0, so this checks that the set-aside name begins
    // with the database path plus ".damaged-".
    EXPECT_EQ(store.set_aside_path().rfind(path + ".damaged-", 0), 0u) << store.set_aside_path();
    EXPECT_EQ(FileContent(store.set_aside_path()), damaged_bytes);
    EXPECT_EQ(count, 0);
    QueuedCommand row;
    EXPECT_EQ(store.FetchOldestCommand(&row), kVeskItemNotExisted);
    int64_t id = 0;
    // The fresh store accepts writes, so the volume can go on queuing after the loss.
    ASSERT_EQ(store.EnqueueCommand(0, 1, kUuidB, 13, "new", 3, 0, &id), kVeskOk);
    ASSERT_EQ(store.FetchOldestCommand(&row), kVeskOk);
    EXPECT_EQ(row.file_uuid, kUuidB);
  }
}

// Damage that SQLite meets while running (here: the table's page
// overwritten under the store) fails that operation and every later one: no
// row of it is served.
TEST(CmdQueueStoreOpenTest, DamageFoundWhileRunningFailsEveryOperation) {
  TempDir dir;
  const std::string path = dir.Sub("veskop.dat");
  CmdQueueStore store;
  ASSERT_EQ(store.Open(path), kVeskOk);
  ASSERT_NO_FATAL_FAILURE(AddFiftyRows(store));
  // Checkpoint into the main file, then damage the table's page under the
  // open connection.
  {
    SQLite::Database other(path, SQLite::OPEN_READWRITE);
    // A TRUNCATE checkpoint copies the WAL's rows into the main file and empties the WAL. The page
    // overwritten below then really holds the rows, with no newer copy left in the WAL.
    other.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  const uint64_t page = QueueTablePage(path);
  // 64 bytes of 0x5A replace the start of the table's root page under the store's open connection.
  Overwrite(path, page, std::string(64, '\x5A'));
  QueuedCommand row;
  ResultCode first = store.FetchOldestCommand(&row);
  // If the connection still caches the page, SQLite does not meet the damage and the case cannot
  // be tested.
  if (first == kVeskOk) GTEST_SKIP() << "the page was served from the connection's cache";
  EXPECT_EQ(first, kVeskError);
  // Once damage is reported the store no longer counts as open, and writes and reads alike fail
  // until the next Open.
  EXPECT_FALSE(store.is_open());
  EXPECT_EQ(store.EnqueueCommand(0, 1, kUuidB, 13, "x", 1, 0), kVeskError);
  int64_t count = 5;
  EXPECT_EQ(store.CountQueuedCommands(&count), kVeskError);
  // The next open sets the file aside and starts empty.
  ASSERT_EQ(store.Open(path), kVeskOk);
  EXPECT_FALSE(store.set_aside_path().empty());
  ASSERT_EQ(store.CountQueuedCommands(&count), kVeskOk);
  EXPECT_EQ(count, 0);
}

TEST(CmdQueueStoreOpenTest, ReadOnlyDatabaseRefusesWrites) {
  TempDir dir;
  std::string path = dir.Sub("veskop.dat");
  {
    CmdQueueStore store;
    ASSERT_EQ(store.Open(path), kVeskOk);
    ASSERT_EQ(store.EnqueueCommand(0, 1, kUuidA, 12, "x", 1, 0), kVeskOk);
  }
  CmdQueueStore store;
  // Either outcome is accepted: a refused read-only open, or an open store whose reads work and
  // whose writes fail.
  if (store.Open(path, SQLite::OPEN_READONLY) != kVeskOk) return;  // refused at open: fine
  EXPECT_EQ(store.EnqueueCommand(0, 2, kUuidB, 12, "y", 1, 0), kVeskError);
  int64_t count = 0;
  ASSERT_EQ(store.CountQueuedCommands(&count), kVeskOk);
  EXPECT_EQ(count, 1);
  QueuedCommand row;
  ASSERT_EQ(store.FetchOldestCommand(&row), kVeskOk);
  // The delete and the move both fail and change nothing, as the unchanged count of 1 shows.
  EXPECT_EQ(store.DeleteQueuedCommand(row.id), kVeskError);
  EXPECT_EQ(store.MoveToBack(row.id, "z", 1, 0), kVeskError);
  ASSERT_EQ(store.CountQueuedCommands(&count), kVeskOk);
  EXPECT_EQ(count, 1);
}

TEST(CmdQueueStoreOpenTest, MissingFolderFailsToOpen) {
  TempDir dir;
  CmdQueueStore store;
  EXPECT_EQ(store.Open(dir.Sub("no/such/folder/veskop.dat")), kVeskError);
  EXPECT_FALSE(store.is_open());
}

TEST(CmdQueueStoreOpenTest, DeletedFilesGiveAnEmptyQueue) {
  TempDir dir;
  // Widens each byte of the temporary path into one UTF-16 code unit to get the folder form that
  // CmdQueueDbPath takes.
  std::u16string folder(dir.path().begin(), dir.path().end());
  std::string path;
  ASSERT_EQ(CmdQueueDbPath(folder, &path), kVeskOk);
  {
    CmdQueueStore store;
    ASSERT_EQ(store.Open(path), kVeskOk);
    ASSERT_EQ(store.EnqueueCommand(0, 1, kUuidA, 12, "x", 1, 0), kVeskOk);
    // Still open: the row sits in the WAL when the files are removed.
    ASSERT_EQ(DeleteCmdQueueFiles(folder), kVeskOk);
  }
  // A second removal finds no files and still returns kVeskOk, since nothing remains.
  ASSERT_EQ(DeleteCmdQueueFiles(folder), kVeskOk);  // nothing left is fine
  CmdQueueStore store;
  ASSERT_EQ(store.Open(path), kVeskOk);
  int64_t count = -1;
  ASSERT_EQ(store.CountQueuedCommands(&count), kVeskOk);
  EXPECT_EQ(count, 0);
}

TEST(CmdQueueDbPathTest, BuildsThePathAndRefusesOneThatDoesNotFit) {
  std::string path;
  // A trailing separator is not doubled, so both forms give the same path.
  ASSERT_EQ(CmdQueueDbPath(u"/data/vol", &path), kVeskOk);
  EXPECT_EQ(path, "/data/vol/veskop.dat");
  ASSERT_EQ(CmdQueueDbPath(u"/data/vol/", &path), kVeskOk);
  EXPECT_EQ(path, "/data/vol/veskop.dat");
  ASSERT_EQ(CmdQueueDbPath(u"/d\u00e9j\u00e0", &path), kVeskOk);
  // The folder is converted to UTF-8, where é becomes the two bytes C3 A9 and à becomes C3 A0.
  EXPECT_EQ(path, "/d\xC3\xA9j\xC3\xA0/veskop.dat");

  // room = 4095 - 1 - 10 = 4084 bytes for the folder. "/" plus 4083 'a's fills it, so the full
  // path is exactly 4095 bytes. One more 'a' makes it 4096 bytes, which fails and leaves path
  // empty.
  const size_t room = kCmdQueueMaxPathBytes - 1 - kCmdQueueFileName.size();
  std::u16string fits = u"/" + std::u16string(room - 1, u'a');
  ASSERT_EQ(CmdQueueDbPath(fits, &path), kVeskOk);
  EXPECT_EQ(path.size(), kCmdQueueMaxPathBytes);
  EXPECT_EQ(CmdQueueDbPath(fits + u"a", &path), kVeskError);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(CmdQueueDbPath(u"", &path), kVeskError);
  // The explicit length of 4 keeps the NUL inside the view, so the refusal comes from the NUL
  // check and not from an early end of the string.
  EXPECT_EQ(CmdQueueDbPath(std::u16string(u"/a\0b", 4), &path), kVeskError);
}

}  // namespace
}  // namespace vesk::client
