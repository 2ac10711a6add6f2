#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/common/flag_word.h"
#include "client/common/guid_text.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flags.h"
#include "client/fs/fsd_name_test_support.h"
#include "client/fs/request_names.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/diff/diff_chain.h"
#include "client/volume/caller_helper.h"
#include "client/volume/node_flags.h"
#include "platform/fsd_records.h"
#include "platform/text.h"

namespace vesk::client::testing {
namespace {

using core::testing::Value;

class RenameDeleteTest : public FsdNameFixture {
 protected:
  // A file the server knows (an identity, data complete).
  uint32_t SyncedFile(uint32_t parent, std::u16string_view name, uint64_t file_id) {
    const uint32_t inode = Made(parent, name);
    core::InodeRecord* r = GetRecord(inode);
    r->file_id = file_id;
    r->sync_flags = kSyncDataComplete;
    r->guid[0] = static_cast<uint8_t>(file_id);
    return inode;
  }
  std::vector<uint8_t> ReadBack(uint32_t inode, uint32_t length) {
    Reply r = Read(inode, 0, length);
    r.reply.resize(r.reply_size);
    return r.reply;
  }
  uint32_t Lookup(uint32_t dir, std::u16string_view name) {
    return At<uint32_t>(Find(dir, name).reply, 24);
  }
  core::testing::TempFolder folder_;
};

TEST_F(RenameDeleteTest, RenameInOneDirectoryKeepsTheNodeAndQueuesARename) {
  const uint32_t f = SyncedFile(Root(), u"old.txt", 40);
  Mcb* node = NodeOf(f);
  node->lock_owner = 99;
  const int64_t queued = QueuedCommands();
  Reply r = Rename(f, Root(), Root(), u"new.txt");
  ASSERT_EQ(StatusOf(r), kNtSuccess);
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(NodeOf(f), node);
  EXPECT_EQ(node->name, u"new.txt");
  EXPECT_EQ(node->lock_owner.load(), 99u);
  EXPECT_EQ(node->state_flags.load() & kMcbRenaming, 0);
  EXPECT_EQ(Lookup(Root(), u"new.txt"), f);
  EXPECT_EQ(Lookup(Root(), u"old.txt"), 0xFFFFFFFFu);
  EXPECT_EQ(QueuedCommands(), queued + 1);
  EXPECT_EQ(Value(GetRecord(f)->flag_word) & kFlagClosedAfterChange, 0u);
  EXPECT_EQ(Value(GetRecord(f)->state), core::kInodeInUse);
  // A change of letter case only: the item's own entry is no collision.
  EXPECT_EQ(StatusOf(Rename(f, Root(), Root(), u"NEW.txt")), kNtSuccess);
  EXPECT_EQ(node->name, u"NEW.txt");
}

TEST_F(RenameDeleteTest, ExistingNamesAreReplacedOnlyWhenAsked) {
  const uint32_t f = SyncedFile(Root(), u"f", 1);
  const uint32_t g = SyncedFile(Root(), u"g", 2);
  const uint32_t d = Made(Root(), u"d", true);
  struct Case {
    uint32_t inode;
    std::u16string name;
    bool replace;
  } cases[] = {{f, u"g", false}, {f, u"G", false}, {f, u"G", true}, {d, u"G", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(Rename(c.inode, Root(), Root(), c.name, c.replace)), kNtNameCollision);
  }
  EXPECT_EQ(Lookup(Root(), u"f"), f);
  EXPECT_EQ(Lookup(Root(), u"g"), g);
}

TEST_F(RenameDeleteTest, MoveBetweenNeverSyncedDirectoriesRelinksTheSameNode) {
  const uint32_t a = Made(Root(), u"a", true);
  const uint32_t b = Made(Root(), u"b", true);
  const uint32_t f = Made(a, u"f");
  Mcb* node = NodeOf(f);
  node->lock_owner = 7;
  node->lock_count = 2;
  const uint32_t renames = node->rename_counter.load();
  ASSERT_EQ(StatusOf(Rename(f, a, b, u"f")), kNtSuccess);
  EXPECT_EQ(NodeOf(f), node);
  EXPECT_EQ(node->parent, NodeOf(b));
  EXPECT_EQ(node->lock_owner.load(), 7u);
  EXPECT_EQ(node->lock_count.load(), 2);
  // Both directories have file id 0: the move is told by inode numbers.
  EXPECT_GT(node->rename_counter.load(), renames + 1);
  EXPECT_EQ(Lookup(b, u"f"), f);
  EXPECT_EQ(Lookup(a, u"f"), 0xFFFFFFFFu);
  EXPECT_EQ(Value(GetRecord(f)->parent_inode), b);
}

TEST_F(RenameDeleteTest, ADirectoryMovesWithItsSubtree) {
  const uint32_t d = Made(Root(), u"d", true);
  const uint32_t x = Made(d, u"x");
  const uint32_t e = Made(Root(), u"e", true);
  ASSERT_EQ(StatusOf(Rename(d, Root(), e, u"d2")), kNtSuccess);
  uint32_t found = 0;
  Mcb* node = nullptr;
  ASSERT_TRUE(FindInodeByPath(kDrive, 0, u"\\e\\d2\\x", &found, &node));
  EXPECT_EQ(found, x);
  EXPECT_EQ(Lookup(d, u".."), e);
  // Never into itself or below itself.
  EXPECT_EQ(StatusOf(Rename(e, Root(), d, u"e")), kNtUnsuccessful);
  EXPECT_EQ(StatusOf(Rename(e, Root(), e, u"e2")), kNtUnsuccessful);
  EXPECT_EQ(Lookup(Root(), u"e"), e);
}

TEST_F(RenameDeleteTest, ASilentDestinationQueuesNothing) {
  const uint32_t dest = Made(Root(), u"quiet", true);
  GetRecord(dest)->server_flags |= kServerHoldingFolder;
  const uint32_t f = SyncedFile(Root(), u"f", 5);
  const int64_t queued = QueuedCommands();
  ASSERT_EQ(StatusOf(Rename(f, Root(), dest, u"f")), kNtSuccess);
  EXPECT_EQ(QueuedCommands(), queued);
  EXPECT_EQ(Value(GetRecord(f)->state), core::kInodeInUse);
}

TEST_F(RenameDeleteTest, SaveByRenameKeepsTheDocumentsIdentity) {
  // The kept copy of the deleted document, as the delete leaves it in the
  // second container.
  const uint32_t kept = veskCreateInode(kDrive, 1, 0);
  core::InodeRecord* d = nullptr;
  ASSERT_EQ(veskLoadInode(kDrive, 1, kept, &d), kVeskOk);
  d->file_id = 77;
  d->guid[0] = 0x77;
  d->guid[5] = 0x55;
  d->version = 5;
  d->server_flags = kServerReportGrowth;
  d->sync_flags = kSyncMarkedForDeletion | kSyncTemporaryFile;
  d->diff_inode = core::kNoInode;
  d->diff_type = 1;

  const uint32_t tmp = Made(Root(), u"~wrl0001.tmp");
  GetRecord(tmp)->sync_flags |= kSyncTemporaryFile;
  log_.deleted_file = d;
  const int64_t queued = QueuedCommands();
  ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), u"doc.docx")), kNtSuccess);
  core::InodeRecord* a = GetRecord(tmp);
  EXPECT_EQ(Value(a->file_id), 77u);
  EXPECT_EQ(a->guid[5], 0x55);
  EXPECT_EQ(Value(a->version), 6u);
  EXPECT_EQ(Value(a->server_flags), kServerReportGrowth);
  EXPECT_EQ(Value(a->sync_flags) & kSyncTemporaryFile, 0u);
  EXPECT_EQ(Value(a->diff_inode), kept);
  EXPECT_EQ(QueuedCommands(), queued);  // neither a create nor a rename
  // The kept copy is retired.
  EXPECT_EQ(Value(d->file_id), 0u);
  EXPECT_EQ(d->guid[0], 0);
  const auto calls = log_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "find H:\\doc.docx"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "build " + std::to_string(tmp) + " 0"),
            calls.end());
  EXPECT_EQ(veskUnloadInode(kDrive, 1, kept), kVeskOk);
}

