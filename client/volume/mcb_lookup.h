// Lookups in a container tree: children by file id, GUID or name, special
// folders, whole-tree searches, paths to nodes, and subtree sizes. Each takes
// the container's tree lock; a node handed back stays valid only while the
// caller holds that lock or holds the node (McbHold).
#ifndef VESK_CLIENT_VOLUME_MCB_LOOKUP_H_
#define VESK_CLIENT_VOLUME_MCB_LOOKUP_H_

#include <cstdint>
#include <string_view>

#include "client/common/server_flags.h"
#include "client/volume/mcb.h"
#include "util/vesk_util.h"

namespace vesk::client {

// Special-folder kinds: children of a root whose server flags have
// kServerSpecialFolder and the kind's bit (client/common/server_flags.h).
enum SpecialFolderKind : int {
  kReceivedDocsKind = 0,  // kServerInboxFolder
  kDiffKind = 1,          // kServerDiffFolder
  kKind2 = 2,             // kServerKind2Folder
  kDeletedKind = 3,       // kServerLocalOnlyChildren
  kPriorityKind = 4,      // kServerPriorityFolder
  kKind5 = 5,             // kServerHoldingFolder
};
// The server-flag bit of a kind; 0 for an unknown kind.
uint32_t SpecialFolderKindBit(int kind);

// The first child of `parent` whose record has the file id / GUID; none
// when the parent has no record or no child matches.
Mcb* FindChildMcbByFileId(int32_t drive, int32_t container, Mcb* parent, uint64_t file_id);
Mcb* FindChildMcbByFileUuid(int32_t drive, int32_t container, Mcb* parent, const Guid& guid);
// The child of `parent` named `name` under the one case fold; none when the
// parent has no record. Constant time through the parent's name index.
Mcb* FindChildMcbByName(int32_t drive, int32_t container, Mcb* parent, std::u16string_view name);

// The root's child that is the special folder of `kind`; none for an
// unknown kind or when there is none.
Mcb* GetSpecialFolderMcb(int32_t drive, int32_t container, int kind);

// Whole-tree searches from the root, and their workers below `start`
// (start's siblings excluded). Detached nodes and "." / ".." are passed.
// FindMcbByFileId remembers where each id was found, so repeated lookups
// of one id do not walk the tree.
Mcb* FindMcbByFileId(int32_t drive, int32_t container, uint64_t file_id);
Mcb* FindMcbByFileUuid(int32_t drive, int32_t container, const Guid& guid);
Mcb* FindMcbByFileIdUnder(int32_t drive, int32_t container, Mcb* start, uint64_t file_id);
Mcb* FindMcbByFileUuidUnder(int32_t drive, int32_t container, Mcb* start, const Guid& guid);

// Bytes of the files below and at `node` whose flag word lacks
// kFlagDataToSend.
uint64_t GetSubtreeFileSize(int32_t drive, int32_t container, Mcb* node);

// Most components a path may have.
inline constexpr int kMaxPathComponents = 127;

// Resolves a container path ("\a\b"; "\" is the root). True when found,
// with the inode number and node; false (inode kNoInode) otherwise. A path
// of more than kMaxPathComponents components is not found.
bool FindInodeByPath(int32_t drive, int32_t container, std::u16string_view path, uint32_t* inode,
                     Mcb** node);

// The node of a full drive path ("X:\a\b"); none without a colon.
Mcb* FindMcbByDrivePath(int32_t drive, int32_t container, std::u16string_view path);

// True when `node` or one of its ancestors (root included) is named `name`.
bool IsNameOnMcbPath(int32_t drive, int32_t container, Mcb* node, std::u16string_view name);

// Sync flag kSyncPathFlag of the item at a full drive path in container 0; false
// when not found.
bool TestPathInodeFlag(int32_t drive, std::u16string_view path);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_MCB_LOOKUP_H_
