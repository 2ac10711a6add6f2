/*
 * Reads and writes a master's diff link, each under the container's link mutex, held for just that
 * one load or store.
 */
#include "core/diff_link.h"

namespace vesk::core {

uint32_t LoadDiffLink(Container& master_c, const InodeRecord* master) {
  MutexLock lock(master_c.link_mutex);
  return master->diff_inode;
}

void StoreDiffLink(Container& master_c, InodeRecord* master, uint32_t link) {
  MutexLock lock(master_c.link_mutex);
  master->diff_inode = link;
}

}  // namespace vesk::core
