/*
 * Checks the byte layout of both channels, the bounds their readers keep on text written by
 * another process, and the change-count protocol of the drive records. The command-block tests
 * compare raw bytes with expected little-endian heads and pass lists of exactly the capacity, one
 * unit over, and with embedded NULs. The drive-record tests store texts at and just over their
 * limits, force an odd count, and race three reader threads against a writer that cycles through
 * three known states.
 */
#include "platform/shell_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::platform {
namespace {

TEST(ShellCommandBlockTest, PathsAreWrittenBackToBackWithTheClosingEmptyString) {
  auto block = std::make_unique<ShellCommandBlock>();
  // The 0xEE fill makes any byte the builder did not write show up in the checks below.
  std::memset(block.get(), 0xEE, sizeof(*block));
  const std::vector<std::u16string> paths = {u"E:\\a.txt", u"E:\\dir"};
  size_t length = BuildShellCommandBlock(kShellCommandShareFiles, 0x1234, 2, paths, block.get());

  // Head (24 bytes) + "E:\a.txt\0" (9 units) + "E:\dir\0" (7) + "\0" (1).
  EXPECT_EQ(length, 24u + 17u * 2u);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(block.get());
  // The head is command 1, window 0x1234 as bytes 34 12, and parameter 2, each an 8-byte
  // little-endian value.
  const uint8_t kHead[24] = {1, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0,
                             0, 0, 0, 0, 2, 0, 0, 0, 0,    0,    0, 0};
  EXPECT_EQ(std::memcmp(bytes, kHead, sizeof(kHead)), 0);
  const std::u16string expected(u"E:\\a.txt\0E:\\dir\0\0", 17);
  EXPECT_EQ(std::u16string(block->paths, 17), expected);
  // Byte 58 comes right after the closing NUL, so it must still hold the fill.
  EXPECT_EQ(bytes[length], 0xEE);  // nothing written past the list
  EXPECT_EQ(ReadShellCommandPaths(*block, 64), paths);
}

TEST(ShellCommandBlockTest, RefusesPathsThatDoNotFitOrHoldANul) {
  auto block = std::make_unique<ShellCommandBlock>();
  block->command = 77;
  const size_t capacity = std::size(block->paths);
  // One path and its NUL, plus the closing NUL, must fit the capacity.
  std::vector<std::u16string> fits = {std::u16string(capacity - 2, u'x')};
  // 16371 units plus two NULs come to 16373, one unit over the capacity.
  std::vector<std::u16string> too_long = {std::u16string(capacity - 1, u'x')};
  std::vector<std::u16string> with_nul = {std::u16string(u"E:\\a\0b", 6)};
  EXPECT_EQ(BuildShellCommandBlock(1, 0, 1, too_long, block.get()), 0u);
  EXPECT_EQ(BuildShellCommandBlock(1, 0, 1, with_nul, block.get()), 0u);
  // The command is unchanged after both refusals, which shows that refused lists write nothing.
  EXPECT_EQ(block->command, 77);  // left as it was
  EXPECT_EQ(BuildShellCommandBlock(1, 0, 1, fits, block.get()), kShellCommandMappingSize);
  EXPECT_EQ(ReadShellCommandPaths(*block, 64), fits);
}

TEST(ShellCommandBlockTest, TheWakeBlockIsTheCommandAndTheWindowWord) {
  ShellCommandBlock block{};
  // The result is 26: the 24-byte head plus one closing NUL unit. Only the first 16 bytes, command
  // 2 and a zero window, are compared.
  EXPECT_EQ(BuildShellCommandBlock(kShellCommandWakeClient, 0, 0, {}, &block), 26u);
  uint8_t bytes[kWakeBlockLength];
  std::memcpy(bytes, &block, sizeof(bytes));
  const uint8_t kWake[kWakeBlockLength] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, kWake, sizeof(kWake)), 0);
}

