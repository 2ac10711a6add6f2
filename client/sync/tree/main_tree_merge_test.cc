#include "client/sync/tree/main_tree_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/rename_detection.h"
#include "client/sync/queue/tree_read.h"
#include "client/sync/tree/local_tree_merge.h"
#include "client/sync/tree/merge_effects.h"
#include "client/sync/tree/recv_tree.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/tree_test_support.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using platform::Utf16ToUtf8;

Guid G(int n) {
  Guid g{};
  std::memset(&g, 0, sizeof g);
  std::memcpy(&g, &n, sizeof n);
  reinterpret_cast<uint8_t*>(&g)[15] = 0x5A;
  return g;
}

// What the merge asked for, one line each.
std::vector<std::string>* g_log = nullptr;
void Log(std::string line) {
  if (g_log != nullptr) g_log->push_back(std::move(line));
}
const MergeEffects kRecorder = {
    [](int32_t, const Guid&, int64_t id, const Guid&) { Log("delete " + std::to_string(id)); },
    [](int32_t, const Guid&, int64_t id, const Guid&, std::u16string_view name, int64_t parent,
       const Guid&) {
      Log("rename " + std::to_string(id) + " " + Utf16ToUtf8(name) + " in " +
          std::to_string(parent));
    },
    [](int32_t, const Guid&, int64_t id, const Guid&, int32_t version, int64_t) {
      Log("version " + std::to_string(id) + " " + std::to_string(version));
    },
    [](int32_t, uint32_t event, Mcb* node) {
      Log("notify " + std::to_string(event) + " " + Utf16ToUtf8(node->name));
    },
    [](int32_t, const std::vector<DiffListMaster>& masters, int32_t type) {
      Log("diff list " + std::to_string(type) + " of " + std::to_string(masters.size()));
    },
    [](int32_t, std::string_view) -> ResultCode {
      Log("acl");
      return kVeskOk;
    },
    [](int32_t) { Log("rescan"); },
};

// The drive as the unit tests have it: a move is the namespace rename.
class FakeDrive : public DriveItemRemover {
 public:
  explicit FakeDrive(int32_t drive) : drive_(drive) {}
  bool RemoveDirectory(std::u16string_view) override { return false; }
  bool DeleteFile(std::u16string_view) override { return false; }
  void SetNormalAttributes(std::u16string_view) override {}
  DriveCallResult MoveItem(std::u16string_view from, std::u16string_view to) override {
    const size_t cut = to.rfind(u'\\');
    if (cut == std::u16string_view::npos) return DriveCallResult::kFailed;
    Mcb* item = FindMcbByDrivePath(drive_, kMainContainer, from);
    Mcb* folder = FindMcbByDrivePath(drive_, kMainContainer, to.substr(0, cut));
    if (item == nullptr || folder == nullptr) return DriveCallResult::kNotFound;
    const ResultCode rc =
        InternalRenameInode(drive_, kMainContainer, item->inode_number, item->parent->inode_number,
                            folder->inode_number, to.substr(cut + 1));
    ++moves;
    return rc == kVeskOk ? DriveCallResult::kOk : DriveCallResult::kFailed;
  }
  int moves = 0;

 private:
  int32_t drive_;
};

struct LocalItem {
  std::u16string path;  // below the root, "\" between names
  bool directory;
  uint64_t id;        // 0: none
  uint32_t sync = 0;  // sync flags
  uint32_t version = 0;
  uint32_t server_flags = 0;
};

struct Received {
  uint64_t id;
  uint64_t parent;
  std::u16string name;
  bool directory;
  int32_t version = 0;
  uint32_t flags = 0;
  uint64_t size = 0;
};

constexpr uint32_t kHolding = 0x8 | 0x10000;
// Sync flag of a file closed after a change whose diff is not built yet.
constexpr uint32_t kChanged = 0x400000;

// Makes a local item; its GUID follows its server id (or its place in the
// list for an unsent one).
void Make(testing::TreeVolume& v, const LocalItem& item, int n) {
  const size_t cut = item.path.rfind(u'\\');
  Mcb* parent = cut == std::u16string::npos
                    ? v.root()
                    : FindMcbByDrivePath(v.drive(), kMainContainer,
                                         std::u16string(u"H:\\") + item.path.substr(0, cut));
  ASSERT_NE(parent, nullptr) << Utf16ToUtf8(item.path);
  NewInodeFields f;
  f.attributes = item.directory ? core::kAttributeDirectory : 0;
  f.file_id = item.id;
  f.guid = G(static_cast<int>(item.id != 0 ? item.id : 1000 + n));
  f.sync_flag_bits = item.sync;
  f.server_flag_bits = item.server_flags;
  f.version = item.version;
  const std::u16string name = cut == std::u16string::npos ? item.path : item.path.substr(cut + 1);
  ASSERT_NE(InternalCreateInode(v.drive(), kMainContainer, parent->record, name, f), nullptr)
      << Utf16ToUtf8(item.path);
}

std::set<std::string> Paths(const testing::TreeVolume& v) {
  std::set<std::string> out;
  for (const auto& [path, inode] : v.Snapshot()) out.insert(Utf16ToUtf8(path));
  return out;
}

// What the merge left is what the container holds: read again from it, the
// tree is the same and every entry loads.
void ExpectReloadFindsTheSameTree(testing::TreeVolume& v) {
  const auto before = v.Snapshot();
  EXPECT_EQ(v.Reload().unloadable_entries, 0u);
  EXPECT_EQ(v.Snapshot(), before);
}

// No local node keeps a link into the merged tree or a hold of the merge.
void ExpectNoMergeLinksOrHolds(testing::TreeVolume& v) {
  std::vector<const Mcb*> stack{v.root()};
  while (!stack.empty()) {
    const Mcb* n = stack.back();
    stack.pop_back();
    EXPECT_EQ(n->use_count.load(), 0) << Utf16ToUtf8(n->name);
    EXPECT_EQ(n->merge_counterpart, nullptr) << Utf16ToUtf8(n->name);
    for (const Mcb* c = n->first_child; c != nullptr; c = c->next_sibling) stack.push_back(c);
  }
}

