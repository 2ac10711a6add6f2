// The tests the access check and later handlers make on an inode: where it
// lies (special folders, protected directories), which access class its
// directories give, whether its local data is complete, and whether it is
// fetched on demand.
#ifndef VESK_CLIENT_FS_ACCESS_RULES_H_
#define VESK_CLIENT_FS_ACCESS_RULES_H_

#include <cstdint>

#include "client/volume/drive_context.h"
#include "client/volume/mcb.h"
#include "core/records.h"

namespace vesk::client {

// 1 when `inode` lies under the main-container folder whose number is in
// special-folder slot `folder`; the folder itself counts only when
// `include_folder`. 0 when the slot holds no folder.
int IsUnderSpecialFolder(int32_t drive, uint32_t inode, SpecialFolder folder, bool include_folder);
int IsUnderInboxFolder(int32_t drive, uint32_t inode, bool include_folder);
int IsUnderPriorityFolder(int32_t drive, uint32_t inode, bool include_folder);
int IsUnderProtectedFolder(int32_t drive, uint32_t inode, bool include_folder);

// True when a directory above `node` (not the node itself) carries the
// server's protected-folder flag. Walks under the tree lock, bounded.
bool IsUnderProtectedDirectory(int32_t drive, Mcb* node);

// Access classes of a folder's members, and the bits of a record's
// access-list word (InodeRecord::acl_word) that give them: of the bits set,
// attributes-only wins, then full.
inline constexpr int kAccessClassAttributesOnly = 0x1;  // attributes and listing only
inline constexpr int kAccessClassNoDelete = 0x2;
inline constexpr int kAccessClassFull = 0x4;

// The access class that the directories above `node` give on a drive that
// is neither personal nor full-rights. The first node up with an access-list
// word decides; the root gives kAccessClassNoDelete. Walks under the tree
// lock, bounded.
int GetInodeAccessClass(int32_t drive, Mcb* node);

// 1 when the file's local data is not complete: never when delete is
// wanted; when its stamp differs from its node's, or the server has a newer
// state not yet fetched (kSyncNoDiffInode); unless on demand, when its diff inode is
// still being filled.
int IsInodeDataIncomplete(int32_t drive, const core::InodeRecord* record, Mcb* node,
                          bool delete_wanted, bool on_demand);

// 1 when the drive fetches contents on demand and the inode is a directory
// or a file its node marks for fast download.
int IsDeferredFetchInode(int32_t drive, uint32_t inode);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_ACCESS_RULES_H_
