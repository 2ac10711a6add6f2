// Format, open, flush and close of a volume slot, through the exports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/vesk_core.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::Exists;
using testing::FileBytes;
using testing::ReadAll;
using testing::SmallParams;
using testing::TempFolder;
using testing::TenGibParams;
using testing::TestGroup;
using testing::Value;

const char* const kExtensions[] = {".sup", ".ibm", ".itb", ".dad", ".dab", ".ddt",
                                   ".ddb", ".fad", ".fab", ".fdt", ".fdb", ".vrf"};

class VolumeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (uint32_t slot : used_slots_) veskUninitializeFileSystem(slot, 0, 0, cipher_.get());
  }

  [[nodiscard]] ResultCode FormatAndFinish(FsParams params) {
    used_slots_.push_back(params.drive_slot);
    ResultCode result = VeskFormat(&params);
    if (result == kVeskOk) {
      EXPECT_EQ(VeskFinishFormat(params.drive_slot, 0, 0), 2u);
    }
    return result;
  }
  [[nodiscard]] ResultCode Open(FsParams* params) {
    used_slots_.push_back(params->drive_slot);
    Guid group = TestGroup();
    return veskInitializeFileSystem(params, cipher_.get(), &group);
  }
  static SuperBlock* Super(uint32_t slot, uint32_t container) {
    SuperBlock* sb = nullptr;
    EXPECT_EQ(veskLoadSuper(slot, container, &sb), kVeskOk);
    return sb;
  }

  TempFolder folder_;
  Cipher cipher_;
  std::vector<uint32_t> used_slots_;
};

// The client's figures for a 10 GiB volume: the real file sizes are made
// (about 45 MiB of metadata per container; the data file stays empty, as
// the client asks when it does not pre-size it).
TEST_F(VolumeTest, TenGibRoundTrip) {
  FsParams params = TenGibParams(1, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);

  struct Expected {
    uint32_t blocks;
    uint32_t entries;
  };
  const Expected at_format[2] = {{40960, 40960}, {46080, 46080}};
  for (uint32_t c = 0; c < 2; ++c) {
    EXPECT_EQ(FileBytes(folder_.File(".sup", c)), 4096u);
    EXPECT_EQ(FileBytes(folder_.File(".ibm", c)), 0x20000u / 8);
    EXPECT_EQ(FileBytes(folder_.File(".itb", c)), 0x20000ull * 214);
    EXPECT_EQ(FileBytes(folder_.File(".dad", c)), 0x8000ull * 20);
    EXPECT_EQ(FileBytes(folder_.File(".dab", c)), 0x8000u / 8);
    EXPECT_EQ(FileBytes(folder_.File(".ddt", c)), 0x8000ull * 512);
    EXPECT_EQ(FileBytes(folder_.File(".ddb", c)), 0x8000u / 8);
    EXPECT_EQ(FileBytes(folder_.File(".fad", c)), at_format[c].entries * 31ull);
    EXPECT_EQ(FileBytes(folder_.File(".fab", c)), at_format[c].entries / 8);
    EXPECT_EQ(FileBytes(folder_.File(".fdb", c)), at_format[c].entries / 8);
    EXPECT_EQ(FileBytes(folder_.File(".fdt", c)), 0u);
    EXPECT_EQ(FileBytes(folder_.File(".vrf", c)), 176u);
    std::vector<uint8_t> sup = ReadAll(folder_.File(".sup", c));
    SuperBlock sb;
    std::memcpy(&sb, sup.data(), sizeof(sb));
    EXPECT_EQ(Value(sb.file_block_count), at_format[c].blocks);
    EXPECT_EQ(Value(sb.free_file_blocks), at_format[c].blocks);
    EXPECT_EQ(Value(sb.inode_count), 0x20000u);
    EXPECT_EQ(Value(sb.free_inodes), 0x20000u - 3);
    EXPECT_EQ(Value(sb.highest_inode), 0u);
    EXPECT_EQ(Value(sb.free_dir_entries), 0x8000u - 2);
    EXPECT_EQ(Value(sb.signature), 0x5257);
    EXPECT_EQ(Value(sb.format_tag), 0x03020100u);
    EXPECT_EQ(Value(sb.flags), 0x8u);
  }

  ASSERT_EQ(Open(&params), kVeskOk);
  // The open gives the diff container twice the master's blocks.
  EXPECT_EQ(params.file_block_count, 81920u);
  EXPECT_EQ(params.inode_count, 0x20000u);
  EXPECT_EQ(Value(Super(1, 0)->file_block_count), 40960u);
  EXPECT_EQ(Value(Super(1, 1)->file_block_count), 81920u);
  EXPECT_EQ(Value(Super(1, 1)->free_file_blocks), 81920u);
  EXPECT_EQ(FileBytes(folder_.File(".fad", 1)), 81920ull * 31);
  EXPECT_EQ(FileBytes(folder_.File(".fab", 1)), 81920u / 8);

  InodeRecord* root = nullptr;
  ASSERT_EQ(veskLoadInode(1, 0, 2, &root), kVeskOk);
  EXPECT_EQ(std::memcmp(root->guid, testing::kRootGuid0, 16), 0);
  EXPECT_EQ(Value(root->file_id), 0x1234u);
  EXPECT_EQ(Value(root->state), kInodeInUse);
  EXPECT_EQ(Value(root->attributes), kAttributeDirectory);
  EXPECT_EQ(Value(root->size), 1024u);
  EXPECT_EQ(Value(root->address_count), 2u);
  EXPECT_EQ(Value(root->entry_count), 2u);
  EXPECT_EQ(veskUnloadInode(1, 0, 2), kVeskOk);
  EXPECT_EQ(veskUninitializeFileSystem(1, 0, 0, cipher_.get()), 2u);

  // Open again: the root's identity now has to match.
  params = TenGibParams(1, folder_.path());
  ASSERT_EQ(Open(&params), kVeskOk);
  EXPECT_EQ(veskUninitializeFileSystem(1, 0, 0, cipher_.get()), 2u);
}

