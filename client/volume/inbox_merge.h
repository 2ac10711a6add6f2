// The merge of a received tree into the received-documents folder, and the
// helpers on received nodes that the merges share.
#ifndef VESK_CLIENT_VOLUME_INBOX_MERGE_H_
#define VESK_CLIENT_VOLUME_INBOX_MERGE_H_

#include <cstdint>
#include <string>

#include "client/volume/namespace_ops.h"
#include "client/volume/recv_tree_node.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// Longest placeholder name.
inline constexpr size_t kMaxPlaceholderUnits = 127;

// The first child of `node` (chain order) with `file_id`; none when `node`
// is none or no child matches.
RecvTreeNode* FindRecvChildByFileId(const RecvTreeNode* node, uint64_t file_id);

// The fields of a new local item made for received node `received`: its
// times, attributes, size, identity, server flags, key and versions.
NewInodeFields FieldsFromRecvNode(const RecvTreeNode& received);

// Copies the received metadata onto a local record: attributes, server
// flags, key word, the four times, version and size; the flag word becomes 0.
void FillInodeFromRecvNode(core::InodeRecord* record, const RecvTreeNode& received);

// The name of the placeholder of an item that could not be created: its
// name, "_need_", its size in KiB rounded up and "kb". A long name is cut
// before the suffix, so the whole is at most kMaxPlaceholderUnits units and
// the suffix always stays whole.
std::u16string PlaceholderName(std::u16string_view name, uint64_t size);

// The drive path of received node `node`: "X:", then, when `stop` is the
// received-documents folder's inode, "\" and that folder's name, then "\"
// and the names from the outermost ancestor whose match is not `stop` down
// to `node`. kVeskError (and an empty path) for a chain deeper than 127.
[[nodiscard]] ResultCode GetRecvNodePath(int32_t drive, int32_t container, uint32_t stop,
                                         const RecvTreeNode* node, std::u16string* path);

// Merges the received tree below `root` into the container's received-
// documents folder (special folder of kind 0): items the folder lacks are
// created (as a placeholder of size 0 when their data does not fit);
// placeholders that now fit become the real item. Names are checked like
// every name that enters a container. *changed is set when anything was
// created or replaced; with `notify` the shell hears of each replacement.
// The first failure to fill a placeholder is returned; the merge goes on.
[[nodiscard]] ResultCode MergeInboxSubtree(int32_t drive, int32_t container, RecvTreeNode* root,
                                           bool unused, int* changed, bool notify);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_INBOX_MERGE_H_