// The copy a delete keeps of a file the server knows, in the second
// container, as the delete leaves it for rename detection.
core::InodeRecord* KeptCopy(uint64_t file_id, uint32_t version) {
  const uint32_t kept = veskCreateInode(kDrive, 1, 0);
  core::InodeRecord* d = nullptr;
  EXPECT_EQ(veskLoadInode(kDrive, 1, kept, &d), kVeskOk);
  if (d == nullptr) return nullptr;
  d->file_id = file_id;
  d->guid[0] = 0x77;
  d->guid[5] = 0x55;
  d->version = version;
  d->sync_flags = kSyncMarkedForDeletion | kSyncNeverSent;  // announced, and a deleted file's copy
  d->diff_inode = core::kNoInode;
  d->diff_type = 1;
  return d;
}

// Programs save by replacing the document with a file of any name (sed's,
// rsync's, git's temporary names): the replacing file takes the replaced
// file's identity, so the server sees the next version of the same item
// and neither a delete nor a create. A file the server never knew leaves
// no identity to take.
TEST_F(RenameDeleteTest, AFileRenamedOverAFileTakesItsIdentityWhateverItsName) {
  for (const uint64_t known : {77u, 0u}) {
    SCOPED_TRACE(known);
    core::InodeRecord* d = KeptCopy(known, 5);
    ASSERT_NE(d, nullptr);
    const uint32_t kept = d->inode_number;
    const uint32_t tmp = Made(Root(), known != 0 ? u".doc.txt.Xa81q" : u"sedK2Jd0");
    log_.deleted_file = d;
    const int64_t queued = QueuedCommands();
    const std::u16string name = known != 0 ? u"doc.txt" : u"other.txt";
    ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), name)), kNtSuccess);
    log_.deleted_file = nullptr;
    core::InodeRecord* a = GetRecord(tmp);
    const auto calls = log_.Calls();
    const std::string path = known != 0 ? "find H:\\doc.txt" : "find H:\\other.txt";
    EXPECT_NE(std::find(calls.begin(), calls.end(), path), calls.end());
    if (known == 0) {
      EXPECT_EQ(Value(a->file_id), 0u);
      EXPECT_NE(a->guid[5], 0x55);
      EXPECT_EQ(Value(d->file_id), 0u);
      EXPECT_EQ(d->guid[0], 0x77);  // not retired
    } else {
      EXPECT_EQ(Value(a->file_id), 77u);
      EXPECT_EQ(a->guid[5], 0x55);
      EXPECT_EQ(Value(a->version), 6u);
      // Neither the marks of a file the server does not know nor the kept
      // copy's mark, which would hide the file from listings.
      EXPECT_EQ(
          Value(a->sync_flags) & (kSyncMarkedForDeletion | kSyncTemporaryFile | kSyncCreateQueued),
          0u);
      EXPECT_EQ(Value(a->diff_inode), kept);
      EXPECT_EQ(QueuedCommands(), queued);  // neither a create nor a rename
      EXPECT_EQ(Value(d->file_id), 0u);
      EXPECT_EQ(d->guid[0], 0);
      // The copy is the file's base now, not a deleted file's copy.
      EXPECT_EQ(Value(d->sync_flags) & kSyncMarkedForDeletion, 0u);
      EXPECT_EQ(Value(d->master_inode), tmp);
      EXPECT_NE(std::find(calls.begin(), calls.end(), "build " + std::to_string(tmp) + " 0"),
                calls.end());
    }
    EXPECT_EQ(veskUnloadInode(kDrive, 1, kept), kVeskOk);
  }
}