RecvTreeRecord Rec(const Received& r) {
  RecvTreeRecord out;
  out.ID = r.id;
  out.ParentID = r.parent;
  out.guid = G(static_cast<int>(r.id));
  out.name = r.name;
  out.FsFlags = r.directory ? core::kAttributeDirectory : 0;
  out.VeskFlags = r.flags;
  out.Version = r.version;
  out.version2 = static_cast<uint32_t>(r.version);
  out.Size = r.size;
  return out;
}

// Merges the server's tree of `records` into the drive of `context`, as a
// mount does or as a refresh does; `tree` and `changed` as the merge left them.
void Merge(DriveContext* context, std::vector<RecvTreeRecord> records, bool mount, RecvTree* tree,
           int* changed) {
  ASSERT_EQ(BuildRecvDirTree(std::move(records), tree), kVeskOk);
  *changed = -1;
  if (mount) {
    EXPECT_EQ(UpdateLocalDirTreeAll(context, tree, nullptr, changed), kVeskOk);
  } else {
    EXPECT_EQ(UpdateLocalDirTreeMain2(context, tree, changed), kVeskOk);
  }
}

// A case of the merge tables: a volume with no special folder until its
// items make one, the merge's effects and refresh requests logged, the
// drive's moves made on the tree and an empty command queue attached. Detach takes back what the
// case installed; the queue stays open for the case to read.
struct MergeRig {
  MergeRig() : drive(v.drive()), context(GetDriveContext(v.drive())) {
    if (!v.ok() || context == nullptr) return;
    for (auto& f : context->special_folders) f.store(kNoSpecialFolder);
    g_log = &log;
    SetMergeEffects(&kRecorder);
    QueueHooks hooks;
    hooks.request_tree_refresh = [](int32_t, uint32_t) { Log("refresh"); };
    SetQueueHooks(std::move(hooks));
    SetDriveItemRemover(&drive);
    ok = queue.store.Open(queue_folder.path() + "/veskop.dat") == kVeskOk;
    context->cmd_queue = &queue;
  }
  ~MergeRig() { Detach(); }
  MergeRig(const MergeRig&) = delete;
  MergeRig& operator=(const MergeRig&) = delete;

  void Detach() {
    SetDriveItemRemover(nullptr);
    SetMergeEffects(nullptr);
    SetQueueHooks(QueueHooks{});
    g_log = nullptr;
    if (context != nullptr) context->cmd_queue = nullptr;
  }

  testing::TreeVolume v;
  FakeDrive drive;
  DriveContext* context;
  core::testing::TempFolder queue_folder;
  CmdQueueState queue;
  std::vector<std::string> log;
  bool ok = false;
};

