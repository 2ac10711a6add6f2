/*
 * Merges a received tree of RecvTreeNode items into the container's received-documents folder.
 * MergeInboxSubtree walks the tree depth first and matches each node by file id among the children
 * of its parent's matched Mcb. A matched placeholder is filled through FillPlaceholder. An
 * unmatched node gets a new inode, or a size-zero placeholder named by PlaceholderName when that
 * creation fails. Each node's matched link lets its children find their parent, and
 * GetRecvNodePath builds shell-notice paths from those links.
 */
#include "client/volume/inbox_merge.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/volume/drive_index.h"
#include "client/volume/entry_name.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "core/vesk_core.h"
#include "platform/crash_guard.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

// Bounds the parent chain that GetRecvNodePath walks, so a chain with no node matched to `stop`
// ends in kVeskError after 127 nodes.
constexpr int kMaxRecvDepth = 127;

// Gives placeholder `n` in directory `p` its real data and name.
[[nodiscard]] ResultCode FillPlaceholder(int32_t drive, int32_t container, Mcb* p, Mcb* n,
                                         const RecvTreeNode& r, uint32_t block_size) {
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  core::InodeRecord* record = n->record;
  // Both name checks run before the record is touched, so a rejected name leaves the placeholder
  // as it was.
  if (!IsValidEntryName(r.name)) return kVeskError;
  Mcb* same_name = FindChildMcbByName(drive, container, p, r.name);
  if (same_name != nullptr && same_name != n) return kVeskItemExisted;
  FillInodeFromRecvNode(record, r);
  const bool directory = (record->attributes & core::kAttributeDirectory) != 0;
  ResultCode result = kVeskOk;
  if (!directory && r.size > 0) {
    // Blocks are the size rounded up: a 300000-byte file with 262144-byte blocks needs 2, and the
    // inode grows by 2 minus the addresses it already has.
    const uint64_t blocks = block_size == 0 ? 0 : (r.size + block_size - 1) / block_size;
    result = block_size == 0 || blocks > INT32_MAX
                 ? kVeskError
                 : veskExpandInode(slot, c, n->inode_number,
                                   static_cast<int32_t>(blocks - record->address_count), 0);
  }
  if (result == kVeskOk) {
    const uint32_t inode = n->inode_number;
    // The entry is removed and then added again under the new name. If the add fails, the old
    // entry is put back, so the inode stays listed under its placeholder name.
    result = veskDeleteDiretoryEntry(slot, c, p->inode_number, &inode);
    if (result == kVeskOk) {
      const auto bytes = DirEntryBytes(inode, directory, r.name);
      result = veskAddDiretoryEntry(slot, c, p->inode_number,
                                    reinterpret_cast<const core::DirEntryHeader*>(bytes.data()));
      if (result != kVeskOk) {
        const auto old = DirEntryBytes(inode, directory, n->name);
        LogIfUndoFailed(
            veskAddDiretoryEntry(slot, c, p->inode_number,
                                 reinterpret_cast<const core::DirEntryHeader*>(old.data())),
            "put back the entry of a renamed placeholder");
      }
    }
  }
  if (result != kVeskOk) {
    // Any failure resets size to 0 and returns before the placeholder flag is cleared and the Mcb
    // renamed.
    record->size = 0;  // stays a placeholder
    return result;
  }
  ClearSyncFlags(record, kSyncPlaceholder);
  RenameMcb(drive, container, record, r.name);
  return kVeskOk;
}

}  // namespace

NewInodeFields FieldsFromRecvNode(const RecvTreeNode& r) {
  NewInodeFields f;
  f.access_time = r.access_time;
  f.write_time = r.write_time;
  f.creation_time = r.creation_time;
  f.attributes = r.attributes;
  f.size = r.size;
  f.file_id = r.file_id;
  f.guid = r.guid;
  f.server_flag_bits = r.server_flags;
  f.key_word = r.key_word;
  f.version = static_cast<uint32_t>(r.version);
  f.base_version = r.base_version;
  f.diff_file_id = r.diff_file_id;
  return f;
}

RecvTreeNode* FindRecvChildByFileId(const RecvTreeNode* node, uint64_t file_id) {
  if (node == nullptr) return nullptr;
  // Only direct children are searched, and the first child with the file id wins.
  for (RecvTreeNode* c = node->first_child; c != nullptr; c = c->next_sibling) {
    if (c->file_id == file_id) return c;
  }
  return nullptr;
}

void FillInodeFromRecvNode(core::InodeRecord* record, const RecvTreeNode& r) {
  record->attributes = r.attributes;
  record->server_flags = r.server_flags;
  record->key_word = r.key_word;
  record->access_time = r.access_time;
  record->write_time = r.write_time;
  record->creation_time = r.creation_time;
  record->change_time = r.change_time;
  record->version = static_cast<uint32_t>(r.version);
  record->size = r.size;
  StoreFlagWord(record, 0);
}