// The replaced file's kept copy becomes the new file's base. A local base
// copy is never uploaded, and every copy the storage core fills is marked as
// holding data: in the version chain it would read as a version still to
// upload for as long as the file lives, so a delete of the file on another
// device would bring it back here as a new file. A diff of the file still to
// upload counts until its upload is done.
TEST_F(RenameDeleteTest, AKeptBaseCopyIsNeverAVersionStillToSend) {
  struct Case {
    const char* copy;
    uint32_t kind;
    uint32_t flag_word;
  };
  const Case cases[] = {
      {"a full copy the server holds", kDiffFull, 0},
      {"a local base copy, as the core leaves it", kDiffLocalBase, kFlagDataToSend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    core::InodeRecord* d = KeptCopy(77, 5);
    ASSERT_NE(d, nullptr);
    d->diff_type = c.kind;
    d->flag_word = c.flag_word;
    const uint32_t kept = d->inode_number;
    const uint32_t tmp = Made(Root(), u"index.lock");
    log_.deleted_file = d;
    ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), u"index")), kNtSuccess);
    log_.deleted_file = nullptr;
    core::InodeRecord* a = GetRecord(tmp);
    ASSERT_EQ(Value(a->file_id), 77u);
    EXPECT_EQ(Value(a->diff_inode), kept);
    EXPECT_FALSE(HasUnsentContent(kDrive, *a));

    // The new version's delta, queued by the build after the rename.
    const uint32_t delta = veskCreateInode(kDrive, 1, 0);
    core::InodeRecord* v = nullptr;
    ASSERT_EQ(veskLoadInode(kDrive, 1, delta, &v), kVeskOk);
    v->diff_type = kDiffDelta;
    v->version = 6;
    v->base_version = 5;
    v->master_inode = tmp;
    std::memcpy(v->master_guid, a->guid, sizeof v->master_guid);
    v->flag_word = kFlagDataToSend;
    LinkDiffIntoChain(kDrive, a, v);
    EXPECT_TRUE(HasUnsentContent(kDrive, *a));
    v->flag_word = 0;  // uploaded
    EXPECT_FALSE(HasUnsentContent(kDrive, *a));

    EXPECT_EQ(veskUnloadInode(kDrive, 1, delta), kVeskOk);
    EXPECT_EQ(veskUnloadInode(kDrive, 1, kept), kVeskOk);
    ASSERT_EQ(StatusOf(Delete(tmp, Root())), kNtSuccess);
  }
}

// A file renamed and replaced by a save before its rename left the drive
// (renames of files wait a few seconds): the rename names the replaced
// inode, which keeps the identity no more, so sent as it is it would be
// dropped and the server would keep the old name. The file that takes the
// identity sends the one rename, to the name it has now.
TEST_F(RenameDeleteTest, AReplacedFilesWaitingRenameGoesWithTheFileThatTookItsIdentity) {
  CallerHelper editor(folder_.path(), "winword.exe");
  ASSERT_TRUE(editor.ok());
  const uint32_t doc = SyncedFile(Root(), u"before.txt", 0x78);
  ASSERT_EQ(StatusOf(Write(doc, 0, std::vector<uint8_t>(100, 2))), kNtSuccess);
  // The diff inode the build would leave, which the delete keeps.
  GetRecord(doc)->diff_inode = veskCreateInode(kDrive, 1, 0);
  ASSERT_EQ(StatusOf(Rename(doc, Root(), Root(), u"after.txt")), kNtSuccess);
  const std::string uuid = UuidToStr32(GuidOf(GetRecord(doc)->guid));
  core::InodeRecord* d = KeptCopy(0x78, 5);
  ASSERT_NE(d, nullptr);
  const uint32_t kept = d->inode_number;
  std::memcpy(d->guid, GetRecord(doc)->guid, sizeof d->guid);
  ASSERT_EQ(StatusOf(Delete(doc, Root(), editor.pid())), kNtSuccess);
  const uint32_t tmp = Made(Root(), u".after.txt.Xq7Lm2");
  log_.deleted_file = d;
  ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), u"after.txt")), kNtSuccess);
  log_.deleted_file = nullptr;
  EXPECT_EQ(Value(GetRecord(tmp)->file_id), 0x78u);

  constexpr int32_t kRenameCode = 14;
  std::vector<int32_t> renamed;  // the inodes the file's renames name
  CmdQueueStore& store = context_->cmd_queue->store;
  for (QueuedCommand row; store.FetchOldestCommand(&row) == kVeskOk && row.id != 0;) {
    if (row.file_uuid == uuid && row.cmd_type == kRenameCode) renamed.push_back(row.inode_no);
    ASSERT_EQ(store.DeleteQueuedCommand(row.id), kVeskOk);
  }
  EXPECT_EQ(renamed, std::vector<int32_t>{static_cast<int32_t>(tmp)});
  EXPECT_EQ(veskUnloadInode(kDrive, 1, kept), kVeskOk);
}

// A file the server already knows, renamed over a deleted file, takes that
// file's identity: the server item its own create made is deleted by its
// id, as nothing on the drive stands for it any more.
TEST_F(RenameDeleteTest, AKnownFileThatTakesAnIdentityDeletesItsOwnServerItem) {
  core::InodeRecord* d = KeptCopy(77, 5);
  ASSERT_NE(d, nullptr);
  const uint32_t kept = d->inode_number;
  const uint32_t own = SyncedFile(Root(), u"draft.txt", 41);
  const std::string own_uuid = UuidToStr32(GuidOf(GetRecord(own)->guid));
  log_.deleted_file = d;
  ASSERT_EQ(StatusOf(Rename(own, Root(), Root(), u"doc.txt")), kNtSuccess);
  log_.deleted_file = nullptr;
  EXPECT_EQ(Value(GetRecord(own)->file_id), 77u);

  constexpr int32_t kDeleteCode = 13;
  std::vector<std::string> deleted;  // the items the queued deletes name
  CmdQueueStore& store = context_->cmd_queue->store;
  for (QueuedCommand row; store.FetchOldestCommand(&row) == kVeskOk && row.id != 0;) {
    if (row.cmd_type == kDeleteCode) deleted.push_back(row.file_uuid);
    ASSERT_EQ(store.DeleteQueuedCommand(row.id), kVeskOk);
  }
  EXPECT_EQ(deleted, std::vector<std::string>{own_uuid});
  EXPECT_EQ(veskUnloadInode(kDrive, 1, kept), kVeskOk);
}

