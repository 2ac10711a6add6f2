#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/volume/mcb_tree.h"

namespace vesk::client {
namespace {

class DiffChainConcurrencyTest : public testing::DiffVolumeTest {};

// A diff inode deleted on one thread while another makes one: the number
// freed may be the one handed to the new inode, whose tree node must then
// find the old one gone. A received diff inode that cannot be made leaves
// its file a version short for good.
TEST_F(DiffChainConcurrencyTest, ADiffInodeMadeWhileAnotherIsDeletedIsAlwaysMade) {
  constexpr int kRounds = 3000;
  std::atomic<int> failed{0};
  auto churn = [&] {
    for (int i = 0; i < kRounds; ++i) {
      NewInodeFields f;
      core::InodeRecord* made = CreateNamedDiffInode(drive(), &f);
      if (made == nullptr) {
        failed.fetch_add(1);
        continue;
      }
      const uint32_t inode = made->inode_number;
      if (DeleteDiffInode(drive(), inode) != kVeskOk) failed.fetch_add(1);
    }
  };
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) others.emplace_back(churn);
  churn();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Nothing is left behind in the Diff folder.
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive(), kDiffContainer));
  EXPECT_EQ(diff_folder_->first_child, nullptr);
}

}  // namespace
}  // namespace vesk::client