TEST(ShellCommandBlockTest, ReadsOnlyCompletePathsInsideTheBlock) {
  auto block = std::make_unique<ShellCommandBlock>();
  const size_t capacity = std::size(block->paths);
  struct Case {
    const char* what;
    std::u16string contents;  // written from the start of the path area
    bool fill_rest;           // the rest of the area is 'x', never a NUL
    size_t max_paths;
    std::vector<std::u16string> expected;
  };
  // In the "unterminated" cases the rest of the area is 'x', so the last path runs to the block's
  // end with no NUL and is dropped.
  const Case kCases[] = {
      {"empty list", std::u16string(1, u'\0'), false, 64, {}},
      {"limit", std::u16string(u"A:\\1\0A:\\2\0A:\\3\0\0", 16), false, 2, {u"A:\\1", u"A:\\2"}},
      {"unterminated last path", std::u16string(u"A:\\1\0A:\\2", 9), true, 64, {u"A:\\1"}},
      {"unterminated first path", u"A:\\1", true, 64, {}},
      {"zero limit", std::u16string(u"A:\\1\0\0", 6), false, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The area is zeroed, optionally filled with 'x', and only then given the case's contents, so
    // each case starts from a known state.
    std::memset(block->paths, 0, sizeof(block->paths));
    if (c.fill_rest) std::fill(block->paths, block->paths + capacity, u'x');
    std::memcpy(block->paths, c.contents.data(), c.contents.size() * sizeof(char16_t));
    EXPECT_EQ(ReadShellCommandPaths(*block, c.max_paths), c.expected);
  }
  // A path that ends with the very last unit of the block is complete.
  std::fill(block->paths, block->paths + capacity, u'y');
  // capacity - 1 units of 'y' followed by one NUL make a single path whose NUL is the block's last
  // unit.
  block->paths[capacity - 1] = u'\0';
  std::vector<std::u16string> whole = ReadShellCommandPaths(*block, 64);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), capacity - 1);
}

TEST(OverlayQueryBlockTest, APathWithoutItsNulInsideTheBlockIsRefused) {
  auto view = std::make_unique<unsigned char[]>(kShellQueryMappingSize);
  OverlayQueryBlock* query = OverlayQueryIn(view.get());
  // The query block must sit right after the 26 records of 592 bytes each.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(query) - view.get(), 15392);
  std::u16string path;
  // With no NUL anywhere in the path area, the read is refused and the output is cleared.
  std::fill(std::begin(query->path), std::end(query->path), u'x');
  EXPECT_FALSE(ReadOverlayQueryPath(*query, &path));
  EXPECT_TRUE(path.empty());
  // A NUL in the last unit gives a path of 19939 units.
  query->path[kOverlayQueryPathChars] = u'\0';
  EXPECT_TRUE(ReadOverlayQueryPath(*query, &path));
  EXPECT_EQ(path.size(), kOverlayQueryPathChars);
  // 10 bytes are 5 units, "E:\a" and its NUL, so the path ends at unit 4.
  std::memcpy(query->path, u"E:\\a", 10);
  EXPECT_TRUE(ReadOverlayQueryPath(*query, &path));
  EXPECT_EQ(path, u"E:\\a");
}

TEST(DriveRecordTest, StoresAndLoadsAMountedDriveAndNone) {
  VeskDriveRecord record;
  // The record is filled with 0xEE so stale bytes are visible, but its count is set to 0 so the
  // reader sees an even start.
  std::memset(&record, 0xEE, sizeof(record));
  record.change_count = 0;
  StoreDriveRecord(&record, kDriveRecordPersonal, 42, "0123", u"/data/containers/E");
  DriveRecordFields fields;
  ASSERT_TRUE(TryLoadDriveRecord(record, &fields));
  EXPECT_EQ(fields.state, kDriveRecordPersonal);
  EXPECT_EQ(fields.group_id, 42);
  EXPECT_EQ(fields.group_uuid, "0123");
  EXPECT_EQ(fields.mounted, 1);
  EXPECT_EQ(fields.container_folder, u"/data/containers/E");
  EXPECT_EQ(record.reserved2, 0u);
  EXPECT_EQ(record.reserved3, 0u);
  // BeginWrite turned 0 into 1 and EndWrite stored 2; the later clear moves the count to 4.
  EXPECT_EQ(record.change_count, 2u);  // even again, and moved on
  // The loop covers bytes 4 to 36 of the uuid array, all of which must have been zeroed by the
  // store.
  for (uint8_t byte : std::string_view(record.group_uuid + 4, sizeof(record.group_uuid) - 4)) {
    EXPECT_EQ(byte, 0);  // no old bytes after the text
  }

  StoreDriveRecordNone(&record);
  ASSERT_TRUE(TryLoadDriveRecord(record, &fields));
  EXPECT_EQ(fields.state, kDriveRecordNone);
  EXPECT_EQ(fields.group_id, 0);
  EXPECT_EQ(fields.group_uuid, "");
  EXPECT_EQ(fields.mounted, 0);
  EXPECT_EQ(fields.container_folder, u"");
  EXPECT_EQ(LoadDriveRecordMounted(record), 0);
  EXPECT_EQ(record.change_count, 4u);
}