// The document renamed away (to a backup) and a file put under its name,
// by a rename or a create: the new file takes the document's identity back,
// the server's item keeps (or gets back) the document's name, and the
// backup, still on the drive, goes to the server as a new file.
TEST_F(RenameDeleteTest, AFileTakingTheNameOfAFileRenamedAwayTakesItsIdentity) {
  for (const bool by_create : {false, true}) {
    SCOPED_TRACE(by_create ? "by create" : "by rename");
    const std::u16string name = by_create ? u"vim.txt" : u"office.docx";
    const uint32_t doc = SyncedFile(Root(), name, by_create ? 41 : 42);
    GetRecord(doc)->version = 3;
    ASSERT_EQ(StatusOf(Rename(doc, Root(), Root(), name + u"~")), kNtSuccess);
    const auto calls = log_.Calls();
    const std::string recorded = "renamed " + std::to_string(doc) + " H:\\" +
                                 platform::Utf16ToUtf8(name) + " " + platform::Utf16ToUtf8(name) +
                                 "~";
    EXPECT_NE(std::find(calls.begin(), calls.end(), recorded), calls.end());
    uint32_t fresh = 0;
    if (by_create) {
      log_.deleted_file = GetRecord(doc);
      fresh = Made(Root(), name);
    } else {
      fresh = Made(Root(), name + u".tmp");
      log_.deleted_file = GetRecord(doc);
      ASSERT_EQ(StatusOf(Rename(fresh, Root(), Root(), name)), kNtSuccess);
    }
    log_.deleted_file = nullptr;
    ASSERT_NE(fresh, 0u);
    core::InodeRecord* a = GetRecord(fresh);
    EXPECT_EQ(Value(a->file_id), by_create ? 41u : 42u);
    EXPECT_EQ(a->guid[0], by_create ? 41 : 42);
    // A create's close counts the version up, and sends the content even
    // when nothing was written.
    EXPECT_EQ(Value(a->version), by_create ? 3u : 4u);
    if (by_create) EXPECT_NE(Value(a->flag_word) & kFlagDataToSend, 0u);
    EXPECT_EQ(Value(a->sync_flags) & (kSyncNeverSent | kSyncCreateQueued), 0u);
    core::InodeRecord* backup = GetRecord(doc);
    EXPECT_EQ(Value(backup->file_id), 0u);
    EXPECT_NE(std::memcmp(backup->guid, a->guid, sizeof a->guid), 0);
    EXPECT_EQ(Value(backup->sync_flags) & (kSyncNeverSent | kSyncCreateQueued),
              kSyncNotOnServer | kSyncCreateQueued);  // its create is queued
  }
}

TEST_F(RenameDeleteTest, ATemporaryFileWithoutADeletedTwinBecomesANewFile) {
  const uint32_t tmp = Made(Root(), u"~tmp");
  GetRecord(tmp)->sync_flags |= kSyncTemporaryFile;
  const int64_t queued = QueuedCommands();
  ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), u"real.txt")), kNtSuccess);
  EXPECT_EQ(QueuedCommands(), queued + 1);  // the create
  EXPECT_EQ(Value(GetRecord(tmp)->sync_flags) & (kSyncLocalOnly | kSyncTemporary), 0u);
}

TEST_F(RenameDeleteTest, DeleteOfALocalOnlyFileQueuesNothingAndRemovesEverything) {
  const uint32_t f = Made(Root(), u"local");
  ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(300000, 1))), kNtSuccess);
  const uint32_t free_before = GetFreeFileBlocks(kDrive);
  const int64_t queued = QueuedCommands();
  Reply r = Delete(f, Root());
  ASSERT_EQ(StatusOf(r), kNtSuccess);
  EXPECT_EQ(r.reply_size, 32u);
  EXPECT_EQ(QueuedCommands(), queued);
  EXPECT_TRUE(FreedByFreeInode(f));
  EXPECT_EQ(NodeOf(f), nullptr);
  EXPECT_EQ(Lookup(Root(), u"local"), 0xFFFFFFFFu);
  EXPECT_EQ(GetFreeFileBlocks(kDrive), free_before + 2);
  EXPECT_EQ(At<uint32_t>(r.reply, 24), free_before + 2);
}

TEST_F(RenameDeleteTest, DeleteByExplorerQueuesTheServersDelete) {
  CallerHelper explorer(folder_.path(), "explorer.exe");
  ASSERT_TRUE(explorer.ok());
  const uint32_t f = SyncedFile(Root(), u"synced", 9);
  ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(100, 2))), kNtSuccess);
  const int64_t queued = QueuedCommands();
  ASSERT_EQ(StatusOf(Delete(f, Root(), explorer.pid())), kNtSuccess);
  EXPECT_EQ(QueuedCommands(), queued + 1);
  EXPECT_TRUE(FreedByFreeInode(f));
  for (const std::string& call : log_.Calls())
    EXPECT_EQ(call.rfind("deleted", 0), std::string::npos);
}

