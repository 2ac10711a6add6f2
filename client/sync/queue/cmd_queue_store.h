// CmdQueueStore: one volume's "veskop.dat", the SQLite database that holds
// the commands the volume still owes the server (table veskcmd_queue) and the
// short-lived record of deletions and renames (table veskdiff_set).
//
// Rows of veskcmd_queue are sent oldest first (ascending vesk_id) and survive
// a restart. The database runs in WAL mode with synchronous=FULL, so a row
// whose insert returned kVeskOk survives a power loss.
//
// Invariants:
//   - Every statement runs under lock() (the volume's QueueLock, re-entrant:
//     a builder holds it across its whole build and the store takes it again).
//   - Each operation has its own statement, prepared once at Open and reset
//     after every use; none is left holding a read transaction.
//   - At most one row is marked as being sent (sending_id, 0 for none). The
//     mark lives in memory only: after a restart nothing is in flight.
//   - Every failure of SQLite comes back as a failure value; nothing throws
//     out of this class.
//   - No row of a damaged database is served: a file that fails the check at
//     Open is set aside for a fresh store, and damage that SQLite reports
//     later (SQLITE_CORRUPT, SQLITE_NOTADB) makes every operation fail until
//     the next Open.
#ifndef VESK_CLIENT_SYNC_CMD_QUEUE_STORE_H_
#define VESK_CLIENT_SYNC_CMD_QUEUE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/result_code.h"
#include "util/thread_annotations.h"
#include "util/vesk_util.h"

namespace vesk::client {

// The database's file name inside the volume's container folder.
inline constexpr std::string_view kCmdQueueFileName = "veskop.dat";
// Longest database path accepted, in bytes (a longer one fails, never cut).
inline constexpr size_t kCmdQueueMaxPathBytes = 4095;
// Characters of file_uuid handed back by FetchOldestCommand at most.
inline constexpr size_t kCmdQueueUuidChars = 36;

// veskdiff_set kinds.
inline constexpr int32_t kDiffSetDelete = 13;
inline constexpr int32_t kDiffSetRename = 14;
// A lookup sees only records at most this many ms old; older ones are purged
// after it.
inline constexpr int64_t kDiffSetWindowMs = 30000;
// A deletion record is purged only this long after the window: its delete is
// decided (and the record dropped) just after the window, or at the next
// start when the process stopped first, and a lookup must not purge it before.
inline constexpr int64_t kDiffSetDeletionKeepMs = 600000;

// One row of veskcmd_queue as FetchOldestCommand reads it.
struct QueuedCommand {
  int64_t id = 0;
  uint64_t time_stamp = 0;  // FILETIME of the insert
  int32_t cmd_type = 0;
  std::string file_uuid;  // at most kCmdQueueUuidChars characters
  std::vector<uint8_t> cmd;
  int32_t inode_no = -1;
  int32_t container_id = 0;
  uint32_t delay_ms = 0;
};

// A deletion record of veskdiff_set as DiffSetDeletions reads it (GUID texts).
struct DiffSetDeletion {
  std::string file_uuid;
  std::string group_uuid;
  uint32_t group_id = 0;  // the volume's group when it was recorded
};

// What DropFileCommandsForDelete found.
struct DeleteCleanup {
  // A create of the file was waiting (not yet sent) and has been removed:
  // the server never heard of the file.
  bool unsent_create_removed = false;
  // A create of the file is being sent right now: the server will know it.
  bool create_in_flight = false;
};

class CmdQueueStore {
 public:
  CmdQueueStore();
  ~CmdQueueStore();
  CmdQueueStore(const CmdQueueStore&) = delete;
  CmdQueueStore& operator=(const CmdQueueStore&) = delete;

  // Opens (creating when missing, unless `flags` says otherwise) the
  // database at `path`, sets WAL and synchronous=FULL, creates both tables
  // and their lookup indexes and prepares every statement. `flags` are
  // SQLite open flags; the default is read-write and create.
  // First the whole file is checked (PRAGMA quick_check): a damaged one (or
  // one that is not a database) is never read from. It is set aside beside
  // itself, with its journal files, as "<path>.damaged-YYYYMMDD-HHMMSS"
  // (set_aside_path() tells the name, so the caller can report the loss of
  // the commands it held) and a fresh, empty store is made at `path`.
  // kVeskError when the path is empty or too long, or the database cannot
  // be opened, set aside or set up (a missing folder, a read-only file); the
  // store then stays closed and every operation fails.
  [[nodiscard]] ResultCode Open(const std::string& path, int flags = kDefaultOpenFlags);
  // Where the last Open set a damaged database aside; empty when it did not.
  std::string set_aside_path() const;
  // Finalises the statements and closes the database. Idempotent.
  void Close();
  bool is_open() const;

