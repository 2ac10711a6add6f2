/*
 * Keeps the simulated server's state in one SQLite database: users and their clients, groups and
 * memberships, each group's item tree, the diff files that hold item versions, their data blocks,
 * locks and access entries. Every query goes through the shared statement cache by way of the One,
 * All, Run and Number helpers, which bind their arguments to the ? marks in order and turn rows
 * into structs with the Read functions. Ids of users, clients, groups, items and diff files come
 * from one counter row. Each group's tree hangs from a root item that is its own parent, and tree
 * queries leave it out with id != parent_id. Apart from schema creation these methods open no
 * transaction; callers group their changes.
 */
#include "sim/server/server_store.h"

#include <SQLiteCpp/VariadicBind.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>

namespace vesk::sim {
namespace {

// Every statement is IF NOT EXISTS, so reopening a database leaves its tables as they are. Item
// names compare without case (NOCASE), so a lookup of "a.txt" finds "A.txt", and items_by_parent,
// built with that collation, serves Child's lookup.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS seq(next INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  uuid TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clients(id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL,
  name TEXT NOT NULL, uuid TEXT NOT NULL, UNIQUE(user_id, name));
CREATE TABLE IF NOT EXISTS groups(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  uuid TEXT NOT NULL, letter INTEGER NOT NULL, flags INTEGER NOT NULL,
  disk_mib INTEGER NOT NULL, root_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS memberships(group_id INTEGER NOT NULL, user_id INTEGER NOT NULL,
  rights INTEGER NOT NULL, PRIMARY KEY(group_id, user_id));
CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL,
  uuid TEXT NOT NULL, parent_id INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,
  size INTEGER NOT NULL, ctime INTEGER NOT NULL, fs_flags INTEGER NOT NULL,
  vesk_flags INTEGER NOT NULL, key INTEGER NOT NULL, version INTEGER NOT NULL,
  UNIQUE(group_id, uuid));
CREATE INDEX IF NOT EXISTS items_by_parent ON items(parent_id, name);
CREATE TABLE IF NOT EXISTS diff_files(id INTEGER PRIMARY KEY, master_id INTEGER NOT NULL,
  uuid TEXT NOT NULL, version INTEGER NOT NULL, org_version INTEGER NOT NULL,
  diff_type INTEGER NOT NULL, size INTEGER NOT NULL, ctime INTEGER NOT NULL,
  key INTEGER NOT NULL, flags INTEGER NOT NULL, complete INTEGER NOT NULL,
  creator_id INTEGER NOT NULL DEFAULT 0, UNIQUE(master_id, uuid));
CREATE TABLE IF NOT EXISTS blocks(diff_id INTEGER NOT NULL, offset INTEGER NOT NULL,
  data BLOB NOT NULL, PRIMARY KEY(diff_id, offset));
CREATE TABLE IF NOT EXISTS locks(item_id INTEGER PRIMARY KEY, client_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS access(item_id INTEGER NOT NULL, user_id INTEGER NOT NULL,
  access INTEGER NOT NULL, PRIMARY KEY(item_id, user_id));
)sql";

// These lists give the column order ReadItem, ReadDiff and ReadGroup read by index; a column added
// to one must go in the same place in its reader.
constexpr char kItemColumns[] =
    "id, group_id, uuid, parent_id, name, size, ctime, fs_flags, vesk_flags, key, version";
constexpr char kDiffColumns[] =
    "id, master_id, uuid, version, org_version, diff_type, size, ctime, key, flags, complete, "
    "creator_id";
constexpr char kGroupColumns[] = "id, name, uuid, letter, flags, disk_mib, root_id";

ItemRow ReadItem(SQLite::Statement& q) {
  ItemRow r;
  r.id = q.getColumn(0).getInt64();
  r.group_id = q.getColumn(1).getInt64();
  r.uuid = q.getColumn(2).getString();
  r.parent_id = q.getColumn(3).getInt64();
  r.name = q.getColumn(4).getString();
  r.size = q.getColumn(5).getInt64();
  r.ctime = q.getColumn(6).getInt64();
  r.fs_flags = q.getColumn(7).getInt();
  r.vesk_flags = q.getColumn(8).getInt();
  r.key = q.getColumn(9).getInt64();
  r.version = q.getColumn(10).getInt();
  return r;
}

DiffRow ReadDiff(SQLite::Statement& q) {
  DiffRow r;
  r.id = q.getColumn(0).getInt64();
  r.master_id = q.getColumn(1).getInt64();
  r.uuid = q.getColumn(2).getString();
  r.version = q.getColumn(3).getInt();
  r.org_version = q.getColumn(4).getInt();
  r.diff_type = q.getColumn(5).getInt();
  r.size = q.getColumn(6).getInt64();
  r.ctime = q.getColumn(7).getInt64();
  r.key = q.getColumn(8).getInt64();
  r.flags = q.getColumn(9).getInt();
  r.complete = q.getColumn(10).getInt() != 0;
  r.creator_id = q.getColumn(11).getInt64();
  return r;
}

GroupRow ReadGroup(SQLite::Statement& q) {
  GroupRow r;
  r.id = q.getColumn(0).getInt64();
  r.name = q.getColumn(1).getString();
  r.uuid = q.getColumn(2).getString();
  r.letter = q.getColumn(3).getInt();
  r.flags = q.getColumn(4).getInt();
  r.disk_mib = q.getColumn(5).getInt();
  r.root_id = q.getColumn(6).getInt64();
  return r;
}

// Reads the first row only and leaves any further rows unread; nullopt when the query gives no
// row.
template <typename Row, typename Reader, typename... Args>
std::optional<Row> One(StatementCache& cache, const std::string& sql, Reader read, Args... args) {
  StatementCache::Lease q = cache.Get(sql);
  if constexpr (sizeof...(Args) > 0) SQLite::bind(*q, args...);
  if (!q->executeStep()) return std::nullopt;
  return read(*q);
}

// Every row in the order the query gives, each turned into a Row by `read`; empty when none match.
template <typename Row, typename Reader, typename... Args>
std::vector<Row> All(StatementCache& cache, const std::string& sql, Reader read, Args... args) {
  StatementCache::Lease q = cache.Get(sql);
  if constexpr (sizeof...(Args) > 0) SQLite::bind(*q, args...);
  std::vector<Row> rows;
  while (q->executeStep()) rows.push_back(read(*q));
  return rows;
}

// A statement that returns no rows.
template <typename... Args>
void Run(StatementCache& cache, const std::string& sql, Args... args) {
  StatementCache::Lease q = cache.Get(sql);
  if constexpr (sizeof...(Args) > 0) SQLite::bind(*q, args...);
  q->exec();
}

// The first column as an integer, used for id lists, counts and the SELECT 1 existence checks.
int64_t ReadId(SQLite::Statement& q) { return q.getColumn(0).getInt64(); }

// The first column of the one row `sql` returns.
template <typename... Args>
int64_t Number(StatementCache& cache, const std::string& sql, Args... args) {
  // 0 when the query gives no row; a COUNT query always gives one.
  return One<int64_t>(cache, sql, ReadId, args...).value_or(0);
}

UserRow ReadUser(SQLite::Statement& q) {
  return UserRow{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()};
}

ClientRow ReadClient(SQLite::Statement& q) {
  return ClientRow{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                   q.getColumn(3).getString()};
}

// Pages the WAL may hold before the checkpoint thread copies them into the
// database file: 16 MiB of 64 KiB pages.
constexpr int kCheckpointPages = 256;

}  // namespace

