// A rename onto the name of an existing item replaces that item in one
// step: the item is either replaced or left exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/common/sync_flags.h"
#include "client/fs/fsd_name_test_support.h"
#include "client/fs/request_names.h"
#include "client/volume/caller_helper.h"
#include "platform/fsd_records.h"

namespace vesk::client::testing {
namespace {

using core::testing::Value;

class RenameReplaceTest : public FsdNameFixture {
 protected:
  // A file the server knows, with content and a base copy in the second
  // container.
  uint32_t SyncedFile(std::u16string_view name, uint64_t file_id, uint8_t fill) {
    const uint32_t inode = Made(Root(), name);
    core::InodeRecord* r = GetRecord(inode);
    r->file_id = file_id;
    r->sync_flags = 0x200000;
    r->guid[0] = static_cast<uint8_t>(file_id);
    EXPECT_EQ(StatusOf(Write(inode, 0, std::vector<uint8_t>(100, fill))), kNtSuccess);
    const uint32_t base = veskCreateInode(kDrive, 1, 0);
    core::InodeRecord* copy = nullptr;
    EXPECT_EQ(veskLoadInode(kDrive, 1, base, &copy), kVeskOk);
    copy->master_inode = inode;
    std::memcpy(copy->master_guid, r->guid, sizeof copy->master_guid);
    copy->sync_flags = 0;
    EXPECT_EQ(veskUnloadInode(kDrive, 1, base), kVeskOk);
    r->diff_inode = base;
    return inode;
  }
  uint32_t Lookup(uint32_t dir, std::u16string_view name) {
    return At<uint32_t>(Find(dir, name).reply, 24);
  }
  std::vector<uint8_t> ReadBack(uint32_t inode) {
    Reply r = Read(inode, 0, 100);
    r.reply.resize(r.reply_size);
    return r.reply;
  }
  // The name the driver hides a file still open under.
  static std::u16string HiddenName(uint32_t inode) {
    std::u16string name(platform::kPendingDeletePrefix16);
    for (char digit : std::to_string(inode)) name.push_back(static_cast<char16_t>(digit));
    return name;
  }
  core::InodeRecord* DiffRecord(uint32_t inode) {
    core::InodeRecord* r = nullptr;
    EXPECT_EQ(veskLoadInode(kDrive, 1, inode, &r), kVeskOk);
    EXPECT_EQ(veskUnloadInode(kDrive, 1, inode), kVeskOk);
    return r;
  }

  // What a test compares of a file before and after a failed rename.
  struct Seen {
    uint32_t entry;
    Mcb* node;
    std::u16string name;
    std::vector<uint8_t> content;
    uint64_t file_id;
    uint8_t guid[16];
    uint32_t sync_flags;
    int16_t links;
    uint32_t state;
    uint32_t diff_inode;
    uint32_t copy_master;
    uint32_t copy_sync_flags;
    uint64_t copy_file_id;
  };
  Seen See(uint32_t inode, std::u16string_view name) {
    core::InodeRecord* r = GetRecord(inode);
    Seen s{};
    s.entry = Lookup(Root(), name);
    s.node = NodeOf(inode);
    if (s.node != nullptr) s.name = s.node->name;
    s.content = ReadBack(inode);
    s.file_id = r->file_id;
    std::memcpy(s.guid, r->guid, sizeof s.guid);
    s.sync_flags = r->sync_flags;
    s.links = r->link_count;
    s.state = r->state;
    s.diff_inode = r->diff_inode;
    core::InodeRecord* copy = DiffRecord(s.diff_inode);
    s.copy_master = copy->master_inode;
    s.copy_sync_flags = copy->sync_flags;
    s.copy_file_id = copy->file_id;
    return s;
  }
  static void ExpectSame(const Seen& before, const Seen& after) {
    EXPECT_EQ(after.entry, before.entry);
    EXPECT_EQ(after.node, before.node);
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.file_id, before.file_id);
    EXPECT_EQ(std::memcmp(after.guid, before.guid, sizeof after.guid), 0);
    EXPECT_EQ(after.sync_flags, before.sync_flags);
    EXPECT_EQ(after.links, before.links);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.diff_inode, before.diff_inode);
    // The base copy is the file's own again, not a deletion's copy.
    EXPECT_EQ(after.copy_master, before.copy_master);
    EXPECT_EQ(after.copy_sync_flags, before.copy_sync_flags);
    EXPECT_EQ(after.copy_file_id, before.copy_file_id);
  }