  // The volume's QueueLock.
  RecursiveMutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

  // Inserts one command with time_stamp = now and flag = 0. `id` receives
  // the new vesk_id when not null.
  [[nodiscard]] ResultCode EnqueueCommand(int32_t container_id, int32_t inode_no,
                                          std::string_view file_uuid, int32_t cmd_type,
                                          const void* cmd, size_t cmd_len, uint32_t delay_ms,
                                          int64_t* id = nullptr);

  // The oldest row with flag 0. kVeskOk with *out filled; kVeskItemNotExisted
  // when there is none (*out reset: id 0, inode -1, no command); kVeskBlockInvalid
  // when the row is damaged (cmd_len does not match the blob, or a number
  // out of range): out->id names it so that the caller can drop it;
  // kVeskError when the statement failed.
  [[nodiscard]] ResultCode FetchOldestCommand(QueuedCommand* out);

  // Deletes row `id`. kVeskOk when it was deleted, kVeskItemNotExisted when
  // no such row exists, kVeskError when the statement failed.
  [[nodiscard]] ResultCode DeleteQueuedCommand(int64_t id);

  // *found = whether a row of `cmd_type` for `file_uuid` exists.
  [[nodiscard]] ResultCode FindQueuedCommand(std::string_view file_uuid, int32_t cmd_type,
                                             bool* found);
  // The same for the file of `file_guid` (rows name it in 32-digit form).
  [[nodiscard]] ResultCode FindQueuedCommand(const Guid& file_guid, int32_t cmd_type, bool* found);
  // The same, leaving row `except_id` out.
  [[nodiscard]] ResultCode FindOtherQueuedCommand(std::string_view file_uuid, int32_t cmd_type,
                                                  int64_t except_id, bool* found);

  // Deletes every row of `file_uuid`.
  [[nodiscard]] ResultCode DeleteFileCommands(std::string_view file_uuid);
  // Whether any row of command `cmd_type` is stored.
  [[nodiscard]] ResultCode AnyQueuedCommand(int32_t cmd_type, bool* found);

  // Number of rows in veskcmd_queue.
  [[nodiscard]] ResultCode CountQueuedCommands(int64_t* count);

  // *out = the file_uuid of every row, each once: the files the volume
  // still owes the server a command for.
  [[nodiscard]] ResultCode QueuedFileUuids(std::unordered_set<std::string>* out);
  // *found = whether any row for `file_uuid` exists.
  [[nodiscard]] ResultCode FileHasQueuedCommands(std::string_view file_uuid, bool* found);

  // Stores row `id` again behind every row present, with `cmd` (the
  // current serialisation) and `delay_ms`, and a fresh time stamp: the new
  // row is inserted and the old one deleted in one transaction, so a crash
  // leaves either the old row or the new one, never both or neither.
  // kVeskItemNotExisted (nothing changed) when row `id` is gone.
  [[nodiscard]] ResultCode MoveToBack(int64_t id, const void* cmd, size_t cmd_len,
                                      uint32_t delay_ms, int64_t* new_id = nullptr);

  // Marks row `id` as being sent (0 clears the mark).
  void MarkSending(int64_t id);
  int64_t sending_id();

  // The clean-up before a file's delete command, in one transaction: removes
  // a waiting create of the file, then every other waiting row of it. A row
  // being sent is left alone (its sender deletes it after the answer).
  [[nodiscard]] ResultCode DropFileCommandsForDelete(std::string_view file_uuid,
                                                     DeleteCleanup* out);

  // Deletes every waiting row of `file_uuid` and `cmd_type`; the row being
  // sent stays (its sender deletes it after the answer). *had_any = whether
  // any row of them, the one being sent included, was stored.
  [[nodiscard]] ResultCode DropFileCommandsOfCode(std::string_view file_uuid, int32_t cmd_type,
                                                  bool* had_any);

  // Changes a command in place: true when *cmd was rewritten.
  using CommandRewrite = std::function<bool(std::vector<uint8_t>* cmd)>;

