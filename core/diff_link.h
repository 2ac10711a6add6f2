// The diff link of a master: the diff_inode field of a record of container
// 0, naming the diff inode of container 1 its reads fall through to.
//
// The client changes a link under its tree lock, and its open path reads it
// under that lock. The data path cannot: a read request holds container 0's
// reader lock while it calls into the client, which takes tree locks, so
// the tree lock may not be taken under the container lock. Nor should a
// writer of the link take container 0's writer lock under the tree lock: it
// would wait for such a read, which waits in turn for the client's locks
// (tree and node locks of container 1), so every one of those would need an
// order against the tree lock. So the link has a mutex of its own, a leaf:
// held for one load or one store and never while another lock is taken.
// Every store takes it, and so does every read made outside the tree lock.
// (The field is packed at an offset an atomic may not use, and the stored
// layout stays as it is.)
#ifndef VESK_CORE_DIFF_LINK_H_
#define VESK_CORE_DIFF_LINK_H_

#include <cstdint>

#include "core/container.h"
#include "core/records.h"

namespace vesk::core {

// The link of `master`, a record of `master_c`.
uint32_t LoadDiffLink(Container& master_c, const InodeRecord* master) EXCLUDES(master_c.link_mutex);
// `master`'s link := `link` (kNoInode to unlink).
void StoreDiffLink(Container& master_c, InodeRecord* master, uint32_t link)
    EXCLUDES(master_c.link_mutex);

}  // namespace vesk::core

#endif  // VESK_CORE_DIFF_LINK_H_