TEST_F(VolumeTest, RootDirectoryStartsWithDotAndDotDot) {
  FsParams params = SmallParams(2, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  InodeRecord* root = nullptr;
  ASSERT_EQ(veskLoadInode(2, 1, 2, &root), kVeskOk);
  std::vector<uint8_t> ddt = ReadAll(folder_.File(".ddt", 1));
  ASSERT_GE(ddt.size(), 1024u);
  // Entry 0 and data block 0 are reserved, so the root's first block is 1.
  const uint8_t* block = ddt.data() + 512;
  DirEntryHeader dot, dotdot;
  std::memcpy(&dot, block, 8);
  std::memcpy(&dotdot, block + 10, 8);
  EXPECT_EQ(Value(dot.inode), 2u);
  EXPECT_EQ(Value(dot.record_length), 10);
  EXPECT_EQ(Value(dot.name_length), 1);
  EXPECT_EQ(Value(dot.type), 2);
  EXPECT_EQ(Value(dotdot.inode), 2u);
  EXPECT_EQ(Value(dotdot.record_length), 502);
  EXPECT_EQ(Value(dotdot.name_length), 2);
  EXPECT_EQ(block[8], '.');
  EXPECT_EQ(block[18], '.');
  EXPECT_EQ(block[20], '.');
  // The second block holds one empty record that covers it.
  DirEntryHeader empty;
  std::memcpy(&empty, ddt.data() + 1024, 8);
  EXPECT_EQ(Value(empty.inode), 0u);
  EXPECT_EQ(Value(empty.record_length), 512);
  // A fresh diff root takes its expected GUID and identifier 0.
  EXPECT_EQ(std::memcmp(root->guid, testing::kRootGuid1, 16), 0);
  EXPECT_EQ(veskUnloadInode(2, 1, 2), kVeskOk);
}

TEST_F(VolumeTest, DataContainerSpaceSizesTheDiffDataFileWithRealBlocks) {
  FsParams params = SmallParams(3, folder_.path(), 16);
  params.data_container_space = 1;
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  EXPECT_EQ(FileBytes(folder_.File(".fdt", 0)), 0u);
  const std::string fdt = folder_.File(".fdt", 1);
  EXPECT_EQ(FileBytes(fdt), 16ull * 262144);
  struct stat st;
  ASSERT_EQ(::stat(fdt.c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 16ull * 262144);  // not sparse
}

// Counts that are not multiples of 8 keep their last bits in the files.
TEST_F(VolumeTest, BitmapFilesHoldTheLastBitsOfOddCounts) {
  FsParams params = SmallParams(4, folder_.path(), 21);
  params.inode_count = 13;
  params.dir_block_count = 11;
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  EXPECT_EQ(FileBytes(folder_.File(".ibm", 0)), 2u);
  EXPECT_EQ(FileBytes(folder_.File(".dab", 0)), 2u);
  EXPECT_EQ(FileBytes(folder_.File(".fab", 0)), 3u);
  ASSERT_EQ(Open(&params), kVeskOk);
  std::vector<uint32_t> made;
  for (uint32_t n; (n = veskCreateInode(4, 0, 0)) != 0xFFFFFFFF;) made.push_back(n);
  ASSERT_EQ(made.size(), 10u);  // inodes 3 to 12
  EXPECT_EQ(made.back(), 12u);
  ASSERT_EQ(veskExpandInode(4, 0, 12, 20, 1), kVeskOk);  // every entry 1 to 20
  EXPECT_EQ(veskUninitializeFileSystem(4, 0, 0, cipher_.get()), 2u);
  std::vector<uint8_t> ibm = ReadAll(folder_.File(".ibm", 0));
  EXPECT_EQ(ibm[1] & 0x10, 0x10);  // inode 12
  std::vector<uint8_t> fab = ReadAll(folder_.File(".fab", 0));
  EXPECT_EQ(fab[2] & 0x10, 0x10);  // entry 20

  params = SmallParams(4, folder_.path(), 21);
  ASSERT_EQ(Open(&params), kVeskOk);
  EXPECT_EQ(veskCreateInode(4, 0, 0), 0xFFFFFFFFu);
}

TEST_F(VolumeTest, ReopenGrowsTheAddressSideByTheNewCount) {
  FsParams params = SmallParams(5, folder_.path(), 64);
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  params.file_block_count = 100;
  ASSERT_EQ(Open(&params), kVeskOk);
  EXPECT_EQ(FileBytes(folder_.File(".fad", 0)), 100u * 31);
  EXPECT_EQ(FileBytes(folder_.File(".fab", 0)), 13u);
  EXPECT_EQ(FileBytes(folder_.File(".fdb", 0)), 13u);
  EXPECT_EQ(Value(Super(5, 0)->file_block_count), 100u);
  EXPECT_EQ(Value(Super(5, 0)->free_file_blocks), 100u);
  // Container 1: formatted with 64 blocks, opened with twice 100.
  EXPECT_EQ(Value(Super(5, 1)->file_block_count), 200u);
  EXPECT_EQ(Value(Super(5, 1)->free_file_blocks), 200u);
}

// Entries in use past a smaller count keep their place, and the free
// counter stops at zero instead of wrapping.
TEST_F(VolumeTest, ReopenNeverCutsBelowEntriesInUse) {
  FsParams params = SmallParams(6, folder_.path(), 64);
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  uint32_t file = veskCreateInode(6, 0, 0);
  ASSERT_EQ(veskExpandInode(6, 0, file, 60, 1), kVeskOk);  // entries 1 to 60
  ASSERT_EQ(veskUninitializeFileSystem(6, 0, 0, cipher_.get()), 2u);

  params = SmallParams(6, folder_.path(), 16);
  ASSERT_EQ(Open(&params), kVeskOk);
  EXPECT_EQ(FileBytes(folder_.File(".fad", 0)), 61u * 31);
  EXPECT_EQ(FileBytes(folder_.File(".fab", 0)), 8u);
  EXPECT_EQ(Value(Super(6, 0)->file_block_count), 16u);
  EXPECT_EQ(Value(Super(6, 0)->free_file_blocks), 0u);
  // And again with the same count: the entries are still kept.
  ASSERT_EQ(veskUninitializeFileSystem(6, 0, 0, cipher_.get()), 2u);
  params = SmallParams(6, folder_.path(), 16);
  ASSERT_EQ(Open(&params), kVeskOk);
  EXPECT_EQ(FileBytes(folder_.File(".fad", 0)), 61u * 31);
  InodeRecord* r = nullptr;
  ASSERT_EQ(veskLoadInode(6, 0, file, &r), kVeskOk);
  EXPECT_EQ(veskGetFileBlkNoByAdBlkNo(6, 0, r->last_address), 59u);
  EXPECT_EQ(veskFileNoToAdBlkNo(6, 0, r, 59), Value(r->last_address));
  EXPECT_EQ(veskUnloadInode(6, 0, file), kVeskOk);
  ASSERT_EQ(veskTruncateInode(6, 0, file, 60), kVeskOk);
  EXPECT_EQ(Value(Super(6, 0)->free_file_blocks), 16u);
}

// A missing or short record with the containers present is no reason to
// format the volume anew: the open checks the files (a half-created inode is
// deleted) and writes a fresh record, which the next open accepts.
TEST_F(VolumeTest, OpenChecksAndRewritesAMissingOrShortRecord) {
  struct Spoil {
    const char* what;
    uint8_t slot;
    uint32_t container;
    bool remove;
  };
  const Spoil cases[] = {{"missing master record", 7, 0, true}, {"short diff record", 8, 1, false}};
  for (const Spoil& spoil : cases) {
    SCOPED_TRACE(spoil.what);
    TempFolder folder;
    FsParams params = SmallParams(spoil.slot, folder.path());
    ASSERT_EQ(FormatAndFinish(params), kVeskOk);
    ASSERT_EQ(Open(&params), kVeskOk);
    const uint32_t half = veskCreateInode(spoil.slot, spoil.container, 0);  // stays in state 1
    ASSERT_EQ(veskUninitializeFileSystem(spoil.slot, 0, 0, cipher_.get()), 2u);
    const std::string record = folder.File(".vrf", spoil.container);
    if (spoil.remove) {
      ASSERT_EQ(::unlink(record.c_str()), 0);
    } else {
      ASSERT_EQ(::truncate(record.c_str(), 100), 0);
    }

    ASSERT_EQ(Open(&params), kVeskOk);
    InodeRecord* r = nullptr;
    EXPECT_EQ(veskLoadInode(spoil.slot, spoil.container, half, &r), kVeskInodeInvalid);
    EXPECT_EQ(FileBytes(record), 176u);
    ASSERT_EQ(veskUninitializeFileSystem(spoil.slot, 0, 0, cipher_.get()), 2u);
    EXPECT_EQ(Open(&params), kVeskOk);
    ASSERT_EQ(veskUninitializeFileSystem(spoil.slot, 0, 0, cipher_.get()), 2u);
  }
}

// With the containers gone as well, the answer stays "cannot open" (on which
// the client formats), and nothing is created.
TEST_F(VolumeTest, OpenAnswersCantOpenWhenRecordAndContainersAreMissing) {
  FsParams params = SmallParams(8, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  for (const char* extension : kExtensions) {
    ASSERT_EQ(::unlink(folder_.File(extension, 0).c_str()), 0);
  }
  EXPECT_EQ(Open(&params), kVeskCantOpenContainers);
  EXPECT_FALSE(Exists(folder_.File(".sup", 0)));
  EXPECT_FALSE(Exists(folder_.File(".vrf", 0)));
  SuperBlock* sb = nullptr;
  EXPECT_EQ(veskLoadSuper(8, 0, &sb), kVeskError);
}

TEST_F(VolumeTest, OpenAnswersVersionMismatchForAnotherFormatTag) {
  FsParams params = SmallParams(9, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  const uint32_t other_tag = 0x03020101;
  testing::WriteAt(folder_.File(".sup", 1), 56, &other_tag, 4);
  EXPECT_EQ(Open(&params), kVeskVersionMismatch);
  SuperBlock* sb = nullptr;
  EXPECT_EQ(veskLoadSuper(9, 0, &sb), kVeskError);
}

TEST_F(VolumeTest, OpenAnswersRootGuidMismatchAndLeavesTheSlotClosed) {
  FsParams params = SmallParams(10, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);  // the fresh roots take their GUIDs
  ASSERT_EQ(veskUninitializeFileSystem(10, 0, 0, cipher_.get()), 2u);

  FsParams other = SmallParams(10, folder_.path());
  other.root_guids[1][15] ^= 1;
  EXPECT_EQ(Open(&other), kVeskRootGuidMismatch);
  SuperBlock* sb = nullptr;
  EXPECT_EQ(veskLoadSuper(10, 0, &sb), kVeskError);
  // The folder is free again: the right identity opens it.
  params = SmallParams(10, folder_.path());
  EXPECT_EQ(Open(&params), kVeskOk);
}

// A handle without a cipher context would fail every read and write of the
// open volume: the open refuses it and leaves the slot closed.
TEST_F(VolumeTest, OpenRefusesACipherHandleItCannotKey) {
  FsParams params = SmallParams(21, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  CipherHandle no_context{};
  no_context.disabled = 1;
  Guid group = TestGroup();
  params = SmallParams(21, folder_.path());
  EXPECT_EQ(veskInitializeFileSystem(&params, &no_context, &group), kVeskError);
  SuperBlock* sb = nullptr;
  EXPECT_EQ(veskLoadSuper(21, 0, &sb), kVeskError);
  params = SmallParams(21, folder_.path());
  EXPECT_EQ(Open(&params), kVeskOk);
}

TEST_F(VolumeTest, OpenAnswersCantOpenForAMissingFileAndRollsBack) {
  FsParams params = SmallParams(11, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(::unlink(folder_.File(".itb", 1).c_str()), 0);
  EXPECT_EQ(Open(&params), kVeskCantOpenContainers);
  SuperBlock* sb = nullptr;
  EXPECT_EQ(veskLoadSuper(11, 0, &sb), kVeskError);
  EXPECT_EQ(veskCreateInode(11, 0, 0), 0xFFFFFFFFu);
  // The folder lock was given back: another slot can format the folder.
  FsParams again = SmallParams(12, folder_.path());
  EXPECT_EQ(FormatAndFinish(again), kVeskOk);
}

// A second user of the same folder, even from another slot of this process,
// is refused with a plain error and never told to format.
TEST_F(VolumeTest, SecondOpenOfAFolderIsRefused) {
  FsParams params = SmallParams(13, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  std::vector<uint8_t> itb = ReadAll(folder_.File(".itb", 0));

  FsParams second = SmallParams(14, folder_.path());
  EXPECT_EQ(Open(&second), kVeskError);
  EXPECT_EQ(VeskFormat(&second), kVeskError);
  EXPECT_EQ(ReadAll(folder_.File(".itb", 0)), itb);
  // The same slot cannot be opened twice either.
  FsParams same = SmallParams(13, folder_.path());
  EXPECT_EQ(Open(&same), kVeskError);
  SuperBlock* sb = nullptr;
  EXPECT_EQ(veskLoadSuper(13, 0, &sb), kVeskOk);
}

// Files changed behind the verification record (as after a crash) are
// checked at open: a half-created inode is deleted.
TEST_F(VolumeTest, OpenChecksFilesTheRecordDoesNotVouchFor) {
  FsParams params = SmallParams(15, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  uint32_t half = veskCreateInode(15, 0, 0);  // stays in state 1
  uint32_t whole = veskCreateInode(15, 0, 0);
  InodeRecord* r = nullptr;
  ASSERT_EQ(veskLoadInode(15, 0, whole, &r), kVeskOk);
  r->state = kInodeInUse;
  EXPECT_EQ(veskUnloadInode(15, 0, whole), kVeskOk);
  ASSERT_EQ(veskUninitializeFileSystem(15, 0, 0, cipher_.get()), 2u);
  // A close in order vouches for the files as they are; spoil the record as
  // a crash would have left it stale.
  std::vector<uint8_t> record = ReadAll(folder_.File(".vrf", 0));
  record[0] ^= 0xFF;
  testing::WriteAt(folder_.File(".vrf", 0), 0, record.data(), record.size());

  ASSERT_EQ(Open(&params), kVeskOk);
  EXPECT_EQ(veskLoadInode(15, 0, half, &r), kVeskInodeInvalid);
  ASSERT_EQ(veskLoadInode(15, 0, whole, &r), kVeskOk);
  EXPECT_EQ(veskUnloadInode(15, 0, whole), kVeskOk);
  EXPECT_EQ(veskCreateInode(15, 0, 0), half);  // its bit was cleared
}

// A slot a faulted handler worked on: no record vouches for its files, even
// after a kill before the close, and the next open checks them.
TEST_F(VolumeTest, ADistrustedSlotIsCheckedAtItsNextOpen) {
  FsParams params = SmallParams(15, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  const uint32_t half = veskCreateInode(15, 0, 0);  // stays in state 1
  veskDistrustSlot(15);
  for (uint32_t c : {0u, 1u}) EXPECT_FALSE(Exists(folder_.File(".vrf", c)));
  ASSERT_EQ(veskUninitializeFileSystem(15, 0, 0, cipher_.get()), 2u);
  for (uint32_t c : {0u, 1u}) EXPECT_FALSE(Exists(folder_.File(".vrf", c)));

  ASSERT_EQ(Open(&params), kVeskOk);
  InodeRecord* r = nullptr;
  EXPECT_EQ(veskLoadInode(15, 0, half, &r), kVeskInodeInvalid);
  // The mark lasts one session: the next close in order vouches again.
  ASSERT_EQ(veskUninitializeFileSystem(15, 0, 0, cipher_.get()), 2u);
  for (uint32_t c : {0u, 1u}) EXPECT_EQ(FileBytes(folder_.File(".vrf", c)), 176u);
  veskDistrustSlot(15);  // closed: nothing to mark
  EXPECT_EQ(FileBytes(folder_.File(".vrf", 0)), 176u);
}

TEST_F(VolumeTest, WipeOverwritesAndDeletesEveryFile) {
  FsParams params = SmallParams(16, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  // Keep second names for the data file and the inode table, so their
  // content can be seen after the wipe has unlinked them.
  const std::string data_copy = folder_.path() + "/data-link";
  const std::string itb_copy = folder_.path() + "/itb-link";
  ASSERT_EQ(::link(folder_.File(".fdt", 0).c_str(), data_copy.c_str()), 0);
  ASSERT_EQ(::link(folder_.File(".itb", 0).c_str(), itb_copy.c_str()), 0);
  std::vector<uint8_t> secret(4096, 0x5A);
  testing::WriteAt(data_copy, 0, secret.data(), secret.size());

  EXPECT_EQ(veskUninitializeFileSystem(16, 0, 1, cipher_.get()), 2u);
  for (uint32_t c = 0; c < 2; ++c) {
    for (const char* extension : kExtensions) {
      EXPECT_FALSE(Exists(folder_.File(extension, c))) << extension << c;
    }
  }
  std::vector<uint8_t> data_after = ReadAll(data_copy);
  ASSERT_EQ(data_after.size(), secret.size());
  EXPECT_NE(data_after, secret);
  std::vector<uint8_t> itb_after = ReadAll(itb_copy);
  EXPECT_NE(itb_after, std::vector<uint8_t>(itb_after.size(), 0));
}

TEST_F(VolumeTest, FormatDeletesTheQueueDatabase) {
  const std::string queue = folder_.path() + "/veskop.dat";
  { std::ofstream(queue) << "queue"; }
  ASSERT_TRUE(Exists(queue));
  FsParams params = SmallParams(17, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  EXPECT_FALSE(Exists(queue));
}

TEST_F(VolumeTest, FormatRefusesUnusableFigures) {
  struct Case {
    const char* what;
    void (*spoil)(FsParams&);
  };
  const Case cases[] = {
      {"slot 26", [](FsParams& p) { p.drive_slot = 26; }},
      {"no folder", [](FsParams& p) { p.container_folder[0] = 0; }},
      {"file block not whole sectors", [](FsParams& p) { p.file_block_size = 1000; }},
      {"directory block 0", [](FsParams& p) { p.dir_block_size = 0; }},
      {"no file blocks", [](FsParams& p) { p.file_block_count = 0; }},
      {"root needs every directory block", [](FsParams& p) { p.root_dir_blocks = 64; }},
      {"superblock too small", [](FsParams& p) { p.superblock_size = 512; }},
  };
  for (const Case& c : cases) {
    FsParams params = SmallParams(18, folder_.path());
    c.spoil(params);
    EXPECT_EQ(VeskFormat(&params), kVeskError) << c.what;
    EXPECT_FALSE(Exists(folder_.File(".sup", 0))) << c.what;
  }
}

TEST_F(VolumeTest, FlushAnswersOkOnlyWhileOpen) {
  FsParams params = SmallParams(19, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  EXPECT_EQ(veskFlushFileSystem(19, 0), kVeskError);
  ASSERT_EQ(Open(&params), kVeskOk);
  EXPECT_EQ(veskFlushFileSystem(19, 0), kVeskOk);
  EXPECT_EQ(veskFlushFileSystem(19, 1), kVeskOk);
}

TEST_F(VolumeTest, CloseTwiceWithoutChangesWritesTheSameRecord) {
  FsParams params = SmallParams(20, folder_.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  ASSERT_EQ(veskUninitializeFileSystem(20, 0, 0, cipher_.get()), 2u);
  std::vector<uint8_t> first = ReadAll(folder_.File(".vrf", 0));
  params = SmallParams(20, folder_.path());  // the open wrote figures back
  ASSERT_EQ(Open(&params), kVeskOk);
  ASSERT_EQ(veskUninitializeFileSystem(20, 0, 0, cipher_.get()), 2u);
  EXPECT_EQ(ReadAll(folder_.File(".vrf", 0)), first);
  EXPECT_NE(first, std::vector<uint8_t>(176, 0));
}

// Damaged superblock figures and file sizes: each is either refused, with no
// file of the folder changed, or (where the figure is not one the container
// depends on) opened with every byte of a file read back as written.
TEST_F(VolumeTest, DamagedFiguresAreRefusedBeforeAnyFileChanges) {
  struct Damage {
    const char* what;
    uint32_t container;
    const char* extension;
    uint64_t offset;  // where `value` goes, or UINT64_MAX to cut the file to `value` bytes
    uint32_t value;
    bool refused;
  };
  const uint64_t kCut = UINT64_MAX;
  const Damage cases[] = {
      // One flipped byte: 0x00040000 becomes 0x00340000 (3.4 MB).
      {"file block size 3.4 MB", 0, ".sup", 34, 0x34, true},
      {"file block size of 16 MiB", 0, ".sup", 32, 0x01000000, true},
      {"file block size below a sector", 0, ".sup", 32, 256, true},
      {"diff container's file block size halved", 1, ".sup", 32, 0x20000, true},
      {"directory block size not a power of two", 0, ".sup", 36, 1536, true},
      {"directory block size of 64 KiB", 1, ".sup", 36, 0x10000, true},
      {"inode count one higher", 0, ".sup", 4, 257, true},
      {"directory block count one lower", 1, ".sup", 24, 63, true},
      {"file block count past the address entries", 0, ".sup", 16, 65, true},
      {"free inodes past the count", 0, ".sup", 8, 300, true},
      {"highest inode outside the table", 1, ".sup", 12, 256, true},
      {"free directory entries past the count", 0, ".sup", 28, 65, true},
      {"free file blocks past the count", 0, ".sup", 20, 65, true},
      {"superblock size", 0, ".sup", 0, 8192, true},
      {"signature", 1, ".sup", 48, 0x5258, true},
      {"inode table cut by one record", 0, ".itb", kCut, 255 * 214, true},
      {"directory data cut", 1, ".ddt", kCut, 63 * 512, true},
      {"address table not whole entries", 0, ".fad", kCut, 64 * 31 - 1, true},
      {"address bitmap cut", 1, ".fab", kCut, 7, true},
      {"data file not whole blocks", 0, ".fdt", kCut, 8388608 + 512, true},
      // Figures nothing depends on.
      {"volume label", 0, ".sup", 104, 0x00410041, false},
      {"reserved bytes", 1, ".sup", 200, 0xFFFFFFFF, false},
      {"dirty block count", 0, ".sup", 60, 7, false},
      // A crash while the open resized the address files one after another.
      {"address table grown, its bitmaps not yet", 0, ".fad", kCut, 128 * 31, false},
      {"address table shrunk, its bitmaps not yet", 1, ".fab", kCut, 64, false},
  };
  const std::vector<uint8_t> content = [] {
    std::vector<uint8_t> bytes(300000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
  }();
  // One volume holding one file, copied afresh for each case.
  const uint8_t slot = 21;
  TempFolder original;
  FsParams params = SmallParams(slot, original.path());
  ASSERT_EQ(FormatAndFinish(params), kVeskOk);
  ASSERT_EQ(Open(&params), kVeskOk);
  const uint32_t n = veskCreateInode(slot, 0, 0);
  ASSERT_NE(n, kNoInode);
  uint32_t done = 0;
  ASSERT_EQ(veskWriteInode(slot, 0, n, 0, 0, static_cast<uint32_t>(content.size()), content.data(),
                           &done, 0, cipher_.get(), 0),
            kVeskOk);
  InodeRecord* record = nullptr;
  ASSERT_EQ(veskLoadInode(slot, 0, n, &record), kVeskOk);
  record->state = kInodeInUse;
  ASSERT_EQ(veskUnloadInode(slot, 0, n), kVeskOk);
  ASSERT_EQ(veskUninitializeFileSystem(slot, 0, 0, cipher_.get()), 2u);

  for (const Damage& d : cases) {
    TempFolder folder;
    for (uint32_t c = 0; c < 2; ++c) {
      for (const char* extension : kExtensions) {
        std::filesystem::copy_file(original.File(extension, c), folder.File(extension, c));
      }
    }
    const std::string path = folder.File(d.extension, d.container);
    if (d.offset == kCut) {
      ASSERT_EQ(::truncate(path.c_str(), d.value), 0) << d.what;
    } else {
      testing::WriteAt(path, d.offset, &d.value, sizeof(d.value));
    }
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t c = 0; c < 2; ++c) {
      for (const char* extension : kExtensions)
        before.push_back(ReadAll(folder.File(extension, c)));
    }

    params = SmallParams(slot, folder.path());
    if (d.refused) {
      EXPECT_EQ(Open(&params), kVeskError) << d.what;
      size_t i = 0;
      for (uint32_t c = 0; c < 2; ++c) {
        for (const char* extension : kExtensions) {
          EXPECT_EQ(ReadAll(folder.File(extension, c)), before[i++])
              << d.what << ": " << extension << c << " changed";
        }
      }
      SuperBlock* sb = nullptr;
      EXPECT_EQ(veskLoadSuper(slot, 0, &sb), kVeskError) << d.what;
    } else {
      ASSERT_EQ(Open(&params), kVeskOk) << d.what;
      std::vector<uint8_t> back(content.size());
      ASSERT_EQ(veskReadInode(slot, 0, n, 0, 0, static_cast<uint32_t>(back.size()), back.data(),
                              &done, 0, cipher_.get()),
                kVeskOk)
          << d.what;
      EXPECT_EQ(back, content) << d.what;
      EXPECT_EQ(veskUninitializeFileSystem(slot, 0, 0, cipher_.get()), 2u);
    }
  }
}

}  // namespace
}  // namespace vesk::core
