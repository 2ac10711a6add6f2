// A formatted and opened volume with its two trees loaded, for the tests and
// benchmarks of the trees and the namespace operations.
#ifndef VESK_CLIENT_VOLUME_TREE_TEST_SUPPORT_H_
#define VESK_CLIENT_VOLUME_TREE_TEST_SUPPORT_H_

#include <cassert>
#include <map>
#include <string>
#include <vector>

#include "client/volume/mcb_load.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "core/core_test_support.h"
#include "core/vesk_core.h"

namespace vesk::client::testing {

inline core::FsParams TreeParams(uint8_t slot, const std::string& folder, uint32_t inodes,
                                 uint32_t blocks = 64) {
  core::FsParams p = core::testing::SmallParams(slot, folder, blocks);
  p.inode_count = inodes;
  p.dir_block_count = inodes / 2 + 64;
  return p;
}

class TreeVolume {
 public:
  explicit TreeVolume(uint8_t slot = 7, uint32_t inodes = 1024, uint32_t blocks = 64)
      : slot_(slot) {
    Open(folder_.path(), true, inodes, blocks);
  }
  // The volume in `folder`, which outlives the object (a process killed
  // with it open leaves it for the next run): formatted first when
  // `format`, else opened as an earlier run left it.
  TreeVolume(uint8_t slot, const std::string& folder, bool format, uint32_t inodes = 1024,
             uint32_t blocks = 64)
      : slot_(slot) {
    Open(folder, format, inodes, blocks);
  }
  ~TreeVolume() {
    FreeContainerTree(slot_, 0);
    FreeContainerTree(slot_, 1);
    veskUninitializeFileSystem(slot_, 0, 1, cipher_.get());
  }
  TreeVolume(const TreeVolume&) = delete;
  TreeVolume& operator=(const TreeVolume&) = delete;

 private:
  void Open(const std::string& folder, bool format, uint32_t inodes, uint32_t blocks) {
    static const bool table_made = CreateVolumeTable() == kVeskOk;
    (void)table_made;
    context_ = GetDriveContext(slot_);
    core::FsParams params = TreeParams(slot_, folder, inodes, blocks);
    ok_ = context_ != nullptr &&
          (!format || (VeskFormat(&params) == kVeskOk && VeskFinishFormat(slot_, 0, 0) == 2));
    params = TreeParams(slot_, folder, inodes, blocks);
    Guid group = core::testing::TestGroup();
    ok_ = ok_ && veskInitializeFileSystem(&params, cipher_.get(), &group) == kVeskOk;
    if (ok_) {
      context_->fs_params = params;
      ok_ = LoadContainerTrees(context_) == kVeskOk;
    }
  }

 public:
  bool ok() const { return ok_; }
  int32_t drive() const { return slot_; }
  Mcb* root(int32_t container = 0) const { return TreeRoot(slot_, container); }

  // Frees container `c`'s tree and builds it again from the container.
  TreeLoadReport Reload(int32_t c = 0) {
    FreeContainerTree(slot_, c);
    TreeLoadReport report;
    [[maybe_unused]] const ResultCode rc = LoadContainerTree(slot_, c, &report);
    assert(rc == kVeskOk);  // the fixture's own container always loads
    return report;
  }

  Mcb* Create(Mcb* parent, std::u16string_view name, bool directory, uint64_t size = 0,
              uint64_t file_id = 0, int32_t c = 0) {
    NewInodeFields f;
    f.attributes = directory ? core::kAttributeDirectory : 0;
    f.size = size;
    f.file_id = file_id;
    return InternalCreateInode(slot_, c, parent->record, name, f);
  }

  // Every node below the root as "path -> inode" ("d" suffix for a
  // directory), walked through the public links.
  std::map<std::u16string, uint32_t> Snapshot(int32_t c = 0) const {
    std::map<std::u16string, uint32_t> out;
    std::vector<std::pair<const Mcb*, std::u16string>> stack{{root(c), u""}};
    while (!stack.empty()) {
      auto [node, path] = stack.back();
      stack.pop_back();
      for (const Mcb* k = node->first_child; k != nullptr; k = k->next_sibling) {
        const bool dir = (k->record->attributes & core::kAttributeDirectory) != 0;
        std::u16string p = path + u"\\" + k->name;
        out[p + (dir ? u"/" : u"")] = k->inode_number;
        stack.push_back({k, p});
      }
    }
    return out;
  }

 private:
  int32_t slot_;
  core::testing::TempFolder folder_;
  core::testing::Cipher cipher_;
  DriveContext* context_ = nullptr;
  bool ok_ = false;
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_VOLUME_TREE_TEST_SUPPORT_H_