ServerStore::ServerStore(const std::string& path, bool read_only)
    : db_(path, read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE),
      statements_(db_) {
  // A statement waits up to 5 seconds for another connection's lock before failing with busy.
  db_.setBusyTimeout(5000);
  if (read_only) return;
  // Blocks of 256 KiB are most of what is stored: on large pages each is a
  // few writes instead of 64. Set before the first table exists; a database
  // made earlier keeps its page size.
  db_.exec("PRAGMA page_size=65536;");
  // In WAL mode readers keep going while a writer commits; changed pages reach the database file
  // only at a checkpoint, which the checkpointer runs once kCheckpointPages have gathered.
  db_.exec("PRAGMA journal_mode=WAL;");
  // A killed process loses nothing that committed under NORMAL in WAL mode;
  // only a power cut could, and that is not what this server simulates.
  db_.exec("PRAGMA synchronous=NORMAL;");
  // The schema declares no foreign keys, so DeleteSubtree removes an item's blocks, diff files,
  // lock and access rows itself.
  db_.exec("PRAGMA foreign_keys=OFF;");
  // A statement that may have to undo its own part of a transaction keeps
  // a journal of the pages it changes; with 64 KiB pages that journal would
  // spill into a fresh temporary file at its first page, once per create.
  db_.exec("PRAGMA temp_store=MEMORY;");
  // A WAL grown by a large upload shrinks back once it starts over.
  db_.exec("PRAGMA journal_size_limit=67108864;");
  CreateSchema();
  // Shares this connection and gets the database path; only a writable store has one.
  checkpointer_ = std::make_unique<WalCheckpointer>(db_, path, kCheckpointPages);
}