// The server hears of a delete only once the drive has made it: when the
// entry cannot be removed, the file stays, unchanged, and keeps syncing. A
// copy kept for rename detection on the way is the file's own base copy
// again, and its deletion is no longer on record.
TEST_F(RenameDeleteTest, ADeleteWhoseEntryStaysQueuesNothing) {
  CallerHelper explorer(folder_.path(), "explorer.exe");
  CallerHelper word(folder_.path(), "winword.exe");
  ASSERT_TRUE(explorer.ok());
  ASSERT_TRUE(word.ok());
  uint64_t id = 8;
  for (const CallerHelper* caller : {&explorer, &word}) {
    SCOPED_TRACE(caller == &word ? "a copy is kept" : "no copy is kept");
    const uint32_t f = SyncedFile(Root(), u"stays", ++id);
    ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(100, 2))), kNtSuccess);
    core::InodeRecord* r = GetRecord(f);
    const uint32_t base = veskCreateInode(kDrive, 1, 0);
    core::InodeRecord* copy = nullptr;
    ASSERT_EQ(veskLoadInode(kDrive, 1, base, &copy), kVeskOk);
    copy->master_inode = f;
    std::memcpy(copy->master_guid, r->guid, sizeof copy->master_guid);
    r->diff_inode = base;
    const uint32_t sync = r->sync_flags;
    const uint32_t copy_sync = copy->sync_flags;
    const int16_t links = r->link_count;
    const int64_t queued = QueuedCommands();
    log_.calls.clear();
    // The container loses the entry behind the tree's back: its removal fails.
    uint32_t inode = f;
    ASSERT_EQ(veskDeleteDiretoryEntry(kDrive, 0, Root(), &inode), kVeskOk);
    EXPECT_EQ(StatusOf(Delete(f, Root(), caller->pid())), kNtCannotDelete);
    EXPECT_EQ(QueuedCommands(), queued);
    EXPECT_EQ(Value(r->sync_flags), sync);
    EXPECT_EQ(Value(r->link_count), links);
    EXPECT_TRUE(Exists(f));
    EXPECT_EQ(Value(copy->master_inode), f);
    EXPECT_EQ(Value(copy->sync_flags), copy_sync);
    const auto calls = log_.Calls();
    const bool recorded = std::find(calls.begin(), calls.end(),
                                    "deleted " + std::to_string(f) + " H:\\stays") != calls.end();
    EXPECT_EQ(recorded, caller == &word);
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "find H:\\stays") != calls.end(), recorded);
    EXPECT_EQ(veskUnloadInode(kDrive, 1, base), kVeskOk);
    ASSERT_EQ(AddMainDirEntry(kDrive, Root(), f, false, u"stays"), kVeskOk);
    ASSERT_EQ(StatusOf(Delete(f, Root())), kNtSuccess);
  }
}

TEST_F(RenameDeleteTest, DeleteByAnotherProgramKeepsACopyForRenameDetection) {
  CallerHelper word(folder_.path(), "winword.exe");
  ASSERT_TRUE(word.ok());
  const uint32_t f = SyncedFile(Root(), u"doc.docx", 9);
  ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(100, 2))), kNtSuccess);
  // The diff inode the build would leave.
  const uint32_t diff = veskCreateInode(kDrive, 1, 0);
  GetRecord(f)->diff_inode = diff;
  const int64_t queued = QueuedCommands();
  ASSERT_EQ(StatusOf(Delete(f, Root(), word.pid())), kNtSuccess);
  EXPECT_EQ(QueuedCommands(), queued);  // rename detection decides later
  const auto calls = log_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "deleted " + std::to_string(f) + " H:\\doc.docx"),
            calls.end());
  core::InodeRecord* copy = nullptr;
  ASSERT_EQ(veskLoadInode(kDrive, 1, diff, &copy), kVeskOk);
  EXPECT_EQ(Value(copy->file_id), 9u);
  EXPECT_EQ(veskUnloadInode(kDrive, 1, diff), kVeskOk);
}

// A file replaced before its last version left the drive (a new file's
// first content, or a close whose diff was still queued): the delete takes
// that diff away unsent, so the copy it keeps holds a version the server
// never gets. The copy says so, and a file that takes the identity back
// sends its content whole: a delta against the copy would name a version
// no other device can build, and the file would stay unreadable there.
TEST_F(RenameDeleteTest, AFileReplacedBeforeItsVersionLeftTheDriveIsSentWhole) {
  CallerHelper sed(folder_.path(), "sed");
  ASSERT_TRUE(sed.ok());
  struct Case {
    const char* chain;
    uint32_t chain_version;  // 0: an empty chain
    uint64_t server_id;
    bool sent_whole;
  };
  const Case cases[] = {
      {"empty", 0, 0, true},
      {"the version's diff still queued", 4, 0, true},
      {"only an older version sent", 3, 1033, true},
      {"the version sent", 4, 1044, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    const uint32_t f = SyncedFile(Root(), u"doc.txt", 9);
    core::InodeRecord* file = GetRecord(f);
    file->version = 4;
    ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(100, 2))), kNtSuccess);
    if (c.chain_version != 0) {
      const uint32_t sent = veskCreateInode(kDrive, 1, 0);
      core::InodeRecord* diff = nullptr;
      ASSERT_EQ(veskLoadInode(kDrive, 1, sent, &diff), kVeskOk);
      diff->master_inode = f;
      std::memcpy(diff->master_guid, file->guid, sizeof diff->master_guid);
      diff->version = c.chain_version;
      diff->file_id = c.server_id;
      diff->sync_flags = c.server_id != 0
                             ? kSyncDataComplete
                             : kSyncDataComplete | kSyncNotOnServer | kSyncCreateQueued;
      diff->next_diff = core::kNoInode;
      file->version_chain = sent;
      EXPECT_EQ(veskUnloadInode(kDrive, 1, sent), kVeskOk);
    }
    // The copy the build leaves as the file's diff link.
    const uint32_t kept = veskCreateInode(kDrive, 1, 0);
    file->diff_inode = kept;
    ASSERT_EQ(StatusOf(Delete(f, Root(), sed.pid())), kNtSuccess);
    core::InodeRecord* d = nullptr;
    ASSERT_EQ(veskLoadInode(kDrive, 1, kept, &d), kVeskOk);
    EXPECT_EQ(Value(d->file_id), 9u);
    EXPECT_EQ(Value(d->sync_flags) & kSyncDiffWanted, c.sent_whole ? kSyncDiffWanted : 0u);
    d->version = 4;
    d->diff_type = 1;

    const uint32_t tmp = Made(Root(), u"sedK2Jd0");
    log_.deleted_file = d;
    ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), u"doc.txt")), kNtSuccess);
    log_.deleted_file = nullptr;
    core::InodeRecord* a = GetRecord(tmp);
    EXPECT_EQ(Value(a->file_id), 9u);
    EXPECT_EQ(Value(a->version), 5u);
    if (c.sent_whole) {
      EXPECT_EQ(Value(a->diff_inode), core::kNoInode);
      EXPECT_EQ(Value(a->base_version), 5u);
      // Still a deleted file's copy, for the rescan to drop.
      EXPECT_NE(Value(d->sync_flags) & kSyncMarkedForDeletion, 0u);
    } else {
      EXPECT_EQ(Value(a->diff_inode), kept);
      EXPECT_EQ(Value(a->base_version), 4u);
    }
    const auto calls = log_.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "build " + std::to_string(tmp) + " 0"),
              calls.end());
    EXPECT_EQ(veskUnloadInode(kDrive, 1, kept), kVeskOk);
    ASSERT_EQ(StatusOf(Delete(tmp, Root())), kNtSuccess);
  }
}