std::u16string PlaceholderName(std::u16string_view name, uint64_t size) {
  char suffix[40];
  // The size is rounded up to whole KiB: 1 byte gives "_need_1kb", 2048 bytes give "_need_2kb",
  // and 0 bytes give "_need_0kb".
  std::snprintf(suffix, sizeof(suffix), "_need_%" PRIu64 "kb", (size + 1023) / 1024);
  std::u16string tail(suffix, suffix + std::strlen(suffix));
  // The name is cut so that name plus suffix fits in kMaxPlaceholderUnits units; the suffix itself
  // is never cut.
  std::u16string result(name.substr(0, kMaxPlaceholderUnits - tail.size()));
  return result + tail;
}

[[nodiscard]] ResultCode GetRecvNodePath(int32_t drive, int32_t container, uint32_t stop,
                                         const RecvTreeNode* node, std::u16string* path) {
  if (path == nullptr) return kVeskError;
  path->clear();
  if (!IsDriveIndex(drive) || node == nullptr) return kVeskError;
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    std::u16string result{static_cast<char16_t>(DriveLetter(drive)), u':'};
    Mcb* inbox = GetSpecialFolderMcb(drive, container, kReceivedDocsKind);
    // The inbox name is added only when `stop` is the inbox itself. The walk below stops at the
    // node matched to `stop`, so with the inbox as stop, a child `a` of the tree root yields
    // "X:\<inbox name>\a".
    if (inbox != nullptr && inbox->inode_number == stop) result.append(u"\\").append(inbox->name);
    std::vector<const RecvTreeNode*> chain;
    for (const RecvTreeNode* n = node; n != nullptr; n = n->parent) {
      if (n->matched != nullptr && n->matched->inode_number == stop) break;
      if (chain.size() == static_cast<size_t>(kMaxRecvDepth)) return kVeskError;
      chain.push_back(n);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      result.append(u"\\").append((*it)->name);
    *path = std::move(result);
    return kVeskOk;
  });
}

[[nodiscard]] ResultCode MergeInboxSubtree(int32_t drive, int32_t container, RecvTreeNode* root,
                                           bool, int* changed, bool notify) {
  // `changed` is optional; a null pointer is replaced by a local.
  int ignored = 0;
  if (changed == nullptr) changed = &ignored;
  *changed = 0;
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    const uint32_t slot = static_cast<uint32_t>(drive);
    const uint32_t c = static_cast<uint32_t>(container);
    core::SuperBlock* super = nullptr;
    ResultCode result = veskLoadSuper(slot, c, &super);
    if (result != kVeskOk || super == nullptr || root == nullptr) return kVeskError;
    const uint32_t block_size = super->file_block_size;
    Mcb* inbox = GetSpecialFolderMcb(drive, container, kReceivedDocsKind);
    if (inbox == nullptr) return kVeskError;
    // Matching the tree root to the inbox gives its children a parent to look in.
    root->matched = inbox;
    std::vector<RecvTreeNode*> stack;
    if (root->first_child != nullptr) stack.push_back(root->first_child);
    while (!stack.empty()) {
      RecvTreeNode* r = stack.back();
      stack.pop_back();
      // The sibling is pushed before this node's children, which are pushed last and so handled
      // first. Every node is therefore handled after its parent, whose matched Mcb is already set.
      if (r->next_sibling != nullptr) stack.push_back(r->next_sibling);
      Mcb* p = r->parent != nullptr ? r->parent->matched : nullptr;
      // The continue also skips pushing the children, while the sibling already queued is still
      // handled.
      if (p == nullptr || p->record == nullptr) continue;  // parent unmatched: skip the subtree
      // The parent Mcb stays held for this node's lookup and changes.
      McbHold hold_parent(drive, container, p);
      Mcb* n = FindChildMcbByFileId(drive, container, p, r->file_id);
      if (n != nullptr) {
        r->matched = n;
        if ((LoadSyncFlags(n->record) & kSyncPlaceholder) != 0) {
          const ResultCode filled = FillPlaceholder(drive, container, p, n, *r, block_size);
          if (filled == kVeskOk) {
            *changed = 1;
            std::u16string path;
            // The notice names the parent folder, whose listing changed.
            if (notify && GetRecvNodePath(drive, container, inbox->inode_number, r->parent,
                                          &path) == kVeskOk) {
              platform::GetShellNotifier().ChangeNotify(
                  platform::kShcneUpdateDir, platform::kShcnfFlushNoWait | platform::kShcnfPathW,
                  path, u"");
            }
          } else if (result == kVeskOk) {
            // Only the first fill failure is kept as the result; the walk goes on with the
            // remaining nodes.
            result = filled;
          }
        }
      } else {
        NewInodeFields f = FieldsFromRecvNode(*r);
        Mcb* made = InternalCreateInode(drive, container, p->record, r->name, f);
        if (made == nullptr) {
          // A failed creation is retried as a size-zero placeholder with the suffixed name. When
          // that also fails, the node stays unmatched and its children are skipped.
          f.size = 0;
          f.sync_flag_bits = kSyncPlaceholder;
          made = InternalCreateInode(drive, container, p->record, PlaceholderName(r->name, r->size),
                                     f);
        }
        if (made != nullptr) {
          r->matched = made;
          *changed = 1;
        }
      }
      if (r->matched != nullptr && r->first_child != nullptr) stack.push_back(r->first_child);
    }
    return result;
  });
}

}  // namespace vesk::client
