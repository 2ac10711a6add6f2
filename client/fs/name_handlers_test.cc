/*
 * Tests the filesystem driver's name requests (create, find, rename, delete, listing, emptiness,
 * times and mode) by sending raw request buffers or fixture helpers and reading fields back from
 * the replies at fixed byte offsets. Each test builds its tree under Root() through the
 * FsdNameFixture helpers. It then checks both the reply bytes and the inode records reached
 * through GetRecord and NodeOf. In create and find replies the inode number sits at offset 24,
 * where 0xFFFFFFFF means that no entry holds the name.
 */
#include <gtest/gtest.h>

#include <set>

#include "client/common/flag_word.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flags.h"
#include "client/fs/fsd_name_test_support.h"
#include "client/fs/request_names.h"

namespace vesk::client::testing {
namespace {

using core::testing::Value;

// Adds nothing to FsdNameFixture; it only gives these tests their own suite name.
class NameHandlersTest : public FsdNameFixture {};

TEST_F(NameHandlersTest, CreateMakesAFileAndADirectoryWithDots) {
  Reply file = Create(Root(), u"report.doc");
  ASSERT_EQ(StatusOf(file), kNtSuccess);
  // A create reply is 32 bytes: the 24-byte header, then the new inode at 24 and the drive's free
  // file blocks at 28.
  EXPECT_EQ(file.reply_size, 32u);
  const uint32_t inode = At<uint32_t>(file.reply, 24);
  EXPECT_EQ(At<uint32_t>(file.reply, 28), GetFreeFileBlocks(kDrive));
  core::InodeRecord* r = GetRecord(inode);
  EXPECT_EQ(Value(r->link_count), 1);
  EXPECT_EQ(Value(r->state), core::kInodeInUse);
  EXPECT_EQ(Value(r->parent_inode), Root());
  // A freshly created file counts as complete locally and not yet present on the server.
  EXPECT_EQ(Value(r->sync_flags), kSyncDataComplete | kSyncNotOnServer);
  EXPECT_EQ(Value(r->attributes), 0x20);
  EXPECT_NE(Value(r->creation_time), 0u);

  // Made returns the new inode, or 0 on failure; the third argument asks for a directory.
  const uint32_t dir = Made(Root(), u"docs", true);
  ASSERT_NE(dir, 0u);
  Reply dot = Find(dir, u".");
  EXPECT_EQ(At<uint32_t>(dot.reply, 24), dir);
  Reply dotdot = Find(dir, u"..");
  EXPECT_EQ(At<uint32_t>(dotdot.reply, 24), Root());
  EXPECT_EQ(ListAll(dir), (std::vector<std::u16string>{u".", u".."}));

  // Lookup ignores case: the upper-case name finds the entry made in lower case.
  Reply found = Find(Root(), u"REPORT.DOC");
  ASSERT_EQ(StatusOf(found), kNtSuccess);
  // A find reply is 544 bytes, with a record length of 8 + 2 × 10 = 28 at 28, a character count of
  // 10 at 30, a byte of 1 at 31 and the stored UTF-16 name from 32.
  EXPECT_EQ(found.reply_size, 544u);
  EXPECT_EQ(At<uint32_t>(found.reply, 24), inode);
  EXPECT_EQ(At<uint16_t>(found.reply, 28), 8 + 2 * 10);
  EXPECT_EQ(found.reply[30], 10);
  EXPECT_EQ(found.reply[31], 1);
  EXPECT_EQ(NameAt(found.reply, 32, 10), u"report.doc");
}

// One table of names for CREATE, FIND and RENAME.
TEST_F(NameHandlersTest, NamesAcrossCreateFindAndRename) {
  // kMiss expects no entry, kMade the inode the create returned, and kDot the root, since both "."
  // and ".." inside the root lead back to it.
  enum Found { kMiss, kMade, kDot };
  struct Case {
    std::u16string name;
    int32_t byte_length;  // -1: the name's own
    // Expected statuses of a create of this name and of a rename of a spare file to it.
    uint32_t create;
    uint32_t rename;
    Found found;
  };
  // 128 characters are accepted and 129 refused, so the length limit lies between them.
  const std::u16string u128(128, u'x');
  const std::u16string u129(129, u'y');
  const uint32_t ok = kNtSuccess;
  const uint32_t denied = kNtAccessDenied;
  // RECYCLED and $Recycle.Bin may be reached by rename but not by create; names with a colon, a
  // slash, a backslash, an embedded NUL, an odd byte length or no characters are refused by both.
  const Case cases[] = {
      {u"plain.txt", -1, ok, ok, kMade},
      {u128, -1, ok, ok, kMade},
      {u129, -1, denied, denied, kMiss},
      {u"a:stream", -1, denied, denied, kMiss},
      {u"RECYCLED", -1, denied, ok, kMiss},  // only a new item may not take it
      {u"$Recycle.Bin", -1, denied, ok, kMiss},
      {u"..\\etc", -1, denied, denied, kMiss},
      {u"a/b", -1, denied, denied, kMiss},
      {u".", -1, denied, denied, kDot},
      {u"..", -1, denied, denied, kDot},
      {std::u16string(u"nul\0x", 5), -1, denied, denied, kMiss},
      {u"odd", 5, denied, denied, kMiss},
      {u"", 0, denied, denied, kMiss},
      {u"\xD834\xDD1E clef", -1, ok, ok, kMade},  // a surrogate pair
  };
  for (const Case& c : cases) {
    // Traces the name narrowed to char, which is enough to tell the cases apart.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    // Each case starts with a fresh spare file, so the rename meets the name against a root
    // holding none of the earlier cases.
    const uint32_t spare = Made(Root(), u"spare");
    ASSERT_NE(spare, 0u);
    Reply renamed = Rename(spare, Root(), Root(), c.name, false, 0, c.byte_length);
    EXPECT_EQ(StatusOf(renamed), c.rename);
    if (c.rename == ok) {
      EXPECT_EQ(At<uint32_t>(Find(Root(), c.name).reply, 24), spare);
    }
    // The spare goes whether or not it was renamed, so the create below never meets it under the
    // case's name.
    EXPECT_EQ(StatusOf(Delete(spare, Root())), kNtSuccess);
    Reply made = Create(Root(), c.name, false, 0, c.byte_length);
    EXPECT_EQ(StatusOf(made), c.create);
    // Find answers success even for refused names and reports 0xFFFFFFFF when nothing holds them;
    // for RECYCLED the rename did place the spare there, but it was deleted above, so the find
    // misses.
    Reply found = Find(Root(), c.name, c.byte_length);
    EXPECT_EQ(StatusOf(found), kNtSuccess);
    const uint32_t inode = At<uint32_t>(found.reply, 24);
    // For "plain.txt" the expected inode is the one at offset 24 of the create reply; for ".." it
    // is Root(); for "a:stream" it is 0xFFFFFFFF.
    const uint32_t expected = c.found == kMade  ? At<uint32_t>(made.reply, 24)
                              : c.found == kDot ? Root()
                                                : 0xFFFFFFFFu;
    EXPECT_EQ(inode, expected);
    // Only names the create accepted leave an entry to remove; a dot name finds the root, which
    // must not be deleted.
    if (c.create == ok) {
      EXPECT_EQ(StatusOf(Delete(inode, Root())), kNtSuccess);
    }
  }
}

TEST_F(NameHandlersTest, NamesReachingPastTheRequestFailCleanly) {
  // A length that runs past the request is bad input, not a read beyond it.
  auto find = Request(36);
  Set<uint32_t>(find, 24, Root());
  // Claims 200 name bytes, far more than the 36-byte request holds.
  Set<uint32_t>(find, 28, 200);
  Reply r = Send(kFsdFindEntry, find);
  // Bad input gets a header-only reply of 24 bytes with an unsuccessful status.
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(StatusOf(r), kNtUnsuccessful);
  // An overlong create or rename is refused before its name is copied.
  EXPECT_EQ(StatusOf(Create(Root(), u"x", false, 0, 4000)), kNtAccessDenied);
  const uint32_t f = Made(Root(), u"f");
  EXPECT_EQ(StatusOf(Rename(f, Root(), Root(), u"x", false, 0, 4000)), kNtAccessDenied);
  // A raw create with the parent at 28, kind 1 at 32 and a 200-byte name length at 40, but nothing
  // after 44; here the overrun fails as bad input rather than as a denial.
  auto create = Request(44);
  Set<uint32_t>(create, 28, Root());
  Set<uint32_t>(create, 32, 1);
  Set<uint32_t>(create, 40, 200);
  r = Send(kFsdCreateInode, create);
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(StatusOf(r), kNtUnsuccessful);
}

TEST(RequestNameTest, ALengthPastTheRequestSizesNothing) {
  // The length is checked against the request before the name is sized: a
  // huge length from the driver must not become a huge allocation.
  std::vector<uint8_t> bytes(48, 0x41);
  // The view covers 48 bytes, so a name at offset 44 has only 4 bytes and any longer length runs
  // past the end.
  const FsdRequestView request(bytes.data(), bytes.size());
  // 50 overruns by 2 bytes; the other two would ask for 64 KiB and 1 MiB of name if they were
  // trusted.
  for (const uint32_t length : {50u, 0x10000u, 0x100000u}) {
    SCOPED_TRACE(length);
    std::u16string name;
    EXPECT_THROW(ReadRequestName(request, 44, length, &name), FsdBadInput);
    EXPECT_TRUE(name.empty());
    // A capacity under 64 shows that the string was never grown toward the claimed length.
    EXPECT_LT(name.capacity(), 64u);
  }
  std::u16string name;
  ASSERT_TRUE(ReadRequestName(request, 44, 4, &name));
  // Four bytes of 0x41 read as two UTF-16 units of 0x4141.
  EXPECT_EQ(name, u"\x4141\x4141");
}

TEST_F(NameHandlersTest, HugeNameLengthsFailAsBadInput) {
  // Lengths near the top of uint32_t, which wrap past 2^32 when added to a name offset in 32-bit
  // arithmetic, must fail just like a plain overrun.
  for (const uint32_t length : {0xFFFFFFFEu, 0x80000000u}) {
    SCOPED_TRACE(length);
    auto find = Request(36);
    Set<uint32_t>(find, 24, Root());
    Set<uint32_t>(find, 28, length);
    Reply r = Send(kFsdFindEntry, find);
    EXPECT_EQ(r.reply_size, 24u);
    EXPECT_EQ(StatusOf(r), kNtUnsuccessful);
    // The listing request carries its directory at 24 and a name length at 40; it too fails
    // without producing an entry.
    auto list = Request(48);
    Set<uint32_t>(list, 24, Root());
    Set<uint32_t>(list, 40, length);
    EXPECT_EQ(StatusOf(Send(kFsdGetDirEntry, list, 1024)), kNtUnsuccessful);
  }
}

// The directory bit follows what the inode is, whatever attributes a
// create or a set-mode carries.
TEST_F(NameHandlersTest, TheDirectoryBitFollowsTheKind) {
  struct Case {
    bool directory;
    uint8_t create_attributes;
    uint8_t mode;
  };
  // In the last case, a directory created with attributes 0x00 ends up with only the directory
  // bit, and mode 0x01 then gives 0x01 with that bit added.
  const Case cases[] = {
      {false, 0x30, 0x10}, {false, 0x10, 0x31}, {true, 0x20, 0x20}, {true, 0x00, 0x01}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // The names item0, item1 and so on keep the cases from colliding in the root.
    const std::u16string name = u"item" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
    auto create = Request(44);
    Set<uint32_t>(create, 28, Root());
    // Kind 2 asks for a directory and 1 for a file; attributes go at 36, the name byte length at
    // 40 and the name from 44.
    Set<uint32_t>(create, 32, c.directory ? 2 : 1);
    Set<uint8_t>(create, 36, c.create_attributes);
    Set<uint32_t>(create, 40, static_cast<uint32_t>(2 * name.size()));
    PutName(create, 44, name);
    Reply made = Send(kFsdCreateInode, create);
    ASSERT_EQ(StatusOf(made), kNtSuccess);
    const uint32_t inode = At<uint32_t>(made.reply, 24);
    core::InodeRecord* r = GetRecord(inode);
    const uint8_t kind_bit = c.directory ? core::kAttributeDirectory : 0;
    EXPECT_EQ(Value(r->attributes) & core::kAttributeDirectory, kind_bit);
    // Every other attribute bit comes from the request unchanged.
    EXPECT_EQ(Value(r->attributes) & ~core::kAttributeDirectory,
              c.create_attributes & ~core::kAttributeDirectory);

    auto mode = Request(29);
    Set<uint32_t>(mode, 24, inode);
    Set<uint8_t>(mode, 28, c.mode);
    ASSERT_EQ(StatusOf(Send(kFsdSetInodeMode, mode)), kNtSuccess);
    // Set-mode likewise drops the request's directory bit and puts back the one the kind calls
    // for.
    EXPECT_EQ(Value(r->attributes), (c.mode & ~core::kAttributeDirectory) | kind_bit);
    // A directory still takes children; a file still refuses them.
    EXPECT_EQ(StatusOf(Create(inode, u"child")), c.directory ? kNtSuccess : kNtUnsuccessful);
  }
}

TEST_F(NameHandlersTest, CreateRefusesANameTheParentHoldsHiddenOrNot) {
  const uint32_t first = Made(Root(), u"Same");
  ASSERT_NE(first, 0u);
  EXPECT_EQ(StatusOf(Create(Root(), u"sAME")), kNtNameCollision);
  // Hiding the entry through its sync flags does not free its name for a new create of either
  // kind.
  GetRecord(first)->sync_flags |= kSyncHiddenB;
  EXPECT_EQ(StatusOf(Create(Root(), u"same")), kNtNameCollision);
  EXPECT_EQ(StatusOf(Create(Root(), u"same", true)), kNtNameCollision);
}

TEST_F(NameHandlersTest, CreateRefusals) {
  const uint32_t file = Made(Root(), u"plain");
  EXPECT_EQ(StatusOf(Create(file, u"child")), kNtUnsuccessful);  // not a directory
  // 9999 names no inode made here, so the parent lookup fails.
  EXPECT_EQ(StatusOf(Create(9999, u"child")), kNtUnsuccessful);
  context_->ReadOnly = 1;
  EXPECT_EQ(StatusOf(Create(Root(), u"child")), kNtAccessDenied);
}

TEST_F(NameHandlersTest, CreateUndoesItselfWhenTheContainerIsFull) {
  // Fill the inode table; the failing create leaves no entry behind.
  int made = 0;
  // Each name is n, a letter and a run of q's that grows with i, so no two collide; i = 27 gives
  // "nbqq".
  for (int i = 0; i < 2000; ++i) {
    Reply r =
        Create(Root(), u"n" + std::u16string(1, u'a' + i % 26) + std::u16string(i / 26 + 1, u'q'));
    if (StatusOf(r) != kNtSuccess) {
      // Disk full is the only failure expected, and the loop stops at the first one.
      EXPECT_EQ(StatusOf(r), kNtDiskFull);
      break;
    }
    ++made;
  }
  EXPECT_GT(made, 0);
  EXPECT_LT(made, 2000);
  // The listing holds exactly the made entries plus "." and "..", so the failing create left no
  // entry.
  EXPECT_EQ(ListAll(Root()).size(), static_cast<size_t>(made) + 2);
}

TEST_F(NameHandlersTest, DesktopIniAndParentFlagsDecideTheSyncFlags) {
  const uint32_t ini = Made(Root(), u"Desktop.INI");
  // A file named Desktop.INI gets the never-sent flag and nothing else.
  EXPECT_EQ(Value(GetRecord(ini)->sync_flags), kSyncNeverSent);
  const uint32_t dir = Made(Root(), u"local", true);
  GetRecord(dir)->server_flags |= kServerLocalOnlyChildren;
  const uint32_t inside = Made(dir, u"f");
  // A child of a directory with the local-only-children server flag gets never-sent among its
  // flags.
  EXPECT_EQ(Value(GetRecord(inside)->sync_flags) & kSyncNeverSent, kSyncNeverSent);
}

TEST_F(NameHandlersTest, ListingSkipsHiddenEntriesAndEnds) {
  const uint32_t a = Made(Root(), u"a");
  const uint32_t b = Made(Root(), u"b");
  const uint32_t c = Made(Root(), u"c");
  const uint32_t d = Made(Root(), u"d");
  Made(Root(), u"e");
  GetRecord(a)->server_flags |= kServerHiddenA;
  GetRecord(b)->server_flags |= kServerHiddenB;
  GetRecord(c)->sync_flags |= kSyncMarkedForDeletion;
  (void)d;
  // Entries hidden by either server flag or marked for deletion are skipped, leaving d and e after
  // the dot entries.
  EXPECT_EQ(ListAll(Root()), (std::vector<std::u16string>{u".", u"..", u"d", u"e"}));
  Reply r = List(Root(), 0);
  // A listing reply is 576 bytes: the entry, then the next cursor at 568 and the free file blocks
  // at 572.
  EXPECT_EQ(r.reply_size, 576u);
  EXPECT_EQ(At<uint32_t>(r.reply, 568), 1u);
  EXPECT_EQ(At<uint32_t>(r.reply, 572), GetFreeFileBlocks(kDrive));
  // A cursor past the end returns no-such-file but keeps the full reply size.
  Reply end = List(Root(), 1000);
  EXPECT_EQ(StatusOf(end), kNtNoSuchFile);
  EXPECT_EQ(end.reply_size, 576u);
}

TEST_F(NameHandlersTest, CreatesAndDeletesDuringAListingRepeatNoEntry) {
  std::vector<uint32_t> files;
  // Names run from fA upward, so files[20] is fU ('A' + 20).
  for (int i = 0; i < 30; ++i) files.push_back(Made(Root(), u"f" + std::u16string(1, u'A' + i)));
  std::multiset<std::u16string> seen;
  uint32_t cursor = 0;
  // The step limit ends the walk even if the cursor never reaches the end.
  for (int step = 0; step < 200; ++step) {
    Reply r = List(Root(), cursor);
    if (StatusOf(r) != kNtSuccess) break;
    seen.insert(NameAt(r.reply, 32, r.reply[30]));
    cursor = At<uint32_t>(r.reply, 568);
    // At step 10, one listed file and one unlisted file go and a new one comes; the walk must
    // still name nothing twice.
    if (step == 10) {
      ASSERT_EQ(StatusOf(Delete(files[2], Root())), kNtSuccess);   // listed already
      ASSERT_EQ(StatusOf(Delete(files[20], Root())), kNtSuccess);  // not yet
      ASSERT_NE(Made(Root(), u"late"), 0u);
    }
  }
  for (const std::u16string& name : seen) EXPECT_EQ(seen.count(name), 1u);
  EXPECT_EQ(seen.count(u"fU"), 0u);  // files[20], deleted before it was reached
}

TEST_F(NameHandlersTest, FindMissesAndFailures) {
  // An empty name is answered as a miss, not as an error.
  Reply empty = Find(Root(), u"", 0);
  EXPECT_EQ(StatusOf(empty), kNtSuccess);
  EXPECT_EQ(At<uint32_t>(empty.reply, 24), 0xFFFFFFFFu);
  Reply missing = Find(Root(), u"nothing");
  EXPECT_EQ(StatusOf(missing), kNtSuccess);
  EXPECT_EQ(At<uint32_t>(missing.reply, 24), 0xFFFFFFFFu);
  const uint32_t file = Made(Root(), u"file");
  // A lookup inside a file, or under an inode number nothing made, fails.
  EXPECT_EQ(StatusOf(Find(file, u"x")), kNtUnsuccessful);
  EXPECT_EQ(StatusOf(Find(4000, u"x")), kNtUnsuccessful);
}

TEST_F(NameHandlersTest, IsDirEmptyTimesAndMode) {
  const uint32_t dir = Made(Root(), u"dir", true);
  auto empty = Request(28);
  Set<uint32_t>(empty, 24, dir);
  // The byte at 24 is 1 for an empty directory and 0 otherwise; the dot entries do not count.
  EXPECT_EQ(Send(kFsdIsDirEmpty, empty).reply[24], 1);
  const uint32_t file = Made(dir, u"f");
  EXPECT_EQ(Send(kFsdIsDirEmpty, empty).reply[24], 0);

  core::InodeRecord* r = GetRecord(file);
  const uint64_t created = r->creation_time;
  Mcb* node = NodeOf(file);
  const uint32_t changes = node->change_counter.load();
  // A 64-byte set-time request with every time zero leaves the times as they were, yet still
  // counts as one change on the node.
  auto times = Request(64);
  Set<uint32_t>(times, 24, file);
  EXPECT_EQ(StatusOf(Send(kFsdSetInodeTime, times)), kNtSuccess);  // all zero
  EXPECT_EQ(Value(r->creation_time), created);
  EXPECT_EQ(node->change_counter.load(), changes + 1);
  // Only the field at 48 is set, and only the write time moves; the zero fields leave their times
  // alone.
  Set<uint64_t>(times, 48, 12345);
  EXPECT_EQ(StatusOf(Send(kFsdSetInodeTime, times)), kNtSuccess);
  EXPECT_EQ(Value(r->write_time), 12345u);
  EXPECT_EQ(Value(r->creation_time), created);
  EXPECT_EQ(Value(r->flag_word) & kFlagTimesChanged, kFlagTimesChanged);
  // The node's setting-times flag is clear again once the request returns.
  EXPECT_EQ(node->state_flags.load() & kMcbSettingTimes, 0);

  auto mode = Request(29);
  Set<uint32_t>(mode, 24, file);
  Set<uint8_t>(mode, 28, 0x21);
  EXPECT_EQ(StatusOf(Send(kFsdSetInodeMode, mode)), kNtSuccess);
  EXPECT_EQ(Value(r->attributes), 0x21);
  // A server read-only flag blocks mode changes unless the client flag allowing them is set; that
  // flag is cleared again afterwards.
  r->server_flags |= kServerReadOnly;
  Set<uint8_t>(mode, 28, 0x20);
  EXPECT_EQ(StatusOf(Send(kFsdSetInodeMode, mode)), kNtAccessDenied);
  GetClientState()->client_flags.fetch_or(kClientFlagChangeServerReadOnly);
  EXPECT_EQ(StatusOf(Send(kFsdSetInodeMode, mode)), kNtSuccess);
  GetClientState()->client_flags.fetch_and(~kClientFlagChangeServerReadOnly);
}

}  // namespace
}  // namespace vesk::client::testing