// The record decides later whether the server hears the delete: it must
// see the file as the server knows it, and without a record the delete is
// queued at once.
TEST_F(RenameDeleteTest, TheDeletionRecordSeesAFileOnTheServerOrTheDeleteIsQueuedNow) {
  CallerHelper word(folder_.path(), "winword.exe");
  ASSERT_TRUE(word.ok());
  for (const ResultCode answer : {kVeskOk, kVeskError}) {
    SCOPED_TRACE(answer);
    log_.delete_record_answer = answer;
    log_.delete_record_sync_flags = 0xFFFFFFFF;
    const uint32_t f = SyncedFile(Root(), u"doc.docx", 9);
    ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(100, 2))), kNtSuccess);
    GetRecord(f)->diff_inode = veskCreateInode(kDrive, 1, 0);
    const int64_t queued = QueuedCommands();
    ASSERT_EQ(StatusOf(Delete(f, Root(), word.pid())), kNtSuccess);
    EXPECT_EQ(log_.delete_record_sync_flags & kSyncNeverSent, 0u);
    EXPECT_EQ(QueuedCommands(), queued + (answer == kVeskOk ? 0 : 1));
    EXPECT_TRUE(FreedByFreeInode(f));
  }
}

// The driver hides a file deleted while still open under a name of its own
// until the last close. The server never hears that name: for it, the hide
// is the file's delete, whichever program deleted it. A file the server
// knows is recorded as deleted, keeping its server id, so that a save
// renaming a new file onto its path takes its identity; only when no record
// can be made is the server's delete queued at once. The data stays for the
// open handles, and the final delete at the last close sends nothing.
TEST_F(RenameDeleteTest, HidingAFileDeletedWhileOpenIsItsDeleteForTheServer) {
  CallerHelper explorer(folder_.path(), "explorer.exe");
  CallerHelper word(folder_.path(), "winword.exe");
  ASSERT_TRUE(explorer.ok() && word.ok());
  struct Case {
    const char* name;
    uint32_t process;
    bool on_server;
    ResultCode record_answer;
    int64_t queued_at_hide;  // the server's delete, or nothing
  };
  const Case cases[] = {
      {"a program whose deletes keep a copy", word.pid(), true, kVeskOk, 0},
      {"the file manager", explorer.pid(), true, kVeskOk, 0},
      {"no deletion record", word.pid(), true, kVeskError, 1},
      {"a file the server never had", word.pid(), false, kVeskOk, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::u16string name = u"doc" + std::u16string(1, static_cast<char16_t>(u'0' + round));
    const uint64_t file_id = 20 + round;
    const uint32_t f = c.on_server ? SyncedFile(Root(), name, file_id) : Made(Root(), name);
    const std::vector<uint8_t> data(100, static_cast<uint8_t>(round));
    ASSERT_EQ(StatusOf(Write(f, 0, data)), kNtSuccess);
    const int64_t queued = QueuedCommands();
    const size_t calls_before = log_.Calls().size();
    const std::u16string hidden =
        std::u16string(platform::kPendingDeletePrefix16) + std::u16string(1, u'0' + round);
    log_.delete_record_answer = c.record_answer;
    ASSERT_EQ(StatusOf(Rename(f, Root(), Root(), hidden, false, c.process)), kNtSuccess);
    log_.delete_record_answer = kVeskOk;
    // The delete (or its record) instead of a rename; the name is the
    // hidden one.
    EXPECT_EQ(QueuedCommands(), queued + c.queued_at_hide);
    EXPECT_EQ(Lookup(Root(), hidden), f);
    // Gone from the server's view: never sent; the server id stays only
    // with the record.
    EXPECT_EQ(Value(GetRecord(f)->sync_flags) & kSyncNeverSent, kSyncNeverSent);
    const bool recorded = c.on_server && c.record_answer == kVeskOk;
    EXPECT_EQ(Value(GetRecord(f)->file_id), recorded ? file_id : 0u);
    // Nothing took the data from the handles that still read it.
    const auto calls = log_.Calls();
    std::vector<std::string> expected;
    if (c.on_server)
      expected.push_back("deleted " + std::to_string(f) + " H:\\doc" + std::to_string(round));
    EXPECT_EQ(std::vector<std::string>(calls.begin() + calls_before, calls.end()), expected);
    EXPECT_EQ(ReadBack(f, static_cast<uint32_t>(data.size())), data);
    // The last close: the local delete, nothing more for the server.
    ASSERT_EQ(StatusOf(Delete(f, Root())), kNtSuccess);
    EXPECT_EQ(QueuedCommands(), queued + c.queued_at_hide);
    EXPECT_TRUE(FreedByFreeInode(f));
  }
}

// A save that renames a new file over a document another program still
// reads: the driver hides the document, and the new file, renamed onto its
// path, takes its identity. The hidden file is then nobody's on the server:
// it is never sent, as a new file or otherwise, and its last close sends
// nothing.
TEST_F(RenameDeleteTest, AFileRenamedOntoAHiddenFilesPathTakesItsIdentity) {
  const uint32_t doc = SyncedFile(Root(), u"doc.txt", 61);
  const std::vector<uint8_t> old_data(100, 1);
  ASSERT_EQ(StatusOf(Write(doc, 0, old_data)), kNtSuccess);
  const uint32_t tmp = Made(Root(), u".doc.txt.Xa81q");
  ASSERT_EQ(StatusOf(Write(tmp, 0, std::vector<uint8_t>(50, 2))), kNtSuccess);
  const std::u16string hidden = std::u16string(platform::kPendingDeletePrefix16) + u"1";
  ASSERT_EQ(StatusOf(Rename(doc, Root(), Root(), hidden)), kNtSuccess);
  const int64_t queued = QueuedCommands();

  log_.deleted_file = GetRecord(doc);
  ASSERT_EQ(StatusOf(Rename(tmp, Root(), Root(), u"doc.txt")), kNtSuccess);
  log_.deleted_file = nullptr;
  core::InodeRecord* a = GetRecord(tmp);
  core::InodeRecord* d = GetRecord(doc);
  EXPECT_EQ(Value(a->file_id), 61u);
  EXPECT_EQ(a->guid[0], 61);
  EXPECT_EQ(Value(a->sync_flags) & kSyncNeverSent, 0u);
  EXPECT_EQ(Value(d->file_id), 0u);
  EXPECT_NE(d->guid[0], 61);
  EXPECT_EQ(Value(d->sync_flags) & kSyncNeverSent, kSyncNeverSent);
  // Neither a create for the hidden file nor a rename: the server holds the
  // item under this name already.
  EXPECT_EQ(QueuedCommands(), queued);
  EXPECT_EQ(ReadBack(doc, static_cast<uint32_t>(old_data.size())), old_data);
  ASSERT_EQ(StatusOf(Delete(doc, Root())), kNtSuccess);
  EXPECT_EQ(QueuedCommands(), queued);
}

// A file deleted while open whose last handle closes before the file that
// replaces it is made (the release of an edit's close still on its way when
// the save deletes the document): its delete keeps a copy under its
// identity, as the delete of a closed file does, so that the new file still
// finds the identity its deletion record promises.
TEST_F(RenameDeleteTest, AHiddenFileClosedBeforeItsReplacementKeepsACopyOfItsIdentity) {
  const uint32_t doc = SyncedFile(Root(), u"doc.txt", 71);
  ASSERT_EQ(StatusOf(Write(doc, 0, std::vector<uint8_t>(100, 3))), kNtSuccess);
  const std::u16string hidden = std::u16string(platform::kPendingDeletePrefix16) + u"1";
  ASSERT_EQ(StatusOf(Rename(doc, Root(), Root(), hidden)), kNtSuccess);
  // The diff inode the build would leave.
  const uint32_t diff = veskCreateInode(kDrive, 1, 0);
  GetRecord(doc)->diff_inode = diff;
  const int64_t queued = QueuedCommands();
  const size_t calls_before = log_.Calls().size();

  ASSERT_EQ(StatusOf(Delete(doc, Root())), kNtSuccess);
  // The record made at the hiding decides the server's delete: nothing is
  // queued and the deletion is not recorded twice.
  EXPECT_EQ(QueuedCommands(), queued);
  const auto calls = log_.Calls();
  for (size_t i = calls_before; i < calls.size(); ++i) EXPECT_NE(calls[i].rfind("deleted ", 0), 0u);
  core::InodeRecord* copy = nullptr;
  ASSERT_EQ(veskLoadInode(kDrive, 1, diff, &copy), kVeskOk);
  EXPECT_EQ(Value(copy->file_id), 71u);
  EXPECT_EQ(copy->guid[0], 71);
  constexpr uint32_t kKeptCopy = kSyncNeverSent | kSyncMarkedForDeletion;
  EXPECT_EQ(Value(copy->sync_flags) & kKeptCopy, kKeptCopy);
  EXPECT_EQ(veskUnloadInode(kDrive, 1, diff), kVeskOk);
}

TEST_F(RenameDeleteTest, RefusalsChangeNothing) {
  CallerHelper word(folder_.path(), "winword.exe");
  ASSERT_TRUE(word.ok());
  struct Case {
    const char* what;
    std::function<void(core::InodeRecord*, Mcb*)> set;
    uint32_t status;
  } cases[] = {
      {"attribute access only",
       [](core::InodeRecord*, Mcb* n) { n->state_flags |= kMcbAttributeAccessOnly; },
       kNtUnsuccessful},
      {"server no-delete",
       [](core::InodeRecord* r, Mcb*) { r->server_flags |= kServerSpecialFolder; },
       kNtCannotDelete},
      {"server read-only", [](core::InodeRecord* r, Mcb*) { r->server_flags |= kServerReadOnly; },
       kNtCannotDelete},
      {"second link", [](core::InodeRecord* r, Mcb*) { r->link_count = 2; }, kNtCannotDelete},
      {"being replaced", [](core::InodeRecord* r, Mcb*) { r->sync_flags |= kSyncReplacing; },
       kNtCannotDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.calls.clear();
    const uint32_t f = SyncedFile(Root(), u"keep", 12);
    ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(10, 3))), kNtSuccess);
    const uint32_t diff = veskCreateInode(kDrive, 1, 0);
    core::InodeRecord* r = GetRecord(f);
    r->diff_inode = diff;
    c.set(r, NodeOf(f));
    const uint32_t sync = r->sync_flags;
    const int16_t links = r->link_count;
    const int64_t queued = QueuedCommands();
    EXPECT_EQ(StatusOf(Delete(f, Root(), word.pid())), c.status);
    EXPECT_EQ(Lookup(Root(), u"keep"), f);
    EXPECT_EQ(Value(r->sync_flags), sync);
    EXPECT_EQ(Value(r->link_count), links);
    EXPECT_EQ(Value(r->address_count), 1u);
    EXPECT_EQ(QueuedCommands(), queued);
    EXPECT_EQ(NodeOf(f)->state_flags.load() & kMcbDeleting, 0);
    for (const std::string& call : log_.Calls())
      EXPECT_EQ(call.rfind("deleted", 0), std::string::npos);
    NodeOf(f)->state_flags &= static_cast<uint16_t>(~kMcbAttributeAccessOnly);
    r->server_flags = 0;
    r->link_count = 1;
    r->sync_flags = kSyncNotOnServer;
    ASSERT_EQ(StatusOf(Delete(f, Root())), kNtSuccess);
  }
  const uint32_t d = Made(Root(), u"full", true);
  Made(d, u"child");
  EXPECT_EQ(StatusOf(Delete(d, Root())), kNtCannotDelete);
}