  core::testing::TempFolder folder_;
};

// Each way a rename over a file can fail once the file's removal has begun:
// the file keeps its name, inode, content, marks, server identity and base
// copy; the renamed file keeps its own; the queue holds nothing new for
// either, and no deletion stays on record. Once the fault is gone the same
// rename replaces the file.
TEST_F(RenameReplaceTest, AFailedReplacementLeavesBothFilesAsTheyWere) {
  CallerHelper word(folder_.path(), "winword.exe");
  CallerHelper explorer(folder_.path(), "explorer.exe");
  ASSERT_TRUE(word.ok());
  ASSERT_TRUE(explorer.ok());
  const uint32_t elsewhere = Made(Root(), u"elsewhere", true);
  enum class Fault {
    kSourceEntryGone,
    kReplacedEntryGone,
    kItemLeftTheFolder,
    kDeleteNotQueued,
    kDeleteNeitherRecordedNorQueued,
  };
  constexpr uint8_t kDelete = platform::kRenameReplace;
  constexpr uint8_t kHide = platform::kRenameReplaceHidingOpenFile;
  struct Case {
    const char* what;
    Fault fault;
    bool keeps_copy;  // the program's deletes keep a copy for rename detection
    uint8_t replace;  // the replaced file is deleted, or hidden as still open
    uint32_t status;
  } cases[] = {
      {"the item's entry cannot be removed", Fault::kSourceEntryGone, true, kDelete,
       kNtUnsuccessful},
      {"the item's entry cannot be removed, by explorer", Fault::kSourceEntryGone, false, kDelete,
       kNtUnsuccessful},
      {"the replaced entry cannot be removed", Fault::kReplacedEntryGone, true, kDelete,
       kNtCannotDelete},
      {"the item left the folder named", Fault::kItemLeftTheFolder, true, kDelete, kNtUnsuccessful},
      {"the server delete cannot be queued", Fault::kDeleteNotQueued, false, kDelete,
       kNtCannotDelete},
      {"the copy is kept, but neither recorded nor its delete queued",
       Fault::kDeleteNeitherRecordedNorQueued, true, kDelete, kNtCannotDelete},
      {"an open file's: the item's entry cannot be removed", Fault::kSourceEntryGone, true, kHide,
       kNtUnsuccessful},
      {"an open file's: the item left the folder named", Fault::kItemLeftTheFolder, false, kHide,
       kNtUnsuccessful},
  };
  uint64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t pid = c.keeps_copy ? word.pid() : explorer.pid();
    const uint32_t doc = SyncedFile(u"doc.txt", ++id, 1);
    const uint32_t tmp = SyncedFile(u"doc.tmp", ++id, 2);
    const Seen doc_before = See(doc, u"doc.txt");
    const Seen tmp_before = See(tmp, u"doc.tmp");
    const int64_t queued = QueuedCommands();
    log_.calls.clear();

    uint32_t source = Root();
    uint32_t gone = core::kNoInode;
    switch (c.fault) {
      case Fault::kSourceEntryGone:
        gone = tmp;
        break;
      case Fault::kReplacedEntryGone:
        gone = doc;
        break;
      case Fault::kItemLeftTheFolder:
        source = elsewhere;
        break;
      case Fault::kDeleteNeitherRecordedNorQueued:
        log_.delete_record_answer = kVeskError;
        [[fallthrough]];
      case Fault::kDeleteNotQueued:
        log_.delete_queue_answer = kVeskError;
        break;
    }
    // The container loses the entry behind the tree's back.
    uint32_t entry = gone;
    if (gone != core::kNoInode) {
      ASSERT_EQ(veskDeleteDiretoryEntry(kDrive, 0, Root(), &entry), kVeskOk);
    }
    EXPECT_EQ(StatusOf(Rename(tmp, source, Root(), u"doc.txt", c.replace, pid)), c.status);
    log_.delete_queue_answer = kVeskOk;
    log_.delete_record_answer = kVeskOk;
    if (gone != core::kNoInode) {
      ASSERT_EQ(AddMainDirEntry(kDrive, Root(), gone, false, gone == doc ? u"doc.txt" : u"doc.tmp"),
                kVeskOk);
    }

    ExpectSame(doc_before, See(doc, u"doc.txt"));
    EXPECT_EQ(Lookup(Root(), HiddenName(doc)), 0xFFFFFFFFu);
    ExpectSame(tmp_before, See(tmp, u"doc.tmp"));
    EXPECT_EQ(NodeOf(doc)->state_flags.load() & (kMcbDeleting | kMcbRenaming), 0);
    EXPECT_EQ(QueuedCommands(), queued);
    // A copy is kept only once the rename can no longer fail but for the
    // server's delete; nothing is left on record.
    const auto calls = log_.Calls();
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(), "deleted " + std::to_string(doc) + " H:\\doc.txt"),
        c.fault == Fault::kDeleteNeitherRecordedNorQueued ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "find H:\\doc.txt"), 0);

    // Without the fault the rename replaces the file: deleted, or hidden
    // until its last close, with its delete for the server queued.
    ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), u"doc.txt", c.replace, pid)), kNtSuccess);
    EXPECT_EQ(Lookup(Root(), u"doc.txt"), tmp);
    EXPECT_EQ(Lookup(Root(), u"doc.tmp"), 0xFFFFFFFFu);
    if (c.replace == kHide) {
      EXPECT_EQ(Lookup(Root(), HiddenName(doc)), doc);
      // Recorded as deleted at its path, it keeps its server id for the
      // file that may take its identity; never sent again.
      EXPECT_EQ(Value(GetRecord(doc)->file_id), doc_before.file_id);
      EXPECT_EQ(Value(GetRecord(doc)->sync_flags) & kSyncNeverSent, kSyncNeverSent);
      EXPECT_EQ(ReadBack(doc), doc_before.content);
      ASSERT_EQ(StatusOf(Delete(doc, Root())), kNtSuccess);
    } else {
      EXPECT_EQ(NodeOf(doc), nullptr);
    }
    EXPECT_TRUE(FreedByFreeInode(doc));
    ASSERT_EQ(StatusOf(Delete(tmp, Root())), kNtSuccess);
  }
}