TEST(DriveRecordTest, ATextThatDoesNotFitIsStoredEmptyNeverCut) {
  struct Case {
    std::string uuid;
    std::u16string folder;
    bool uuid_kept;
    bool folder_kept;
  };
  // 36 and 259 are the largest sizes that fit, 37 and 260 are one over, and the last case holds
  // NULs in both texts.
  const Case kCases[] = {
      {std::string(36, 'u'), std::u16string(259, u'f'), true, true},
      {std::string(37, 'u'), std::u16string(259, u'f'), false, true},
      {std::string(36, 'u'), std::u16string(260, u'f'), true, false},
      {std::string("ab\0c", 4), std::u16string(u"/a\0b", 4), false, false},
  };
  for (const Case& c : kCases) {
    VeskDriveRecord record{};
    StoreDriveRecord(&record, kDriveRecordGroup, 7, c.uuid, c.folder);
    DriveRecordFields fields;
    ASSERT_TRUE(TryLoadDriveRecord(record, &fields));
    EXPECT_EQ(fields.group_uuid, c.uuid_kept ? c.uuid : "");
    EXPECT_EQ(fields.container_folder, c.folder_kept ? c.folder : u"");
    EXPECT_EQ(fields.mounted, 1);
  }
}

TEST(DriveRecordTest, AReaderRefusesARecordBeingWritten) {
  VeskDriveRecord record{};
  StoreDriveRecord(&record, kDriveRecordGroup, 7, "abc", u"/c");
  // Setting the low bit leaves the count odd, as an interrupted writer would.
  record.change_count |= 1u;  // as a writer leaves it half-way
  DriveRecordFields fields;
  EXPECT_FALSE(TryLoadDriveRecord(record, &fields));
  // Nothing clears the odd bit, so all three attempts fail.
  EXPECT_FALSE(LoadDriveRecord(record, &fields, 3));
}

// Readers racing a writer that publishes two different drives and clears in
// between never keep a copy mixed from two states.
TEST(DriveRecordRaceTest, ReadersKeepOnlyWholeCopies) {
  auto record = std::make_unique<VeskDriveRecord>();
  // The record starts zeroed and is then stored as none, so its count is even before any reader
  // starts.
  StoreDriveRecordNone(record.get());
  // A's texts fill their arrays while B's are short, so a copy torn between A and B has texts that
  // match neither.
  const std::string kUuidA(36, 'a');
  const std::string kUuidB = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
  const std::u16string kFolderA(259, u'A');
  const std::u16string kFolderB = u"/b";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    while (!stop.load()) {
      DriveRecordFields f;
      // Refused attempts are skipped; only kept copies are checked.
      if (!TryLoadDriveRecord(*record, &f)) continue;
      bool none = f.state == kDriveRecordNone && f.group_id == 0 && f.group_uuid.empty() &&
                  f.container_folder.empty() && f.mounted == 0;
      bool a = f.state == kDriveRecordGroup && f.group_id == 1 && f.group_uuid == kUuidA &&
               f.container_folder == kFolderA && f.mounted == 1;
      bool b = f.state == kDriveRecordPersonal && f.group_id == 2 && f.group_uuid == kUuidB &&
               f.container_folder == kFolderB && f.mounted == 1;
      // Any kept copy that matches none of the three written states counts as a mixed copy.
      if (!none && !a && !b) bad.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // 3000 rounds make 9000 writes while the readers spin.
  for (int round = 0; round < 3000; ++round) {
    StoreDriveRecord(record.get(), kDriveRecordGroup, 1, kUuidA, kFolderA);
    StoreDriveRecordNone(record.get());
    StoreDriveRecord(record.get(), kDriveRecordPersonal, 2, kUuidB, kFolderB);
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vesk::platform