// The kernel names the folder it last saw a file in. A move of the client's
// own (the rescue of a changed file from a folder the server deleted) may
// have taken the file elsewhere since: the delete is refused, and the file
// keeps its diff inode and its flags. Kept as a deletion's copy, the diff
// inode would leave the file unreadable, and the file would count as never
// sent.
TEST_F(RenameDeleteTest, ADeleteNamingAFolderTheFileLeftChangesNothing) {
  CallerHelper word(folder_.path(), "winword.exe");
  ASSERT_TRUE(word.ok());
  const uint32_t old_folder = Made(Root(), u"gone", true);
  const uint32_t f = SyncedFile(Root(), u"doc.docx", 9);
  ASSERT_EQ(StatusOf(Write(f, 0, std::vector<uint8_t>(100, 2))), kNtSuccess);
  const uint32_t diff = veskCreateInode(kDrive, 1, 0);
  core::InodeRecord* r = GetRecord(f);
  r->diff_inode = diff;
  const uint32_t sync = r->sync_flags;
  const int64_t queued = QueuedCommands();
  log_.calls.clear();
  EXPECT_EQ(StatusOf(Delete(f, old_folder, word.pid())), kNtCannotDelete);
  EXPECT_EQ(Lookup(Root(), u"doc.docx"), f);
  EXPECT_EQ(Value(r->sync_flags), sync);
  EXPECT_EQ(Value(r->diff_inode), diff);
  EXPECT_EQ(QueuedCommands(), queued);
  for (const std::string& call : log_.Calls())
    EXPECT_EQ(call.rfind("deleted", 0), std::string::npos);
  core::InodeRecord* kept = nullptr;
  ASSERT_EQ(veskLoadInode(kDrive, 1, diff, &kept), kVeskOk);
  EXPECT_EQ(Value(kept->file_id), 0u);  // not taken over as a deletion's copy
  EXPECT_EQ(veskUnloadInode(kDrive, 1, diff), kVeskOk);
  EXPECT_EQ(NodeOf(f)->state_flags.load() & kMcbDeleting, 0);
}

