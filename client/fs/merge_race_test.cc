// A tree merge racing the driver's create, rename and delete requests in
// the same folder: every item the requests made and kept is still there
// afterwards, under the name they gave it, and the merge's own work is done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "client/fs/fsd_name_test_support.h"
#include "client/sync/tree/local_tree_merge.h"
#include "client/sync/tree/main_tree_merge.h"
#include "client/sync/tree/merge_effects.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/mcb_lookup.h"

namespace vesk::client::testing {
namespace {

// Shared deadline for all three tasks; missing it aborts the process instead of hanging the suite.
constexpr auto kTimeLimit = std::chrono::seconds(120);
// The two requesters split indices 0–199 by parity.
constexpr int kFiles = 200;
constexpr uint64_t kFolderId = 100;
constexpr uint64_t kHoldingId = 101;

// Places n in the Guid's first eight bytes and fixes its last byte, so each id gives its own Guid,
// the same one in the items made here and in the server records Rec builds.
Guid G(uint64_t n) {
  Guid g{};
  std::memcpy(&g, &n, sizeof n);
  reinterpret_cast<uint8_t*>(&g)[15] = 0xA5;
  return g;
}

// Moves through the namespace rename, as the mounted drive's rename does.
class NamespaceMover : public DriveItemRemover {
 public:
  explicit NamespaceMover(int32_t drive) : drive_(drive) {}
  bool RemoveDirectory(std::u16string_view) override { return false; }
  bool DeleteFile(std::u16string_view) override { return false; }
  void SetNormalAttributes(std::u16string_view) override {}
  // Looks up the item and the destination folder under the tree lock and keeps only inode numbers;
  // the lock is released before InternalRenameInode is called. The last backslash splits `to` into
  // folder path and new name.
  DriveCallResult MoveItem(std::u16string_view from, std::u16string_view to) override {
    const size_t cut = to.rfind(u'\\');
    uint32_t item = 0;
    uint32_t source = 0;
    uint32_t folder = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive_, kMainContainer));
      Mcb* node = FindMcbByDrivePath(drive_, kMainContainer, from);
      Mcb* dest = FindMcbByDrivePath(drive_, kMainContainer, to.substr(0, cut));
      // Also refuses a node with no parent.
      if (node == nullptr || dest == nullptr || node->parent == nullptr) {
        return DriveCallResult::kNotFound;
      }
      item = node->inode_number;
      source = node->parent->inode_number;
      folder = dest->inode_number;
    }
    return InternalRenameInode(drive_, kMainContainer, item, source, folder, to.substr(cut + 1)) ==
                   kVeskOk
               ? DriveCallResult::kOk
               : DriveCallResult::kFailed;
  }

 private:
  int32_t drive_;
};

class MergeRaceTest : public FsdNameFixture {
 protected:
  void SetUp() override {
    FsdNameFixture::SetUp();
    // Tells the fixture to run requests directly on the calling threads.
    direct_ = true;  // several request threads, as the channel's workers
    SetMergeEffects(&QuietMergeEffects());
    SetDriveItemRemover(&mover_);
  }
  void TearDown() override {
    SetDriveItemRemover(nullptr);
    SetMergeEffects(nullptr);
    FsdNameFixture::TearDown();
  }
  // Builds an item straight in the tree with the same id and guid that Rec gives the matching
  // server record.
  Mcb* MakeServerItem(Mcb* parent, std::u16string_view name, uint64_t id, bool directory,
                      uint32_t server_flags = 0) {
    NewInodeFields f;
    f.attributes = directory ? core::kAttributeDirectory : 0;
    f.file_id = id;
    f.guid = G(id);
    f.server_flag_bits = server_flags;
    return InternalCreateInode(kDrive, kMainContainer, parent->record, name, f);
  }
  static RecvTreeRecord Rec(uint64_t id, uint64_t parent, std::u16string name, bool directory,
                            uint32_t flags = 0) {
    RecvTreeRecord r;
    r.ID = id;
    r.ParentID = parent;
    r.guid = G(id);
    r.name = std::move(name);
    r.FsFlags = directory ? core::kAttributeDirectory : 0;
    r.VeskFlags = flags;
    return r;
  }
  // The server's tree: the folder, the holding folder and, every other
  // round, twenty files of its own in the folder.
  static std::vector<RecvTreeRecord> ServerTree(bool with_files) {
    // The root is its own parent.
    std::vector<RecvTreeRecord> records{Rec(1, 1, u"root", true), Rec(kFolderId, 1, u"D", true),
                                        Rec(kHoldingId, 1, u"H", true, 0x8 | 0x10000)};
    for (int i = 0; with_files && i < 20; ++i) {
      // Files s0–s19 take ids 300–319.
      records.push_back(Rec(300 + i, kFolderId, u"s" + Num(i), false));
    }
    return records;
  }
  static std::u16string Num(int i) {
    const std::string text = std::to_string(i);
    return std::u16string(text.begin(), text.end());
  }
  // Skips detached nodes and dot entries under the tree lock, so only visible children are
  // compared.
  std::set<std::u16string> NamesIn(Mcb* folder) {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(kDrive, kMainContainer));
    std::set<std::u16string> names;
    for (Mcb* c = folder->first_child; c != nullptr; c = c->next_sibling) {
      if (!c->detached() && !IsDotName(c->name)) names.insert(c->name);
    }
    return names;
  }

  NamespaceMover mover_{kDrive};
};