// A rename with replace-if-exists that has nothing to replace, or that
// would replace another kind of item or a name differing only in case,
// changes nothing it may not.
TEST_F(RenameReplaceTest, OnlyAnItemOfTheSameKindAndExactNameIsReplaced) {
  const uint32_t f = SyncedFile(u"f", 1, 1);
  const uint32_t g = SyncedFile(u"g", 2, 2);
  const uint32_t d = Made(Root(), u"d", true);
  struct Case {
    uint32_t inode;
    std::u16string name;
    uint32_t status;
  } cases[] = {
      {f, u"G", kNtNameCollision}, {d, u"g", kNtNameCollision}, {f, u"d", kNtNameCollision}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(Rename(c.inode, Root(), Root(), c.name, true)), c.status);
  }
  EXPECT_EQ(Lookup(Root(), u"f"), f);
  EXPECT_EQ(Lookup(Root(), u"g"), g);
  EXPECT_EQ(Lookup(Root(), u"d"), d);
  // A name that is free is taken as by any rename.
  EXPECT_EQ(StatusOf(Rename(f, Root(), Root(), u"h", true)), kNtSuccess);
  EXPECT_EQ(Lookup(Root(), u"h"), f);
  // A folder replaces an empty folder, never one that holds items.
  const uint32_t full = Made(Root(), u"full", true);
  const uint32_t inside = Made(full, u"inside");
  EXPECT_EQ(StatusOf(Rename(d, Root(), Root(), u"full", true)), kNtCannotDelete);
  EXPECT_EQ(Lookup(Root(), u"full"), full);
  EXPECT_EQ(Lookup(full, u"inside"), inside);
  const uint32_t empty = Made(Root(), u"empty", true);
  EXPECT_EQ(StatusOf(Rename(d, Root(), Root(), u"empty", true)), kNtSuccess);
  EXPECT_EQ(Lookup(Root(), u"empty"), d);
  EXPECT_EQ(Lookup(Root(), u"d"), 0xFFFFFFFFu);
  EXPECT_EQ(NodeOf(empty), nullptr);
  EXPECT_TRUE(FreedByFreeInode(empty));
}

}  // namespace
}  // namespace vesk::client::testing