TEST_F(RenameDeleteTest, TheClientsOwnDeleteOfAFileBeingReplacedIsANoOp) {
  const uint32_t f = SyncedFile(Root(), u"replaced", 3);
  GetRecord(f)->sync_flags |= kSyncReplacing;
  NodeOf(f)->lock_owner = 5;
  EXPECT_EQ(StatusOf(Delete(f, Root(), static_cast<uint32_t>(getpid()))), kNtSuccess);
  EXPECT_TRUE(Exists(f));
  EXPECT_EQ(NodeOf(f)->lock_owner.load(), 0u);
}

// The access check before a delete counts one use of this client's server
// lock, as it does for an open (not for the client's own requests); the
// delete, which has no close, gives it back whatever its outcome. Otherwise
// a refused delete leaves a use that no close takes away, and the lock
// never goes back to the server.
TEST_F(RenameDeleteTest, ADeleteGivesBackTheLockUseItsCheckCounted) {
  constexpr uint32_t kWriteData = 0x2;
  constexpr uint32_t kDeleteRight = 0x10000;
  CallerHelper word(folder_.path(), "winword.exe");
  ASSERT_TRUE(word.ok());
  auto check = [&](uint32_t process, uint32_t inode, uint32_t desired) {
    auto request = Request(36);
    Set<uint32_t>(request, 24, process);
    Set<uint32_t>(request, 28, inode);
    Set<uint32_t>(request, 32, desired);
    Reply r = Issue(kFsdCheckInodeAccess, request);
    ASSERT_EQ(StatusOf(r), kNtSuccess);
    ASSERT_EQ(r.reply[28], 0) << "denied";
  };
  auto load = [&](uint32_t inode) {
    auto request = Request(28);
    Set<uint32_t>(request, 24, inode);
    ASSERT_EQ(StatusOf(Issue(kFsdLoadInode, request)), kNtSuccess);
  };
  auto close = [&](uint32_t inode) {
    auto request = Request(36);
    Set<uint32_t>(request, 24, inode);
    Set<uint32_t>(request, 28, 1);  // the last close of a handle
    ASSERT_EQ(StatusOf(Issue(kFsdUnloadInode, request)), kNtSuccess);
  };
  const uint32_t client = static_cast<uint32_t>(getpid());
  struct Case {
    const char* what;
    bool open_for_writing;     // a handle of the program uses the lock meanwhile
    bool by_client;            // the delete comes from the client's own process
    bool folder_gone = false;  // the folder the driver names has left the tree
  };
  const Case cases[] = {
      {"a refused delete in the lock's release window", false, false},
      {"a refused delete of a file open for writing", true, false},
      {"the client's own refused delete takes no use it did not count", true, true},
      {"a delete from a folder no longer in the tree", true, false, true},
  };
  constexpr uint32_t kNoNode = 0x7FFF;  // an inode number no node has
  uint64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t f = SyncedFile(Root(), u"locked.docx", ++id);
    const std::string unlock = "unlock " + std::to_string(f);
    Mcb* node = NodeOf(f);
    node->lock_owner = kClientId;  // the server lock is ours, unused
    if (c.open_for_writing) {
      load(f);
      check(word.pid(), f, kWriteData);
      ASSERT_EQ(node->lock_count.load(), 1);
    }
    GetRecord(f)->link_count = 2;  // the delete finds a second link and is refused
    log_.calls.clear();

    const uint32_t process = c.by_client ? client : word.pid();
    check(process, f, kDeleteRight);
    const uint32_t status = StatusOf(Delete(f, c.folder_gone ? kNoNode : Root(), process));
    EXPECT_NE(status, kNtSuccess);
    if (!c.folder_gone) {
      EXPECT_EQ(status, kNtCannotDelete);
    }
    EXPECT_TRUE(Exists(f));
    EXPECT_EQ(node->lock_count.load(), c.open_for_writing ? 1 : 0);
    if (c.open_for_writing) close(f);
    // The last use gone, the lock goes back to the server.
    EXPECT_EQ(node->lock_count.load(), 0);
    EXPECT_EQ(log_.Calls(), std::vector<std::string>{unlock});

    GetRecord(f)->link_count = 1;
    GetRecord(f)->sync_flags = kSyncNotOnServer;
    ASSERT_EQ(StatusOf(Delete(f, Root())), kNtSuccess);
  }
}

}  // namespace
}  // namespace vesk::client::testing