TEST(MergeTableTest, ReceivedTreesAgainstALocalTree) {
  struct Case {
    const char* what;
    bool mount;
    std::vector<LocalItem> local;
    std::vector<Received> received;  // the root (id 1) is added
    std::set<std::string> paths;     // after the merge
    std::vector<std::string> log;
    int changed = 0;
    const char* conflict_of = nullptr;  // one more file: a conflict name of this one
    std::vector<int> queued = {};       // server ids with a command still in the queue
  };
  const Received kHoldingRecord{2, 1, u"H", true, 0, kHolding};
  const LocalItem kHoldingItem{u"H", true, 2, 0, 0, kHolding};
  const std::vector<Case> cases = {
      {"a rename at refresh is queued",
       false,
       {{u"a.txt", false, 10}},
       {{10, 1, u"b.txt", false}},
       {"\\a.txt"},
       {"rename 10 b.txt in 1"}},
      {"a rename at mount is made in place",
       true,
       {{u"a.txt", false, 10}},
       {{10, 1, u"b.txt", false}},
       {"\\b.txt"},
       {"acl"}},
      {"a moved file goes through the holding folder and nothing of it is lost",
       false,
       {kHoldingItem, {u"D1", true, 20}, {u"D1\\f", false, 11}, {u"D2", true, 21}},
       {kHoldingRecord, {20, 1, u"D1", true}, {21, 1, u"D2", true}, {11, 21, u"f2", false}},
       {"\\H/", "\\D1/", "\\D2/", "\\D2\\f2"},
       {}},
      {"a moved folder keeps its unsent file",
       false,
       {kHoldingItem,
        {u"D1", true, 20},
        {u"D1\\S", true, 12},
        {u"D1\\S\\u", false, 0, 0x1},
        {u"D2", true, 21}},
       {kHoldingRecord, {20, 1, u"D1", true}, {21, 1, u"D2", true}, {12, 21, u"S", true}},
       {"\\H/", "\\D1/", "\\D2/", "\\D2\\S/", "\\D2\\S\\u"},
       {}},
      {"a delete with a holding folder empties it",
       false,
       {kHoldingItem, {u"x", false, 13}, {u"y", false, 14}},
       {kHoldingRecord, {14, 1, u"y", false}},
       {"\\H/", "\\y"},
       {}},
      {"a delete without a holding folder is queued",
       false,
       {{u"x", false, 13}, {u"y", false, 14}},
       {{14, 1, u"y", false}},
       {"\\x", "\\y"},
       {"delete 13"}},
      {"a deleted folder gives up its unsent file",
       false,
       {kHoldingItem, {u"D", true, 15}, {u"D\\u", false, 0, 0x1}, {u"D\\old", false, 16}},
       {kHoldingRecord},
       {"\\H/", "\\u"},
       {}},
      {"an unsent file after a missing sibling stays",
       false,
       {kHoldingItem, {u"m", false, 17}, {u"n", false, 0, 0x1}},
       {kHoldingRecord},
       {"\\H/", "\\n"},
       {}},
      {"an unsent file keeps its name's place: the rescued one takes a conflict name",
       true,
       {{u"D", true, 18}, {u"D\\n", false, 0, 0x1}, {u"n", false, 0, 0x1}},
       {},
       {"\\n"},
       {"acl"},
       1,
       "n"},
      {"a newer version is fetched and is a change",
       false,
       {{u"f", false, 19, 0, 1}},
       {{19, 1, u"f", false, 2}},
       {"\\f"},
       {"notify 8192 f", "version 19 2"},
       1},
      {"a newer version at mount goes to the changed list",
       true,
       {{u"f", false, 19, 0, 1}},
       {{19, 1, u"f", false, 2}},
       {"\\f"},
       {"acl", "diff list 2 of 1"},
       1},
      {"new entries: a hidden one without a notice, no change",
       false,
       {},
       {{30, 1, u"shown", false, 3, 0, 5}, {31, 1, u"hidden", false, 0, 0x8000}},
       {"\\shown", "\\hidden"},
       {"version 30 3", "notify 2 shown"}},
      {"repeated ids and a cycle end",
       false,
       {{u"a", true, 40}},
       {{40, 1, u"a", true},
        {40, 1, u"b", true},
        {41, 42, u"c", true},
        {42, 41, u"d", true},
        {1, 40, u"root again", true},
        {43, 1, u"e", false}},
       {"\\a/", "\\e"},
       {"notify 2 e"}},
      {"a rename still queued stays as it is here",
       false,
       {{u"a.txt", false, 10}, {u"c.txt", false, 11}},
       {{10, 1, u"b.txt", false}, {11, 1, u"d.txt", false}},
       {"\\a.txt", "\\c.txt"},
       {"rename 11 d.txt in 1"},
       0,
       nullptr,
       {10}},
      {"a move still queued is neither held nor taken back",
       false,
       {kHoldingItem,
        {u"D1", true, 20},
        {u"D2", true, 21},
        {u"D2\\f", false, 11},
        {u"D2\\S", true, 12},
        {u"D2\\S\\g", false, 13}},
       {kHoldingRecord,
        {20, 1, u"D1", true},
        {21, 1, u"D2", true},
        {11, 20, u"f", false},
        {12, 20, u"S", true},
        {13, 12, u"g", false}},
       {"\\H/", "\\D1/", "\\D2/", "\\D2\\f", "\\D2\\S/", "\\D2\\S\\g"},
       {},
       0,
       nullptr,
       {11, 12}},
      {"a delete still queued brings nothing back",
       false,
       {{u"kept", false, 31}},
       {{30, 1, u"gone", false, 3, 0, 5},
        {32, 1, u"gone folder", true},
        {33, 32, u"in", false},
        {31, 1, u"kept", false}},
       {"\\kept"},
       {},
       0,
       nullptr,
       {30, 32}},
      {"an unsent folder keeps its child that has a server id",
       false,
       {kHoldingItem, {u"U", true, 0, 0x1}, {u"U\\c", false, 50}},
       {kHoldingRecord},
       {"\\H/", "\\U/", "\\U\\c"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeRig rig;
    ASSERT_TRUE(rig.ok);
    testing::TreeVolume& v = rig.v;
    for (size_t i = 0; i < c.local.size(); ++i) Make(v, c.local[i], static_cast<int>(i));
    for (int id : c.queued) {
      ASSERT_EQ(rig.queue.store.EnqueueCommand(0, 0, UuidToStr32(G(id)), CMD_RenameFile, "x", 1, 0),
                kVeskOk);
    }
    RefreshSpecialFolders(v.drive());

    std::vector<RecvTreeRecord> records{Rec({1, 1, u"root", true})};
    for (const Received& r : c.received) records.push_back(Rec(r));
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(Merge(rig.context, std::move(records), c.mount, &tree, &changed));
    rig.Detach();

    std::set<std::string> paths = Paths(v);
    if (c.conflict_of != nullptr) {
      const std::string prefix = std::string("\\") + c.conflict_of + "-";
      auto it = std::find_if(paths.begin(), paths.end(),
                             [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
      ASSERT_NE(it, paths.end());
      paths.erase(it);
    }
    EXPECT_EQ(paths, c.paths);
    std::vector<std::string> want = c.log;
    std::sort(want.begin(), want.end());
    std::sort(rig.log.begin(), rig.log.end());
    EXPECT_EQ(rig.log, want);
    EXPECT_EQ(changed, c.changed);
    // The tree reloads as it is.
    for (const RecvTreeNode& n : tree.nodes) EXPECT_EQ(n.matched, nullptr);
    ExpectNoMergeLinksOrHolds(v);
    ExpectReloadFindsTheSameTree(v);
  }
}

// A file the server no longer has, but whose changes it never got, is not
// deleted by the merge: it keeps its name and content where it was found and
// goes to the server as a new file. What the server had and nothing more
// goes as before.
TEST(MergeTableTest, AChangedFileTheServerLostIsKeptAsANewFile) {
  struct Case {
    const char* what;
    bool mount;
    std::vector<LocalItem> local;
    std::set<std::string> paths;  // after the merge
    std::set<std::string> kept;   // the files that became new files
  };
  const LocalItem kHoldingItem{u"H", true, 2, 0, 0, kHolding};
  const std::vector<Case> cases = {
      {"at mount, a changed file stays in place",
       true,
       {{u"f", false, 13, kChanged}, {u"g", false, 14}},
       {"\\f"},
       {"f"}},
      {"at mount, a folder that goes gives up its changed file",
       true,
       {{u"D", true, 15}, {u"D\\c", false, 16, kChanged}, {u"D\\old", false, 17}},
       {"\\c"},
       {"c"}},
      {"through the holding folder, a changed file comes back under its own name",
       false,
       {kHoldingItem, {u"f", false, 13, kChanged}, {u"g", false, 14}},
       {"\\H/", "\\f"},
       {"f"}},
      {"through the holding folder, a folder that goes gives up its changed file",
       false,
       {kHoldingItem, {u"D", true, 15}, {u"D\\c", false, 16, kChanged}, {u"D\\old", false, 17}},
       {"\\H/", "\\c"},
       {"c"}},
      {"an unsent file an earlier merge left in the holding folder comes out",
       false,
       {kHoldingItem, {u"H\\u", false, 0, 0x1}},
       {"\\H/", "\\u"},
       {}},
      {"a changed file whose name was taken meanwhile takes a conflict name",
       false,
       {kHoldingItem, {u"D", true, 15}, {u"D\\c", false, 16, kChanged}, {u"c", false, 0, 0x1}},
       {"\\H/", "\\c"},
       {"c-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeRig rig;
    ASSERT_TRUE(rig.ok);
    testing::TreeVolume& v = rig.v;
    CmdQueueState& queue = rig.queue;
    for (size_t i = 0; i < c.local.size(); ++i) Make(v, c.local[i], static_cast<int>(i));
    RefreshSpecialFolders(v.drive());

    std::vector<RecvTreeRecord> records{Rec({1, 1, u"root", true})};
    if (!c.mount) records.push_back(Rec({2, 1, u"H", true, 0, kHolding}));
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(Merge(rig.context, std::move(records), c.mount, &tree, &changed));
    rig.Detach();

    // The name each queued create leaves on the server (a rename queued
    // after it has the last word), by the GUID it is for.
    std::map<std::string, std::string> creates;
    for (int rows = 0; rows < 100; ++rows) {
      QueuedCommand row;
      if (queue.store.FetchOldestCommand(&row) != kVeskOk) break;
      if (row.cmd_type == CMD_CreateFile) {
        VeskCmdCreateFile message;
        ASSERT_EQ(ParseMessage(row.cmd.data(), row.cmd.size(), &message), kVeskOk);
        creates[row.file_uuid] = message.filename();
      } else if (row.cmd_type == CMD_RenameFile && creates.count(row.file_uuid) != 0) {
        VeskCmdRenameFile message;
        ASSERT_EQ(ParseMessage(row.cmd.data(), row.cmd.size(), &message), kVeskOk);
        creates[row.file_uuid] = message.newname();
      }
      ASSERT_EQ(queue.store.DeleteQueuedCommand(row.id), kVeskOk);
    }

    // A conflict name is matched by its start.
    std::set<std::string> paths;
    std::set<std::string> kept;
    for (const auto& [path, inode] : v.Snapshot()) {
      const std::string text = Utf16ToUtf8(path);
      Mcb* node = McbOfInode(v.drive(), kMainContainer, inode);
      ASSERT_NE(node, nullptr) << text;
      const core::InodeRecord* r = node->record;
      const std::string name = Utf16ToUtf8(node->name);
      const bool conflict = name.size() > 2 && name.rfind("c-", 0) == 0;
      paths.insert(conflict ? "\\c" : text);
      if (r->file_id != 0 || (+r->sync_flags & kSyncNotOnServer) == 0 ||
          (r->attributes & core::kAttributeDirectory) != 0) {
        continue;
      }
      Guid guid;
      std::memcpy(&guid, r->guid, sizeof guid);
      const auto create = creates.find(UuidToStr32(guid));
      if (create == creates.end()) continue;  // made here before the merge
      // The server gets the name it has, wherever the merge moved it.
      EXPECT_EQ(create->second, name);
      for (const LocalItem& l : c.local) {
        const Guid server_guid = G(static_cast<int>(l.id));
        if (l.id != 0) {
          EXPECT_NE(std::memcmp(&guid, &server_guid, sizeof guid), 0) << name;
        }
      }
      kept.insert(conflict ? "c-" : name);
    }
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(kept, c.kept);
    ExpectReloadFindsTheSameTree(v);
  }
}

// What the drive does to a file (server id 60) while a refresh's merge
// runs, as the driver does it: its command row (or, for a file whose copy
// is kept for rename detection, its deletion record) first, then the item.
enum class DriveChange { kDeleted, kDeletedWithCopyKept, kMovedIntoE };
DriveChange g_change = DriveChange::kDeleted;
std::u16string g_victim;
testing::TreeVolume* g_volume = nullptr;
CmdQueueState* g_queue = nullptr;

void ChangeTheDriveOnce() {
  if (g_volume == nullptr) return;
  testing::TreeVolume& v = *g_volume;
  g_volume = nullptr;
  Mcb* item = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\" + g_victim);
  Mcb* folder = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\E");
  ASSERT_NE(item, nullptr);
  ASSERT_NE(folder, nullptr);
  const uint32_t inode = item->inode_number;
  const uint32_t parent = item->parent->inode_number;
  if (g_change != DriveChange::kMovedIntoE) {
    if (g_change == DriveChange::kDeleted) {
      ASSERT_EQ(g_queue->store.EnqueueCommand(0, 0, UuidToStr32(G(60)), CMD_DeleteFile, "x", 1, 0),
                kVeskOk);
    } else {
      DriveContext* context = GetDriveContext(v.drive());
      ASSERT_EQ(g_queue->store.DiffSetInsert(kDiffSetDelete, u"H:\\" + g_victim, u"none", inode,
                                             UuidToStr36(G(60)), UuidToStr36(context->group_guid),
                                             /*group_id=*/7, /*now_ms=*/1),
                kVeskOk);
    }
    {
      std::lock_guard<std::recursive_mutex> guard(*TreeLock(v.drive(), kMainContainer));
      RemoveMcb(v.drive(), kMainContainer, item);
    }
    ASSERT_EQ(InternalDeleteInode(v.drive(), kMainContainer, parent, inode), kVeskOk);
  } else {
    ASSERT_EQ(g_queue->store.EnqueueCommand(0, 0, UuidToStr32(G(60)), CMD_RenameFile, "x", 1, 0),
              kVeskOk);
    ASSERT_EQ(InternalRenameInode(v.drive(), kMainContainer, inode, parent, folder->inode_number,
                                  g_victim),
              kVeskOk);
  }
}

// The newer version of "t" is where the drive changes, in the middle of
// the merge (unless it changed before).
const MergeEffects kChangeDuringMerge = {
    [](int32_t, const Guid&, int64_t, const Guid&) {},
    [](int32_t, const Guid&, int64_t, const Guid&, std::u16string_view, int64_t, const Guid&) {},
    [](int32_t, const Guid&, int64_t, const Guid&, int32_t, int64_t) { ChangeTheDriveOnce(); },
    [](int32_t, uint32_t, Mcb*) {},
    [](int32_t, const std::vector<DiffListMaster>&, int32_t) {},
    [](int32_t, std::string_view) -> ResultCode { return kVeskOk; },
    [](int32_t) {},
};

// The drive serves requests while a refresh merges the server's tree: an
// item deleted or moved away there after the merge read the queue is not
// made again from the tree, which was taken before the server heard of it.
// Whether the merge comes to the item before or after the change (names
// are merged in reverse order: "w" before "t", "a" after), the drive ends
// as its own requests left it, and their rows stay for the queue to send.
TEST(MergeTableTest, AnItemDeletedOrMovedWhileTheMergeRunsIsNotMadeAgain) {
  struct Case {
    const char* what;
    DriveChange change;
    std::u16string victim;
    std::set<std::string> paths;
    bool before_merge = false;  // the drive changed before the merge began
  };
  const std::vector<Case> cases = {
      {"deleted, then merged", DriveChange::kDeleted, u"a", {"\\E/", "\\t"}},
      {"merged, then deleted", DriveChange::kDeleted, u"w", {"\\E/", "\\t"}},
      {"deleted with a kept copy, then merged",
       DriveChange::kDeletedWithCopyKept,
       u"a",
       {"\\E/", "\\t"}},
      {"merged, then deleted with a kept copy",
       DriveChange::kDeletedWithCopyKept,
       u"w",
       {"\\E/", "\\t"}},
      {"deleted with a kept copy before the merge",
       DriveChange::kDeletedWithCopyKept,
       u"w",
       {"\\E/", "\\t"},
       true},
      {"moved, then merged", DriveChange::kMovedIntoE, u"a", {"\\E/", "\\E\\a", "\\t"}},
      {"merged, then moved", DriveChange::kMovedIntoE, u"w", {"\\E/", "\\E\\w", "\\t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TreeVolume v;
    ASSERT_TRUE(v.ok());
    DriveContext* context = GetDriveContext(v.drive());
    for (auto& f : context->special_folders) f.store(kNoSpecialFolder);
    const std::vector<LocalItem> local = {
        {u"E", true, 20}, {u"t", false, 61, 0, 1}, {c.victim, false, 60}};
    for (size_t i = 0; i < local.size(); ++i) Make(v, local[i], static_cast<int>(i));
    core::testing::TempFolder queue_folder;
    CmdQueueState queue;
    ASSERT_EQ(queue.store.Open(queue_folder.path() + "/veskop.dat"), kVeskOk);
    context->cmd_queue = &queue;
    g_change = c.change;
    g_victim = c.victim;
    g_volume = &v;
    g_queue = &queue;
    SetMergeEffects(&kChangeDuringMerge);
    if (c.before_merge) ChangeTheDriveOnce();

    std::vector<RecvTreeRecord> records{Rec({1, 1, u"root", true}), Rec({20, 1, u"E", true}),
                                        Rec({61, 1, u"t", false, 2}),
                                        Rec({60, 1, c.victim, false})};
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(Merge(context, std::move(records), false, &tree, &changed));
    SetMergeEffects(nullptr);
    context->cmd_queue = nullptr;
    EXPECT_EQ(g_volume, nullptr) << "the drive never changed";
    g_volume = nullptr;

    EXPECT_EQ(Paths(v), c.paths);
    bool owed = false;
    ASSERT_EQ(queue.store.FileHasQueuedCommands(UuidToStr32(G(60)), &owed), kVeskOk);
    std::vector<DiffSetDeletion> deletions;
    ASSERT_EQ(queue.store.DiffSetDeletions(&deletions), kVeskOk);
    EXPECT_TRUE(owed || deletions.size() == 1);
    ExpectReloadFindsTheSameTree(v);
  }
}

// A file deleted while open leaves nothing on the drive that names its
// server item once its last close removed it; a stop inside the rename
// window then leaves its deletion undecided with no server id to send. The
// next start's merge, which has the ids, does not make the item again: its
// delete is queued.
TEST(MergeTableTest, AFileDeletedHereBeforeAStopWithNoIdLeftIsDeletedNotMadeAgain) {
  testing::TreeVolume v;
  ASSERT_TRUE(v.ok());
  DriveContext* context = GetDriveContext(v.drive());
  for (auto& f : context->special_folders) f.store(kNoSpecialFolder);
  Make(v, {u"t", false, 61, 0, 1}, 0);
  core::testing::TempFolder queue_folder;
  CmdQueueState queue;
  ASSERT_EQ(queue.store.Open(queue_folder.path() + "/veskop.dat"), kVeskOk);
  context->cmd_queue = &queue;
  // The deletion on record, its file gone from the drive with no copy.
  core::InodeRecord gone{};
  const Guid guid = G(60);
  std::memcpy(gone.guid, &guid, sizeof(gone.guid));
  gone.file_id = 60;
  gone.inode_number = 77;
  const uint32_t group = context->GroupID.load();
  context->GroupID.store(9);  // a record names its volume's group
  ASSERT_EQ(DiffSetAddDelete(v.drive(), &gone, u"H:\\a"), kVeskOk);
  ASSERT_EQ(QueueUndecidedDeletes(context), kVeskOk);
  context->GroupID.store(group);

  RecvTree tree;
  int changed = -1;
  ASSERT_NO_FATAL_FAILURE(Merge(
      context,
      {Rec({1, 1, u"root", true}), Rec({61, 1, u"t", false, 1}), Rec({60, 1, u"a", false, 1})},
      true, &tree, &changed));
  context->cmd_queue = nullptr;
  EXPECT_EQ(Paths(v), (std::set<std::string>{"\\t"}));
  bool owed = false;
  ASSERT_EQ(queue.store.FileHasQueuedCommands(UuidToStr32(G(60)), &owed), kVeskOk);
  EXPECT_TRUE(owed) << "the delete of the server's item is queued";
  EXPECT_TRUE(TakeDeletedWithoutId(v.drive()).empty()) << "taken once";
}

// A folder the server lost may hold items the server keeps elsewhere (moved
// into the folder here after the server had deleted it, or moved out of it
// there first). Each goes back to where the server has it, the same item with
// its identity and its unsent changes; nothing is made twice and nothing
// becomes a new file.
TEST(MergeTableTest, WhatTheServerKeepsElsewhereLeavesAFolderItLost) {
  struct Case {
    const char* what;
    bool mount;
    bool holding;
    std::set<std::string> paths;  // after the merge
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"at mount", true, false, {"\\c", "\\S/", "\\S\\g"}, {"acl"}},
      {"through the holding folder", false, true, {"\\H/", "\\c", "\\S/", "\\S\\g"}, {}},
      {"with the folder's delete queued",
       false,
       false,
       {"\\D/", "\\D\\old", "\\c", "\\S/", "\\S\\g"},
       {"delete 15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeRig rig;
    ASSERT_TRUE(rig.ok);
    testing::TreeVolume& v = rig.v;
    std::vector<LocalItem> local = {{u"D", true, 15},
                                    {u"D\\c", false, 16, kChanged, 1},
                                    {u"D\\S", true, 17},
                                    {u"D\\S\\g", false, 18},
                                    {u"D\\old", false, 19}};
    if (c.holding) local.insert(local.begin(), LocalItem{u"H", true, 2, 0, 0, kHolding});
    for (size_t i = 0; i < local.size(); ++i) Make(v, local[i], static_cast<int>(i));
    Mcb* changed_file = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\D\\c");
    ASSERT_NE(changed_file, nullptr);
    const uint32_t changed_inode = changed_file->inode_number;
    changed_file->state_flags.fetch_or(kMcbPlaceRefused);  // its move here was refused
    RefreshSpecialFolders(v.drive());

    std::vector<RecvTreeRecord> records{Rec({1, 1, u"root", true}), Rec({16, 1, u"c", false}),
                                        Rec({17, 1, u"S", true}), Rec({18, 17, u"g", false})};
    if (c.holding) records.push_back(Rec({2, 1, u"H", true, 0, kHolding}));
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(Merge(rig.context, std::move(records), c.mount, &tree, &changed));
    rig.Detach();

    EXPECT_EQ(Paths(v), c.paths);
    std::sort(rig.log.begin(), rig.log.end());
    EXPECT_EQ(rig.log, c.log);
    // The changed file is the one that was in the folder, with the server's
    // identity: its changes go to the server's item, and no create is queued.
    Mcb* file = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\c");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->inode_number, changed_inode);
    const Guid server_guid = G(16);
    EXPECT_EQ(std::memcmp(file->record->guid, &server_guid, sizeof server_guid), 0);
    EXPECT_EQ(+file->record->file_id, 16u);
    EXPECT_NE(+file->record->sync_flags & kChanged, 0u);
    EXPECT_EQ(file->state_flags.load() & kMcbPlaceRefused, 0);  // the server's place now
    QueuedCommand row;
    EXPECT_NE(rig.queue.store.FetchOldestCommand(&row), kVeskOk) << "a command was queued";
    ExpectNoMergeLinksOrHolds(v);
    ExpectReloadFindsTheSameTree(v);
  }
}

// A folder whose own move has not reached the server yet is kept where it is
// here and not entered. A file in it that the server keeps elsewhere (moved
// out of it there, or left in it here by the rescue from a deleted folder)
// goes to the server's place, the same node with its identity and its
// unsent changes: made again from the server's record, it would be a second
// node with the same GUID and server id, and without the content.
TEST(MergeTableTest, AFileTheServerKeepsElsewhereLeavesAFolderThatOwesItsMove) {
  for (const bool mount : {false, true}) {
    SCOPED_TRACE(mount ? "at mount" : "in a refresh");
    MergeRig rig;
    ASSERT_TRUE(rig.ok);
    testing::TreeVolume& v = rig.v;
    const std::vector<LocalItem> local = {{u"P", true, 10},
                                          {u"P\\F", true, 20},
                                          {u"P\\F\\x", false, 30, kChanged, 1},
                                          {u"P\\F\\y", false, 31},
                                          {u"S", true, 40}};
    for (size_t i = 0; i < local.size(); ++i) Make(v, local[i], static_cast<int>(i));
    Mcb* x = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\P\\F\\x");
    ASSERT_NE(x, nullptr);
    const uint32_t x_inode = x->inode_number;
    // F's move into P is queued, not yet sent: the server has F at the root.
    ASSERT_EQ(rig.queue.store.EnqueueCommand(0, 0, UuidToStr32(G(20)), CMD_RenameFile, "m", 1, 0),
              kVeskOk);
    RefreshSpecialFolders(v.drive());

    std::vector<RecvTreeRecord> records{Rec({1, 1, u"root", true}), Rec({10, 1, u"P", true}),
                                        Rec({20, 1, u"F", true}),   Rec({31, 20, u"y", false}),
                                        Rec({40, 1, u"S", true}),   Rec({30, 40, u"x", false, 1})};
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(Merge(rig.context, std::move(records), mount, &tree, &changed));
    rig.Detach();

    // F stays where its own move put it, with what the server has in it; the
    // answer to its move asks a refresh for what this merge passed.
    Mcb* f = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\P\\F");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->state_flags.load() & kMcbRemoteRenameSkipped, 0);
    EXPECT_EQ(Paths(v), (std::set<std::string>{"\\P/", "\\P\\F/", "\\P\\F\\y", "\\S/", "\\S\\x"}));
    Mcb* moved = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\S\\x");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->inode_number, x_inode);
    EXPECT_EQ(+moved->record->file_id, 30u);
    EXPECT_NE(+moved->record->sync_flags & kChanged, 0u);
    ExpectNoMergeLinksOrHolds(v);
    ExpectReloadFindsTheSameTree(v);
  }
}

// A folder found missing where it is here, because the server has it in
// another folder, is taken back there without being entered. What it holds
// is compared after: what the server deleted meanwhile (its notice lost to a
// stop) goes as any item the server lost, and does not stay here for good.
// An item the server has at a place the merge could not reach stays, and a
// refresh is asked for it.
TEST(MergeTableTest, WhatAFolderTakenBackHoldsIsComparedWithTheServer) {
  struct Case {
    const char* what;
    bool mount;
    bool holding;
    bool x_elsewhere;             // the server has x in a folder whose move here is queued
    std::set<std::string> paths;  // after the merge
    std::vector<std::string> log;
    int refreshes;
  };
  const std::set<std::string> kKept = {"\\P1/", "\\P2/", "\\P2\\F/", "\\P2\\F\\S/",
                                       "\\P2\\F\\S\\y"};
  auto with = [&](std::set<std::string> more) {
    more.insert(kKept.begin(), kKept.end());
    return more;
  };
  const std::vector<Case> cases = {
      {"in a refresh, the deletes are queued",
       false,
       false,
       false,
       with({"\\P2\\F\\S\\x", "\\P2\\F\\D/", "\\P2\\F\\D\\z"}),
       {"delete 30", "delete 32"},
       0},
      {"at mount, the items go", true, false, false, kKept, {"acl"}, 0},
      {"through the holding folder, the items go", false, true, false, with({"\\H/"}), {}, 0},
      {"an item the server has where the merge did not go stays",
       false,
       false,
       true,
       with({"\\P2\\F\\S\\x", "\\P2\\F\\D/", "\\P2\\F\\D\\z"}),
       {"delete 32"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeRig rig;
    ASSERT_TRUE(rig.ok);
    int refreshes = 0;
    QueueHooks hooks;
    hooks.request_tree_refresh = [&refreshes](int32_t, uint32_t) { ++refreshes; };
    SetQueueHooks(std::move(hooks));
    testing::TreeVolume& v = rig.v;
    std::vector<LocalItem> local = {{u"P1", true, 10},           {u"P1\\F", true, 20},
                                    {u"P1\\F\\S", true, 21},     {u"P1\\F\\S\\y", false, 31},
                                    {u"P1\\F\\S\\x", false, 30}, {u"P1\\F\\D", true, 32},
                                    {u"P1\\F\\D\\z", false, 33}, {u"P2", true, 11}};
    if (c.holding) local.insert(local.begin(), LocalItem{u"H", true, 2, 0, 0, kHolding});
    for (size_t i = 0; i < local.size(); ++i) Make(v, local[i], static_cast<int>(i));
    if (c.x_elsewhere) {
      // Q was moved away here; its move is not sent yet.
      ASSERT_EQ(rig.queue.store.EnqueueCommand(0, 0, UuidToStr32(G(12)), CMD_RenameFile, "m", 1, 0),
                kVeskOk);
    }
    RefreshSpecialFolders(v.drive());

    // The server has F in P2; x, D and z are gone there.
    std::vector<RecvTreeRecord> records{Rec({1, 1, u"root", true}), Rec({10, 1, u"P1", true}),
                                        Rec({11, 1, u"P2", true}),  Rec({20, 11, u"F", true}),
                                        Rec({21, 20, u"S", true}),  Rec({31, 21, u"y", false})};
    if (c.holding) records.push_back(Rec({2, 1, u"H", true, 0, kHolding}));
    if (c.x_elsewhere) {
      records.push_back(Rec({12, 1, u"Q", true}));
      records.push_back(Rec({30, 12, u"x", false}));
    }
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(Merge(rig.context, std::move(records), c.mount, &tree, &changed));
    SetQueueHooks({});
    rig.Detach();

    EXPECT_EQ(Paths(v), c.paths);
    std::sort(rig.log.begin(), rig.log.end());
    EXPECT_EQ(rig.log, c.log);
    EXPECT_EQ(refreshes, c.refreshes);
    ExpectNoMergeLinksOrHolds(v);
    ExpectReloadFindsTheSameTree(v);
  }
}

// A refresh's tree answer is built when the server reads it. Our own create
// answered after that has an item the answer lacks: it is not gone from the
// server, and the merge leaves it (it had taken it for deleted there, and
// the file's unsent content then went to a new file, leaving the server's
// item without content).
TEST(MergeTableTest, AnItemOurCreateMadeWhileTheTreeWasReadIsNotDeleted) {
  struct Case {
    const char* what;
    bool answered_during_read;
    std::set<std::string> paths;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"created while the tree was read", true, {"\\n"}, {}},
      {"created before the tree was read", false, {}, {"delete 50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeRig rig;
    ASSERT_TRUE(rig.ok);
    testing::TreeVolume& v = rig.v;
    Make(v, {u"n", false, 50, kChanged, 1}, 0);
    RefreshSpecialFolders(v.drive());
    BeginTreeRead(v.drive());
    if (c.answered_during_read) NoteOwnCreateAnswered(v.drive(), 50);
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(
        Merge(rig.context, {Rec({1, 1, u"root", true})}, false, &tree, &changed));
    EndTreeRead(v.drive());
    rig.Detach();
    if (c.answered_during_read) {
      EXPECT_EQ(Paths(v), c.paths);
    }
    EXPECT_EQ(rig.log, c.log);
    ExpectNoMergeLinksOrHolds(v);
  }
}

// The server has an item where the merge cannot put it now: in a folder
// whose own move of ours is still queued (that folder is not entered, and
// here it may even lie inside the item), or where the move back fails. The
// item stays where it was found, with what it holds, and a refresh is asked
// to place it once the move of ours has gone; it is never deleted.
TEST(MergeTableTest, AnItemTheServerHasWhereTheMergeCannotPutItStays) {
  struct Case {
    const char* what;
    bool mount;
    std::vector<LocalItem> local;
    std::vector<Received> received;  // the root (id 1) is added
    std::vector<int> queued;         // server ids with a command still in the queue
    std::set<std::string> paths;     // after the merge
    std::vector<std::string> log;
    std::u16string kept;  // the item the server has, where it is found
  };
  const LocalItem kHoldingItem{u"H", true, 2, 0, 0, kHolding};
  const Received kHoldingRecord{2, 1, u"H", true, 0, kHolding};
  const std::vector<Case> cases = {
      {"moved there into a folder our own move put inside it",
       false,
       {{u"X", true, 40}, {u"X\\B", true, 21}},
       {{21, 1, u"B", true}, {40, 21, u"X", true}},
       {21},
       {"\\X/", "\\X\\B/"},
       {"refresh"},
       u"X"},
      {"the same at mount",
       true,
       {{u"X", true, 40}, {u"X\\B", true, 21}},
       {{21, 1, u"B", true}, {40, 21, u"X", true}},
       {21},
       {"\\X/", "\\X\\B/"},
       {"acl", "refresh"},
       u"X"},
      {"the same through the holding folder: it comes back",
       false,
       {kHoldingItem, {u"X", true, 40}, {u"X\\B", true, 21}},
       {kHoldingRecord, {21, 1, u"B", true}, {40, 21, u"X", true}},
       {21},
       {"\\H/", "\\X/", "\\X\\B/"},
       {"refresh"},
       u"X"},
      {"a folder the server lost keeps a file it has in a folder our move took",
       false,
       {{u"P", true, 10}, {u"P\\B", true, 21}, {u"D", true, 15}, {u"D\\Y", false, 41}},
       {{10, 1, u"P", true}, {21, 1, u"B", true}, {41, 21, u"Y", false}},
       {21},
       {"\\P/", "\\P\\B/", "\\D/", "\\D\\Y"},
       {"refresh"},
       u"D\\Y"},
      {"its move back finds the name taken",
       false,
       {{u"X", false, 40}, {u"B", true, 21}, {u"B\\X", false, 0, 0x1}},
       {{21, 1, u"B", true}, {40, 21, u"X", false}},
       {},
       {"\\X", "\\B/", "\\B\\X"},
       {"refresh"},
       u"X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeRig rig;
    ASSERT_TRUE(rig.ok);
    testing::TreeVolume& v = rig.v;
    for (size_t i = 0; i < c.local.size(); ++i) Make(v, c.local[i], static_cast<int>(i));
    for (int id : c.queued) {
      ASSERT_EQ(rig.queue.store.EnqueueCommand(0, 0, UuidToStr32(G(id)), CMD_RenameFile, "x", 1, 0),
                kVeskOk);
    }
    Mcb* item = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\" + c.kept);
    ASSERT_NE(item, nullptr);
    const uint32_t inode = item->inode_number;
    RefreshSpecialFolders(v.drive());

    std::vector<RecvTreeRecord> records{Rec({1, 1, u"root", true})};
    for (const Received& r : c.received) records.push_back(Rec(r));
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(Merge(rig.context, std::move(records), c.mount, &tree, &changed));
    rig.Detach();

    EXPECT_EQ(Paths(v), c.paths);
    std::sort(rig.log.begin(), rig.log.end());
    EXPECT_EQ(rig.log, c.log);
    EXPECT_EQ(changed, 0);
    // The same node, not one made again from the server's record.
    Mcb* found = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\" + c.kept);
    EXPECT_EQ(found, item);
    if (found != nullptr) {
      EXPECT_EQ(found->inode_number, inode);
      EXPECT_EQ(found->state_flags.load() & kMcbMissingOnServer, 0);
    }
    ExpectNoMergeLinksOrHolds(v);
    ExpectReloadFindsTheSameTree(v);
  }
}

// While the cause lasts (our move is still not sent), the merges ask for a
// refresh for the item within a bound, then leave it where it is, kept. Once
// a merge has placed it, the bound starts again.
TEST(MergeTableTest, TheRefreshesAskedForAnItemLeftInPlaceAreBounded) {
  MergeRig rig;
  ASSERT_TRUE(rig.ok);
  testing::TreeVolume& v = rig.v;
  Make(v, {u"X", true, 40}, 0);
  Make(v, {u"X\\B", true, 21}, 1);
  RefreshSpecialFolders(v.drive());
  auto queue_move_of_b = [&] {
    ASSERT_EQ(rig.queue.store.EnqueueCommand(0, 0, UuidToStr32(G(21)), CMD_RenameFile, "x", 1, 0),
              kVeskOk);
  };
  auto merge = [&](std::set<std::string> paths) {
    RecvTree tree;
    int changed = -1;
    ASSERT_NO_FATAL_FAILURE(
        Merge(rig.context,
              {Rec({1, 1, u"root", true}), Rec({21, 1, u"B", true}), Rec({40, 21, u"X", true})},
              false, &tree, &changed));
    EXPECT_EQ(Paths(v), paths);
    ExpectNoMergeLinksOrHolds(v);
  };
  auto refreshes = [&] { return std::count(rig.log.begin(), rig.log.end(), "refresh"); };
  const std::set<std::string> ours = {"\\X/", "\\X\\B/"};
  const std::set<std::string> servers = {"\\B/", "\\B\\X/"};

  ASSERT_NO_FATAL_FAILURE(queue_move_of_b());
  for (int i = 0; i < kUnplacedItemRefreshes + 2; ++i) ASSERT_NO_FATAL_FAILURE(merge(ours));
  EXPECT_EQ(refreshes(), kUnplacedItemRefreshes);
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "delete 40"), 0);

  // The move went (and the server kept its own tree): the next merge
  // brings the drive in line.
  QueuedCommand row;
  ASSERT_EQ(rig.queue.store.FetchOldestCommand(&row), kVeskOk);
  ASSERT_EQ(rig.queue.store.DeleteQueuedCommand(row.id), kVeskOk);
  rig.log.clear();
  ASSERT_NO_FATAL_FAILURE(merge(servers));
  EXPECT_EQ(refreshes(), 0);

  // The same again later: a refresh is asked again.
  Mcb* x = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\B\\X");
  Mcb* b = FindMcbByDrivePath(v.drive(), kMainContainer, u"H:\\B");
  ASSERT_TRUE(x != nullptr && b != nullptr);
  ASSERT_EQ(InternalRenameInode(v.drive(), kMainContainer, x->inode_number, b->inode_number,
                                v.root()->inode_number, u"X"),
            kVeskOk);
  ASSERT_EQ(InternalRenameInode(v.drive(), kMainContainer, b->inode_number, v.root()->inode_number,
                                x->inode_number, u"B"),
            kVeskOk);
  ASSERT_NO_FATAL_FAILURE(queue_move_of_b());
  ASSERT_NO_FATAL_FAILURE(merge(ours));
  EXPECT_EQ(refreshes(), 1);
  rig.Detach();
  ExpectReloadFindsTheSameTree(v);
}

TEST(MergeTableTest, NoRootChangesNothing) {
  testing::TreeVolume v;
  ASSERT_TRUE(v.ok());
  Make(v, {u"x", false, 13}, 0);
  const auto before = v.Snapshot();
  RecvTree tree;
  ASSERT_EQ(BuildRecvDirTree(std::vector<RecvTreeRecord>{Rec({5, 6, u"a", true})}, &tree), kVeskOk);
  ASSERT_EQ(tree.root, nullptr);
  int changed = -1;
  EXPECT_NE(UpdateLocalDirTreeMain2(GetDriveContext(v.drive()), &tree, &changed), kVeskOk);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(v.Snapshot(), before);
}

}  // namespace
}  // namespace vesk::client