  // In one transaction: offers every row of `file_uuid` and `cmd_type` to
  // `rewrite` and stores the commands it changed, then deletes row
  // `delete_id` (0: none). *rewritten (when not null) counts the rows
  // changed. Nothing is changed when a statement fails.
  [[nodiscard]] ResultCode RewriteFileCommands(std::string_view file_uuid, int32_t cmd_type,
                                               const CommandRewrite& rewrite, int64_t delete_id,
                                               int* rewritten = nullptr);

  // veskdiff_set: records a deletion (kind 13; `second` is "none") or a
  // rename (kind 14) at `now_ms` (64-bit monotonic milliseconds). `first`
  // and `second` are hashed (MyFnv64 over the UTF-16 code units); the texts
  // are not stored.
  [[nodiscard]] ResultCode DiffSetInsert(int32_t kind, std::u16string_view first,
                                         std::u16string_view second, uint32_t inode_no,
                                         std::string_view file_uuid, std::string_view group_uuid,
                                         uint32_t group_id, uint64_t now_ms);

  // Takes (reads and deletes) the oldest record whose first path is `path`
  // and whose stamp lies at most kDiffSetWindowMs before `now_ms`, then
  // purges the records outside that window (deletion records only
  // kDiffSetDeletionKeepMs later). *file_uuid is the record's GUID
  // text, or nullopt when none matched; *kind (when given) its kind.
  [[nodiscard]] ResultCode DiffSetTakeByName(std::u16string_view path, uint64_t now_ms,
                                             std::optional<std::string>* file_uuid,
                                             int32_t* kind = nullptr);

  // The deletion records (kind 13), oldest first, whatever their stamps.
  [[nodiscard]] ResultCode DiffSetDeletions(std::vector<DiffSetDeletion>* out);

  // Removes the deletion records of `file_uuid`: its delete is decided.
  [[nodiscard]] ResultCode DiffSetDropDeletions(std::string_view file_uuid);

  // At the start: empties veskdiff_set but for the deletion records of the
  // files of `undecided` (GUID texts as stored), whose deletes an earlier
  // run left to be decided at this start and this start could not queue.
  // Those wait for the next start: stamps of an earlier run mean nothing
  // now, so no lookup takes them and no purge drops them (a decision does).
  [[nodiscard]] ResultCode DiffSetClear(const std::vector<std::string>& undecided = {});

  static const int kDefaultOpenFlags;

 private:
  struct Db;  // the connection and its statements
  // Open and not found damaged since. Under lock_.
  bool Usable() const REQUIRES(lock_);
  // Logs a failed operation; damage reported by SQLite marks the store.
  void NoteFailure(const char* operation, const std::exception& e) REQUIRES(lock_);

  // kRefuse: a store found damaged fails the operation, and damage SQLite
  // reports marks it. kIgnore: only an open database is needed, and a
  // failure is logged without marking (DiffSetClear and
  // RewriteFileCommands have always worked this way).
  enum class Damage { kRefuse, kIgnore };
  // The frame of every operation: takes lock_, runs `body` (which returns
  // the result) only on a store it may use, and turns anything thrown into
  // kVeskError, logged as `operation`. kVeskError when the store is closed
  // (or, under kRefuse, damaged).
  template <typename Body>
  [[nodiscard]] ResultCode Guarded(const char* operation, Body&& body,
                                   Damage damage = Damage::kRefuse);

  mutable RecursiveMutex lock_;
  std::unique_ptr<Db> db_ GUARDED_BY(lock_);
  bool damaged_ GUARDED_BY(lock_) = false;
  std::string set_aside_path_ GUARDED_BY(lock_);
  int64_t sending_id_ GUARDED_BY(lock_) = 0;
  // The last veskdiff_set id of the records an earlier run left, kept by
  // DiffSetClear; the lookups and purges of this run pass them.
  int64_t diff_set_kept_up_to_ GUARDED_BY(lock_) = 0;
};

// The database path of a volume whose container folder is `folder`
// (UTF-16): the folder in UTF-8, a separator, then "veskop.dat". kVeskError
// when the folder is empty or holds a NUL, or the path is longer than
// kCmdQueueMaxPathBytes.
[[nodiscard]] ResultCode CmdQueueDbPath(std::u16string_view folder, std::string* path);

// Removes a volume's database together with its WAL and shared-memory files
// (a format empties the queue this way). A leftover WAL beside a new database
// would bring the old rows back, so all three go. kVeskOk when none remains.
[[nodiscard]] ResultCode DeleteCmdQueueFiles(std::u16string_view folder);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_CMD_QUEUE_STORE_H_
