#include "core/consistency_check.h"

#include "core/inode_ops.h"

namespace vesk::core {
namespace {

// Follows the chain from its first entry. It is broken when it holds more
// entries than the address count says, when an entry other than the last
// has no next, when a link leaves the table, or when it ends early.
template <typename Entry>
bool ChainIsBroken(const InodeRecord& r, bool (Container::*valid)(uint32_t) const,
                   Entry* (Container::*entry)(uint32_t) const, const Container& c) {
  uint32_t count = 0;
  for (uint32_t at = r.first_address; at != 0;) {
    if (!(c.*valid)(at) || ++count > r.address_count) return true;
    const uint32_t next = (c.*entry)(at)->next;
    if (next == 0 && at != r.last_address) return true;
    at = next;
  }
  return count != r.address_count;
}

}  // namespace

ResultCode CheckContainer(Container& c) {
  const uint64_t block_size = c.figures.file_block_size;
  for (uint32_t n = kFirstUserInode; n < c.figures.inode_count; ++n) {
    InodeRecord* r = c.inode(n);
    if (r->state == kInodeFree) continue;
    const bool directory = (r->attributes & kAttributeDirectory) != 0;
    if (r->state == kInodeInUse) {
      const uint64_t needed = (r->size + block_size - 1) / block_size;
      if (needed > r->address_count) continue;  // may still be grown
      const bool broken = directory
                              ? ChainIsBroken(*r, &Container::ValidDirAd, &Container::dir_ad, c)
                              : ChainIsBroken(*r, &Container::ValidFileAd, &Container::file_ad, c);
      if (!broken) continue;
    }
    if (directory) {
      TruncateDirChain(c, r, r->address_count);
    } else {
      TruncateFileChain(c, r, r->address_count);
    }
    DeleteInode(c, n);
  }
  return kVeskOk;
}

}  // namespace vesk::core