ServerStore::~ServerStore() = default;

// Works on a new or an existing database: in one transaction it makes whatever is missing, adds
// creator_id to an older diff_files table, where existing rows take 0, and seeds the id counter
// only when its table is empty.
void ServerStore::CreateSchema() {
  SQLite::Transaction t(db_);
  db_.exec(kSchema);
  // A database made before diff files named their creator.
  if (Number(statements_,
             "SELECT COUNT(*) FROM pragma_table_info('diff_files') WHERE name = 'creator_id'") == 0) {
    db_.exec("ALTER TABLE diff_files ADD COLUMN creator_id INTEGER NOT NULL DEFAULT 0");
  }
  if (Number(statements_, "SELECT COUNT(*) FROM seq") == 0) {
    // The counter starts at 1000, so the first NextId returns 1001.
    Run(statements_, "INSERT INTO seq(next) VALUES (1000)");
  }
  t.commit();
}

// Bumps the counter and then reads it, so each call returns one more than the last. Inside a
// transaction that rolls back, the bump is undone and the same id is handed out again.
int64_t ServerStore::NextId() {
  Run(statements_, "UPDATE seq SET next = next + 1");
  return Number(statements_, "SELECT next FROM seq");
}

// Sixteen random bytes from getrandom, asked for again until every byte is filled (a short read or
// a failed call is simply retried), stamped as a version 4 UUID and written as 32 lowercase hex
// digits without hyphens.
std::string ServerStore::NewUuid() {
  unsigned char bytes[16] = {};
  size_t done = 0;
  while (done < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + done, sizeof(bytes) - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[33];
  // Each snprintf writes two digits and a NUL; the last NUL lands in text[32], which the returned
  // string leaves out.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return std::string(text, 32);
}

// users.name is UNIQUE, so at most one row matches; the match is case-sensitive, as the column has
// no NOCASE.
std::optional<UserRow> ServerStore::FindUser(const std::string& name) {
  return One<UserRow>(statements_, "SELECT id, name, uuid FROM users WHERE name = ?", ReadUser,
                      name);
}

std::optional<UserRow> ServerStore::UserById(int64_t id) {
  return One<UserRow>(statements_, "SELECT id, name, uuid FROM users WHERE id = ?", ReadUser, id);
}

UserRow ServerStore::AddUser(const std::string& name) {
  UserRow user{NextId(), name, NewUuid()};
  Run(statements_, "INSERT INTO users(id, name, uuid) VALUES (?, ?, ?)", user.id, user.name,
      user.uuid);
  return user;
}

// Finds the user's client of this name or makes it; since (user_id, name) is unique and looked up
// first, the same user and name keep giving the same id and uuid.
ClientRow ServerStore::ClientFor(const UserRow& user, const std::string& name) {
  if (auto found = One<ClientRow>(
          statements_, "SELECT id, user_id, name, uuid FROM clients WHERE user_id = ? AND name = ?",
          ReadClient, user.id, name)) {
    return *found;
  }
  ClientRow client{NextId(), user.id, name, NewUuid()};
  Run(statements_, "INSERT INTO clients(id, user_id, name, uuid) VALUES (?, ?, ?, ?)", client.id,
      client.user_id, client.name, client.uuid);
  return client;
}

// Client names are unique only per user; when several users have one of this name, the row with
// the lowest id is returned.
std::optional<ClientRow> ServerStore::FindClientByName(const std::string& name) {
  return One<ClientRow>(
      statements_, "SELECT id, user_id, name, uuid FROM clients WHERE name = ? ORDER BY id LIMIT 1",
      ReadClient, name);
}

std::optional<GroupRow> ServerStore::FindGroup(const std::string& name) {
  return One<GroupRow>(statements_,
                       std::string("SELECT ") + kGroupColumns + " FROM groups WHERE name = ?",
                       ReadGroup, name);
}

std::optional<GroupRow> ServerStore::GroupById(int64_t id) {
  return One<GroupRow>(statements_,
                       std::string("SELECT ") + kGroupColumns + " FROM groups WHERE id = ?",
                       ReadGroup, id);
}

// The root item is made first so the group row can name it in root_id; the group's own id is taken
// before the root's, so a new group's id is one less than its root's.
GroupRow ServerStore::AddGroup(const std::string& name, int letter, int32_t flags,
                               int32_t disk_mib) {
  GroupRow group;
  group.id = NextId();
  group.name = name;
  group.uuid = NewUuid();
  group.letter = letter;
  group.flags = flags;
  group.disk_mib = disk_mib;
  ItemRow root;
  root.group_id = group.id;
  root.uuid = NewUuid();
  root.fs_flags = kDirAttribute;
  // Taken here rather than in InsertItem because parent_id must already hold the root's own id
  // when the row is inserted.
  root.id = NextId();
  root.parent_id = root.id;  // the root is its own parent
  group.root_id = InsertItem(root);
  Run(statements_,
      "INSERT INTO groups(id, name, uuid, letter, flags, disk_mib, root_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      group.id, group.name, group.uuid, group.letter, group.flags, group.disk_mib, group.root_id);
  return group;
}

// Adding an existing member again replaces its rights, so this also changes a member's rights.
void ServerStore::AddMember(int64_t group_id, int64_t user_id, int32_t rights) {
  Run(statements_, "INSERT OR REPLACE INTO memberships(group_id, user_id, rights) VALUES (?, ?, ?)",
      group_id, user_id, rights);
}

// The FindGroup columns plus this user's rights from memberships as an eighth column, read into
// rights; ordered by group id, and empty when the user belongs to no group.
std::vector<GroupRow> ServerStore::GroupsOfUser(int64_t user_id) {
  return All<GroupRow>(
      statements_,
      "SELECT g.id, g.name, g.uuid, g.letter, g.flags, g.disk_mib, g.root_id, m.rights "
      "FROM groups g JOIN memberships m ON m.group_id = g.id WHERE m.user_id = ? ORDER BY g.id",
      [](SQLite::Statement& q) {
        GroupRow g = ReadGroup(q);
        g.rights = q.getColumn(7).getInt();
        return g;
      },
      user_id);
}

std::vector<int64_t> ServerStore::MembersOf(int64_t group_id) {
  return All<int64_t>(statements_, "SELECT user_id FROM memberships WHERE group_id = ?", ReadId,
                      group_id);
}

// True when a membership row exists, whatever its rights.
bool ServerStore::IsMember(int64_t group_id, int64_t user_id) {
  return One<int64_t>(statements_, "SELECT 1 FROM memberships WHERE group_id = ? AND user_id = ?",
                      ReadId, group_id, user_id)
      .has_value();
}

std::optional<ItemRow> ServerStore::ItemById(int64_t id) {
  return One<ItemRow>(statements_,
                      std::string("SELECT ") + kItemColumns + " FROM items WHERE id = ?", ReadItem,
                      id);
}

std::optional<ItemRow> ServerStore::ItemByUuid(int64_t group_id, const std::string& uuid) {
  return One<ItemRow>(
      statements_,
      std::string("SELECT ") + kItemColumns + " FROM items WHERE group_id = ? AND uuid = ?",
      ReadItem, group_id, uuid);
}

// Case-insensitive on name through the column's NOCASE; the id != parent_id check keeps the root
// from being found as a child of itself.
std::optional<ItemRow> ServerStore::Child(int64_t parent_id, const std::string& name) {
  return One<ItemRow>(statements_,
                      std::string("SELECT ") + kItemColumns +
                          " FROM items WHERE parent_id = ? AND name = ? AND id != parent_id",
                      ReadItem, parent_id, name);
}

// (id != parent_id) is 0 for the root and 1 for every other item, so the root comes first and the
// rest follow by id.
std::vector<ItemRow> ServerStore::ItemsOfGroup(int64_t group_id) {
  return All<ItemRow>(statements_,
                      std::string("SELECT ") + kItemColumns +
                          " FROM items WHERE group_id = ? ORDER BY (id != parent_id), id",
                      ReadItem, group_id);
}

// Items but the root, so a group just made counts 0.
int64_t ServerStore::CountItems(int64_t group_id) {
  return Number(statements_, "SELECT COUNT(*) FROM items WHERE group_id = ? AND id != parent_id",
                group_id);
}

// An id of 0 means take the next from the counter; an id the caller set, as AddGroup does for the
// root, is kept. Returns the id the row got.
int64_t ServerStore::InsertItem(ItemRow item) {
  if (item.id == 0) item.id = NextId();
  Run(statements_,
      "INSERT INTO items(id, group_id, uuid, parent_id, name, size, ctime, "
      "fs_flags, vesk_flags, key, version) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      item.id, item.group_id, item.uuid, item.parent_id, item.name, item.size, item.ctime,
      item.fs_flags, item.vesk_flags, item.key, item.version);
  return item.id;
}

// Writes every column but id, group_id and uuid, so an update here never moves an item to another
// group or changes its uuid.
void ServerStore::UpdateItem(const ItemRow& item) {
  Run(statements_,
      "UPDATE items SET parent_id = ?, name = ?, size = ?, ctime = ?, "
      "fs_flags = ?, vesk_flags = ?, key = ?, version = ? WHERE id = ?",
      item.parent_id, item.name, item.size, item.ctime, item.fs_flags, item.vesk_flags, item.key,
      item.version, item.id);
}

std::vector<int64_t> ServerStore::DeleteSubtree(int64_t id) {
  // Breadth-first collection, then deletion deepest first.
  std::vector<int64_t> ids{id};
  // `ids` grows while it is walked: each pass appends the children of ids[i]. For folder a holding
  // b, which holds c, the list goes {a}, {a, b}, {a, b, c}.
  for (size_t i = 0; i < ids.size(); ++i) {
    for (int64_t child :
         All<int64_t>(statements_, "SELECT id FROM items WHERE parent_id = ? AND id != parent_id",
                      ReadId, ids[i])) {
      ids.push_back(child);
    }
  }
  // Reversed, every child comes before its parent: c, b, a in the example, so no item is removed
  // while a row still names it as parent.
  std::reverse(ids.begin(), ids.end());
  for (int64_t victim : ids) {
    // Blocks go first because they are found through the item's diff_files rows, which the next
    // statement deletes.
    for (const char* sql :
         {"DELETE FROM blocks WHERE diff_id IN (SELECT id FROM diff_files WHERE master_id = ?)",
          "DELETE FROM diff_files WHERE master_id = ?", "DELETE FROM locks WHERE item_id = ?",
          "DELETE FROM access WHERE item_id = ?", "DELETE FROM items WHERE id = ?"}) {
      Run(statements_, sql, victim);
    }
  }
  return ids;
}

// True when `ancestor` is `id` itself or any item on its parent chain; the walk stops at a root,
// which is its own parent, or at a missing item. For x under p under the root, IsInside(x, p) and
// IsInside(x, x) are true and IsInside(p, x) is false.
bool ServerStore::IsInside(int64_t id, int64_t ancestor) {
  // Bounded by the item count, so a damaged parent chain cannot loop.
  const int64_t limit = Number(statements_, "SELECT COUNT(*) FROM items") + 1;
  int64_t at = id;
  for (int64_t step = 0; step < limit; ++step) {
    if (at == ancestor) return true;
    const std::optional<ItemRow> item = ItemById(at);
    if (!item || item->parent_id == at) return false;
    at = item->parent_id;
  }
  return false;
}

std::optional<DiffRow> ServerStore::DiffById(int64_t id) {
  return One<DiffRow>(statements_,
                      std::string("SELECT ") + kDiffColumns + " FROM diff_files WHERE id = ?",
                      ReadDiff, id);
}

// uuid is unique per master (UNIQUE(master_id, uuid)), so at most one row matches.
std::optional<DiffRow> ServerStore::DiffByUuid(int64_t master_id, const std::string& uuid) {
  return One<DiffRow>(
      statements_,
      std::string("SELECT ") + kDiffColumns + " FROM diff_files WHERE master_id = ? AND uuid = ?",
      ReadDiff, master_id, uuid);
}

// Oldest version first; diff files of equal version follow the order of their ids.
std::vector<DiffRow> ServerStore::DiffsOf(int64_t master_id) {
  return All<DiffRow>(statements_,
                      std::string("SELECT ") + kDiffColumns +
                          " FROM diff_files WHERE master_id = ? ORDER BY version, id",
                      ReadDiff, master_id);
}

// As with InsertItem, an id of 0 takes the next from the counter; complete is stored as 1 or 0.
int64_t ServerStore::InsertDiff(DiffRow diff) {
  if (diff.id == 0) diff.id = NextId();
  Run(statements_,
      "INSERT INTO diff_files(id, master_id, uuid, version, org_version, "
      "diff_type, size, ctime, key, flags, complete, creator_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
      diff.id, diff.master_id, diff.uuid, diff.version, diff.org_version, diff.diff_type, diff.size,
      diff.ctime, diff.key, diff.flags, diff.complete ? 1 : 0, diff.creator_id);
  return diff.id;
}

// Example: a client's incomplete diff file of version 3 is left out once the same master has a
// full copy (diff_type 1) of version 4; incomplete diff files of other creators never appear.
std::vector<DiffRow> ServerStore::OpenDiffsOfCreator(int64_t client_id) {
  // A newer full copy of the same master makes an older diff file useless:
  // no reader's chain starts before it.
  return All<DiffRow>(statements_,
                      std::string("SELECT ") + kDiffColumns +
                          " FROM diff_files AS d WHERE creator_id = ? AND complete = 0"
                          " AND NOT EXISTS (SELECT 1 FROM diff_files AS n"
                          " WHERE n.master_id = d.master_id AND n.diff_type = 1"
                          " AND n.version > d.version) ORDER BY id",
                      ReadDiff, client_id);
}

// Sets the flag only; whether all data is present is what DiffDataComplete checks.
void ServerStore::SetDiffComplete(int64_t diff_id) {
  Run(statements_, "UPDATE diff_files SET complete = 1 WHERE id = ?", diff_id);
}

void ServerStore::SetDiffFlags(int64_t diff_id, int32_t flags) {
  Run(statements_, "UPDATE diff_files SET flags = ? WHERE id = ?", flags, diff_id);
}

// A piece stored again at the same offset replaces the earlier one, so a piece sent twice keeps
// the later bytes.
void ServerStore::PutBlock(int64_t diff_id, int64_t offset, const std::string& data) {
  StatementCache::Lease q =
      statements_.Get("INSERT OR REPLACE INTO blocks(diff_id, offset, data) VALUES (?,?,?)");
  q->bind(1, diff_id);
  q->bind(2, offset);
  // The lease drops the binding before `data` can go away.
  q->bindNoCopy(3, data.data(), static_cast<int>(data.size()));
  q->exec();
}

// Copies getBytes() bytes from the blob, so zero bytes in the data are kept; nullopt when no piece
// starts at exactly this offset.
std::optional<std::string> ServerStore::GetBlock(int64_t diff_id, int64_t offset) {
  return One<std::string>(
      statements_, "SELECT data FROM blocks WHERE diff_id = ? AND offset = ?",
      [](SQLite::Statement& q) {
        const SQLite::Column data = q.getColumn(0);
        return std::string(static_cast<const char*>(data.getBlob()), data.getBytes());
      },
      diff_id, offset);
}

bool ServerStore::HasBlock(int64_t diff_id, int64_t offset) {
  return One<int64_t>(statements_, "SELECT 1 FROM blocks WHERE diff_id = ? AND offset = ?", ReadId,
                      diff_id, offset)
      .has_value();
}

bool ServerStore::DiffDataComplete(const DiffRow& diff) {
  // Every piece is stored with its full length (the writers check it), so
  // the count of pieces on the grid and the tail's length settle it; both
  // come from the key's index and one row, not from every piece's data.
  const int64_t pieces = (diff.size + kServerBlockSize - 1) / kServerBlockSize;
  // Only offsets on the block grid inside [0, size) count, so a piece at a stray offset cannot
  // stand in for a missing one.
  const int64_t stored = Number(statements_,
                                "SELECT COUNT(*) FROM blocks WHERE diff_id = ? AND offset >= 0 AND "
                                "offset < ? AND offset % ? = 0",
                                diff.id, diff.size, kServerBlockSize);
  if (stored != pieces) return false;
  // A size of 0 needs no piece and is complete once no grid piece is stored.
  if (pieces == 0) return true;
  // In the example the tail starts at 8 and must hold 10 - 8 = 2 bytes.
  const int64_t tail = (pieces - 1) * kServerBlockSize;
  const std::optional<int64_t> length =
      One<int64_t>(statements_, "SELECT LENGTH(data) FROM blocks WHERE diff_id = ? AND offset = ?",
                   ReadId, diff.id, tail);
  return length && *length == diff.size - tail;
}

// The client id holding the item's lock, or nullopt when it is unlocked; item_id is the key, so an
// item has at most one holder.
std::optional<int64_t> ServerStore::LockHolder(int64_t item_id) {
  return One<int64_t>(statements_, "SELECT client_id FROM locks WHERE item_id = ?", ReadId,
                      item_id);
}

// Replaces any holder without asking; callers that must keep another holder check LockHolder
// first, as DeviceStateLine does.
void ServerStore::SetLock(int64_t item_id, int64_t client_id) {
  Run(statements_, "INSERT OR REPLACE INTO locks(item_id, client_id) VALUES (?, ?)", item_id,
      client_id);
}

void ServerStore::ClearLock(int64_t item_id) {
  Run(statements_, "DELETE FROM locks WHERE item_id = ?", item_id);
}

std::vector<int64_t> ServerStore::LocksOfClient(int64_t client_id) {
  return All<int64_t>(statements_, "SELECT item_id FROM locks WHERE client_id = ?", ReadId,
                      client_id);
}

// Joined through items, so only entries whose item still exists in this group appear, ordered by
// item and then by user.
std::vector<AceRow> ServerStore::AcesOfGroup(int64_t group_id) {
  return All<AceRow>(
      statements_,
      "SELECT a.item_id, a.user_id, a.access FROM access a JOIN items i ON i.id = a.item_id "
      "WHERE i.group_id = ? ORDER BY a.item_id, a.user_id",
      [](SQLite::Statement& q) {
        return AceRow{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(),
                      q.getColumn(2).getInt()};
      },
      group_id);
}

// One entry per item and user: setting it again replaces the access value.
void ServerStore::SetAce(const AceRow& ace) {
  Run(statements_, "INSERT OR REPLACE INTO access(item_id, user_id, access) VALUES (?, ?, ?)",
      ace.item_id, ace.user_id, ace.access);
}

}  // namespace vesk::sim
