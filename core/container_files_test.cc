/*
 * Checks the format arithmetic without creating files: FormatFigures and FormatFileSizes for a 10
 * GiB volume, the extra blocks the diff container gets per whole GiB, the entry caps, and how
 * ContainerFolder handles unterminated or empty text.
 */
#include "core/container_files.h"

#include <gtest/gtest.h>

#include "core/core_test_support.h"

namespace vesk::core {
namespace {

// The figures of a 10 GiB volume with the data container pre-sized, without
// making the 11 GiB of files they describe.
TEST(ContainerFilesTest, TenGibFiguresAndSizesWithThePresizedDataFile) {
  FsParams params = testing::TenGibParams(0, "/nowhere");
  params.data_container_space = 1;
  ContainerFigures f0, f1;
  ASSERT_TRUE(FormatFigures(params, 0, &f0));
  ASSERT_TRUE(FormatFigures(params, 1, &f1));
  EXPECT_EQ(f0.file_block_count, 40960u);
  EXPECT_EQ(f0.file_ad_count, 40960u);
  // 10 GiB is ten whole GiB, so container 1 gains 10 × 512 extra blocks of 256 KiB.
  EXPECT_EQ(f1.file_block_count, 40960u + 10 * 512);
  EXPECT_EQ(f1.file_ad_count, 46080u);

  FileSizes s0 = FormatFileSizes(f0, false);
  FileSizes s1 = FormatFileSizes(f1, true);
  EXPECT_EQ(s0[kFdt], 0u);
  EXPECT_EQ(s1[kFdt], 46080ull * 262144);  // 11.25 GiB of real blocks
  EXPECT_EQ(s1[kFad], 46080ull * 31);
  // One bit per entry: 46080 / 8 = 5760 bytes.
  EXPECT_EQ(s1[kFab], 5760u);
  // The inode table is the inode count times a 214-byte record.
  EXPECT_EQ(s0[kItb], 0x20000ull * 214);
  uint64_t metadata = 0;
  for (int i = 0; i < kFileCount; ++i) metadata += i == kFdt ? 0 : s1[i];
  EXPECT_LT(metadata, 50ull << 20);
}

TEST(ContainerFilesTest, DiffContainerGetsAnEighthMorePerWholeGib) {
  FsParams params = testing::SmallParams(0, "/nowhere", 6000);  // 1.46 GiB: one whole GiB
  ContainerFigures f1;
  ASSERT_TRUE(FormatFigures(params, 1, &f1));
  EXPECT_EQ(f1.file_block_count, 6000u + 512);
  params.file_block_count = 3000000;  // 732 GiB: past the cap of entries
  ASSERT_TRUE(FormatFigures(params, 1, &f1));
  // 3,000,000 blocks of 256 KiB are about 732.4 GiB, so 732 whole GiB add 512 blocks each. The
  // total of 3,374,784 stays under container 1's cap, so the entry count equals the block count.
  EXPECT_EQ(f1.file_block_count, 3000000u + 732 * 512);
  EXPECT_EQ(f1.file_ad_count, 3000000u + 732 * 512);
  ContainerFigures f0;
  ASSERT_TRUE(FormatFigures(params, 0, &f0));
  EXPECT_EQ(f0.file_ad_count, 65536u);
}

TEST(ContainerFilesTest, FolderTextMustBeTerminatedAndNonEmpty) {
  FsParams params = testing::SmallParams(0, "/some/folder");
  EXPECT_EQ(ContainerFolder(params), "/some/folder");
  for (char16_t& unit : params.container_folder) unit = u'a';
  // With every unit set and no terminator inside the field, the text is rejected.
  EXPECT_EQ(ContainerFolder(params), "");
  params.container_folder[0] = 0;
  EXPECT_EQ(ContainerFolder(params), "");
}

}  // namespace
}  // namespace vesk::core
