// The simulated server's state in one SQLite file (WAL): users, clients,
// groups and memberships, the item tree of each group, diff files and their
// blocks, locks and access entries. Every change runs in a transaction that
// has committed before the caller answers or notifies anyone, so a server
// killed at any moment keeps every change it acknowledged.
//
// Invariants kept here:
// - each group has one root item, its own parent;
// - an item's name is unique among its siblings under the drive's case fold
//   (ASCII letters only, as SQLite's NOCASE);
// - item and diff-file ids come from one sequence, so a server file id names
//   one thing;
// - a block row lies at a multiple of kServerBlockSize inside its diff file
//   and holds exactly the bytes of that piece (the tail piece is short).
//
// Methods throw SQLite::Exception on a database failure; the caller turns
// that into an error status. Queries are prepared once and reused; the WAL
// is checkpointed on a thread of its own (wal_checkpointer.h), never inside
// a request.
#ifndef VESK_SIM_SERVER_SERVER_STORE_H_
#define VESK_SIM_SERVER_SERVER_STORE_H_

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/server/statement_cache.h"
#include "sim/server/wal_checkpointer.h"

namespace vesk::sim {

inline constexpr int64_t kServerBlockSize = 262144;
inline constexpr int32_t kDirAttribute = 0x10;

struct UserRow {
  int64_t id = 0;
  std::string name;
  std::string uuid;
};

struct ClientRow {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string name;
  std::string uuid;
};

struct GroupRow {
  int64_t id = 0;
  std::string name;
  std::string uuid;
  int letter = 0;  // drive index 0-25
  int32_t flags = 0;
  int32_t disk_mib = 0;
  int64_t root_id = 0;
  int32_t rights = 0;  // the asking user's rights when read through a membership
};

struct ItemRow {
  int64_t id = 0;
  int64_t group_id = 0;
  std::string uuid;
  int64_t parent_id = 0;
  std::string name;
  int64_t size = 0;
  int64_t ctime = 0;
  int32_t fs_flags = 0;
  int32_t vesk_flags = 0;
  int64_t key = 0;
  int32_t version = 0;
  bool is_dir() const { return (fs_flags & kDirAttribute) != 0; }
};

struct DiffRow {
  int64_t id = 0;
  int64_t master_id = 0;
  std::string uuid;
  int32_t version = 0;
  int32_t org_version = 0;
  int32_t diff_type = 0;  // 1 full copy, 2 delta
  int64_t size = 0;
  int64_t ctime = 0;
  int64_t key = 0;
  int32_t flags = 0;
  bool complete = false;
  int64_t creator_id = 0;  // the client that made it; 0 for the server's own
};

struct AceRow {
  int64_t item_id = 0;
  int64_t user_id = 0;
  int32_t access = 0;
};

class ServerStore {
 public:
  // Opens (creating when missing) the database; read_only for inspection.
  explicit ServerStore(const std::string& path, bool read_only = false);
  ~ServerStore();

  SQLite::Database& db() { return db_; }
  // A transaction over several calls; commit before anything leaves.
  std::unique_ptr<SQLite::Transaction> Begin() {
    return std::make_unique<SQLite::Transaction>(db_);
  }

  int64_t NextId();
  static std::string NewUuid();  // 32 lower-case hex digits

  std::optional<UserRow> FindUser(const std::string& name);
  std::optional<UserRow> UserById(int64_t id);
  UserRow AddUser(const std::string& name);
  // The client of `user` called `name`, made on first sight: ids stay the
  // same across connections.
  ClientRow ClientFor(const UserRow& user, const std::string& name);
  std::optional<ClientRow> FindClientByName(const std::string& name);

  std::optional<GroupRow> FindGroup(const std::string& name);
  std::optional<GroupRow> GroupById(int64_t id);
  // Adds a group and its root folder.
  GroupRow AddGroup(const std::string& name, int letter, int32_t flags, int32_t disk_mib);
  void AddMember(int64_t group_id, int64_t user_id, int32_t rights);
  std::vector<GroupRow> GroupsOfUser(int64_t user_id);
  std::vector<int64_t> MembersOf(int64_t group_id);
  bool IsMember(int64_t group_id, int64_t user_id);

  std::optional<ItemRow> ItemById(int64_t id);
  std::optional<ItemRow> ItemByUuid(int64_t group_id, const std::string& uuid);
  std::optional<ItemRow> Child(int64_t parent_id, const std::string& name);
  std::vector<ItemRow> ItemsOfGroup(int64_t group_id);  // root first, then by id
  int64_t CountItems(int64_t group_id);                 // the root not counted
  // Inserts `item` (id assigned when 0) and returns its id.
  int64_t InsertItem(ItemRow item);
  void UpdateItem(const ItemRow& item);
  // Deletes the item, everything below it, their diff files, blocks, locks
  // and access entries; the ids deleted, deepest first.
  std::vector<int64_t> DeleteSubtree(int64_t id);
  // True when `ancestor` is `id` or lies on its way to the root.
  bool IsInside(int64_t id, int64_t ancestor);

  std::optional<DiffRow> DiffById(int64_t id);
  std::optional<DiffRow> DiffByUuid(int64_t master_id, const std::string& uuid);
  std::vector<DiffRow> DiffsOf(int64_t master_id);  // by version, then id
  int64_t InsertDiff(DiffRow diff);
  // The incomplete diff files `client_id` made that no newer full copy of
  // their master has superseded, by id.
  std::vector<DiffRow> OpenDiffsOfCreator(int64_t client_id);
  void SetDiffComplete(int64_t diff_id);
  void SetDiffFlags(int64_t diff_id, int32_t flags);
  void PutBlock(int64_t diff_id, int64_t offset, const std::string& data);
  std::optional<std::string> GetBlock(int64_t diff_id, int64_t offset);
  // Whether the piece is stored, from the key's index alone.
  bool HasBlock(int64_t diff_id, int64_t offset);
  // True when every piece of the diff file is stored.
  bool DiffDataComplete(const DiffRow& diff);

  std::optional<int64_t> LockHolder(int64_t item_id);
  void SetLock(int64_t item_id, int64_t client_id);
  void ClearLock(int64_t item_id);
  std::vector<int64_t> LocksOfClient(int64_t client_id);

  std::vector<AceRow> AcesOfGroup(int64_t group_id);
  void SetAce(const AceRow& ace);

 private:
  void CreateSchema();
  SQLite::Database db_;
  StatementCache statements_;  // finalized before the database closes
  // Ends first: the last connection to close makes the final checkpoint.
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_SERVER_STORE_H_