TEST_F(MergeRaceTest, AMergeWhileRequestsWorkInTheSameFoldersEnds) {
  Mcb* folder = MakeServerItem(volume_.root(), u"D", kFolderId, true);
  Mcb* holding = MakeServerItem(volume_.root(), u"H", kHoldingId, true, 0x8 | 0x10000);
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(holding, nullptr);
  for (int i = 0; i < 10; ++i) {
    // Ids 400–409 appear in no ServerTree, and the expected names leave m0–m9 out.
    ASSERT_NE(MakeServerItem(folder, u"m" + Num(i), 400 + i, false), nullptr);
  }
  RefreshSpecialFolders(kDrive);
  const uint32_t d = folder->inode_number;

  // Each requester counts it down once; merges continue while any requester remains and for at
  // least four rounds.
  std::atomic<int> requesters_left{2};
  auto requests = [&](int first) {
    for (int i = first; i < kFiles; i += 2) {
      const Reply made = Create(d, u"c" + Num(i));
      // The new inode is read from reply byte 24; a failed create counts as 0 and is reported.
      const uint32_t inode = StatusOf(made) == kNtSuccess ? At<uint32_t>(made.reply, 24) : 0;
      EXPECT_NE(inode, 0u) << i << " status " << std::hex << StatusOf(made);
      if (inode == 0) continue;
      // i % 3 picks the fate: 0 is kept as c<i>, 1 is renamed in place to r<i>, and 2 is deleted.
      // For example, i = 7 becomes r7 and i = 8 is deleted.
      if (i % 3 == 1) {
        EXPECT_EQ(StatusOf(Rename(inode, d, d, u"r" + Num(i))), kNtSuccess) << i;
      } else if (i % 3 == 2) {
        EXPECT_EQ(StatusOf(Delete(inode, d)), kNtSuccess) << i;
      }
    }
    requesters_left--;
  };
  // Written only by the merge task and read after every future is ready.
  int rounds = 0;
  auto merges = [&] {
    while (requesters_left.load() > 0 || rounds < 4) {
      RecvTree tree;
      // Even rounds include the twenty s files and odd rounds drop them.
      ASSERT_EQ(BuildRecvDirTree(ServerTree(rounds % 2 == 0), &tree), kVeskOk);
      int changed = 0;
      ASSERT_EQ(UpdateLocalDirTreeMain2(context_, &tree, &changed), kVeskOk);
      ++rounds;
    }
  };
  std::vector<std::future<void>> done;
  done.push_back(std::async(std::launch::async, requests, 0));
  done.push_back(std::async(std::launch::async, requests, 1));
  done.push_back(std::async(std::launch::async, merges));
  const auto give_up = std::chrono::steady_clock::now() + kTimeLimit;
  for (auto& f : done) {
    if (f.wait_until(give_up) != std::future_status::ready) std::abort();  // a deadlock
  }

  // What the requests made and kept, and the server's files of the last
  // round; the items the server lost went, and the holding folder is empty.
  std::set<std::u16string> want;
  for (int i = 0; i < kFiles; ++i) {
    if (i % 3 == 0) want.insert(u"c" + Num(i));
    if (i % 3 == 1) want.insert(u"r" + Num(i));
  }
  // The last round had index rounds − 1, so its files are wanted only if that index was even;
  // rounds = 5 means round 4, which had them.
  for (int i = 0; (rounds - 1) % 2 == 0 && i < 20; ++i) want.insert(u"s" + Num(i));
  EXPECT_EQ(NamesIn(folder), want);
  EXPECT_TRUE(NamesIn(holding).empty());
  // The containers agree with the tree.
  for (const std::u16string& name : want) {
    EXPECT_EQ(StatusOf(Find(d, name)), kNtSuccess);
    // FIND_ENTRY writes 0xFFFFFFFF at byte 24 for a missing name, so this checks the directory
    // entry itself and not only the status.
    EXPECT_NE(At<uint32_t>(Find(d, name).reply, 24), 0xFFFFFFFFu);
  }
}

}  // namespace
}  // namespace vesk::client::testing
