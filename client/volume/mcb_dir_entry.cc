/*
 * Answers directory reads from the in-memory tree instead of the stored directory.
 * WithDirectoryNode loads the directory's inode, checks that it is a directory, takes the
 * container's tree lock and finds the node. ReadMcbDirEntry serves positions 0 and 1 as "." and
 * ".." and walks the child chain from 2 on, while FindMcbDirEntry goes through the name index.
 * Each answer is a zero-filled copy of fixed size that the caller frees, and a few resume slots
 * per directory remember where listings stopped.
 */
#include "client/volume/mcb_dir_entry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/volume/mcb.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "core/dir_records.h"
#include "core/vesk_core.h"
#include "platform/case_fold.h"

namespace vesk::client {
namespace {

// A child whose record carries either flag is neither listed nor found by name.
constexpr uint32_t kHiddenSyncFlags = kSyncHiddenA | kSyncHiddenB;

core::DirEntryHeader* MakeCopy(uint32_t inode, uint8_t type, std::u16string_view name) {
  // A name too long for the fixed block gives nullptr, which the callers report as
  // kVeskNoMoreMemory; calloc zero-fills the block past the name.
  if (name.size() > (kMcbDirEntryCopyBytes - sizeof(core::DirEntryHeader)) / 2) return nullptr;
  auto* copy = static_cast<core::DirEntryHeader*>(std::calloc(1, kMcbDirEntryCopyBytes));
  if (copy == nullptr) return nullptr;
  copy->inode = inode;
  copy->record_length = static_cast<uint16_t>(core::RecordBytesFor(name.size()));
  copy->name_length = static_cast<uint8_t>(name.size());
  copy->type = type;
  std::memcpy(reinterpret_cast<uint8_t*>(copy) + sizeof(core::DirEntryHeader), name.data(),
              name.size() * sizeof(char16_t));
  return copy;
}

core::DirEntryHeader* CopyOfChild(const Mcb* child) {
  const bool is_dir = (child->record->attributes & core::kAttributeDirectory) != 0;
  return MakeCopy(child->inode_number,
                  is_dir ? core::kDirEntryTypeDirectory : core::kDirEntryTypeFile, child->name);
}

bool Visible(const Mcb* child) {
  return child->record != nullptr && (LoadSyncFlags(child->record) & kHiddenSyncFlags) == 0;
}

// The child at `position` (>= 2), resuming where a listing stopped.
Mcb* ChildAt(Mcb* dir, uint32_t position) {
  // Positions count every node of the chain, hidden and detached ones too. Example: a slot holding
  // {X, 5} answers position 6 with X's next sibling; the slots are cleared whenever the chain
  // changes, so X is still in it. Without a matching slot the chain is walked from first_child,
  // which is position 2.
  for (const Mcb::ListResume& resume : dir->list_resumes) {
    if (resume.node != nullptr && resume.position + 1 == position) {
      return resume.node->next_sibling;
    }
  }
  Mcb* child = dir->first_child;
  for (uint32_t p = 2; child != nullptr && p < position; ++p) child = child->next_sibling;
  return child;
}

// Notes that a listing at `from` went on to `child` at `position`: in the
// slot of the listing it resumed, else in the next slot in turn.
void RememberListing(Mcb* dir, Mcb* child, uint32_t position, uint32_t from) {
  Mcb::ListResume* slot = nullptr;
  // from is the cursor this read began at, so a listing that goes on from its last answer finds
  // its own slot; any other read takes the next slot round-robin.
  for (Mcb::ListResume& resume : dir->list_resumes) {
    if (resume.node != nullptr && resume.position + 1 == from) slot = &resume;
  }
  if (slot == nullptr) {
    slot = &dir->list_resumes[dir->list_resume_next];
    dir->list_resume_next = static_cast<uint8_t>((dir->list_resume_next + 1) % Mcb::kListResumes);
  }
  *slot = {child, position};
}

// Runs `read` (ResultCode(Mcb* dir)) on the node of `directory` under the
// tree lock, with the directory loaded. kVeskError when it cannot be loaded,
// is not a directory or has no node.
template <typename Read>
[[nodiscard]] ResultCode WithDirectoryNode(int32_t drive, int32_t container, uint32_t directory,
                                           Read read) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return kVeskError;
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  core::InodeRecord* record = nullptr;
  // The inode is loaded before the lock is taken and unloaded after it is released, so it stays
  // loaded while read runs.
  if (veskLoadInode(slot, c, directory, &record) != kVeskOk || record == nullptr) {
    return kVeskError;
  }
  ResultCode result = kVeskError;
  if ((record->attributes & core::kAttributeDirectory) != 0) {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    Mcb* dir = McbOfInode(drive, container, directory);
    if (dir != nullptr) result = read(dir);
  }
  UnloadInodeOrLog(slot, c, directory);
  return result;
}

}  // namespace

ResultCode ReadMcbDirEntry(int32_t drive, int32_t container, uint32_t directory, uint32_t* cursor,
                           const char16_t* name, uint32_t name_length,
                           core::DirEntryHeader** copy) {
  if (copy == nullptr || cursor == nullptr || (name == nullptr && name_length != 0)) {
    return kVeskError;
  }
  *copy = nullptr;
  return WithDirectoryNode(drive, container, directory, [&](Mcb* dir) {
    ResultCode result = kVeskError;
    const std::u16string_view wanted(name_length == 0 ? u"" : name, name_length);
    const uint32_t p = *cursor;
    // At cursor 0, a listing or a search for "." gives the directory's own inode; for "..", the
    // root's parent is the root, so its ".." names the root itself.
    if ((name_length == 0 && p == 0) || (wanted == u"." && p == 0)) {
      *copy = MakeCopy(dir->inode_number, 2, u".");
      *cursor = 1;
      result = *copy != nullptr ? kVeskOk : kVeskNoMoreMemory;
    } else if ((name_length == 0 && p == 1) || (wanted == u".." && p < 2)) {
      *copy = MakeCopy(dir->parent->inode_number, 2, u"..");
      *cursor = p + 1;
      result = *copy != nullptr ? kVeskOk : kVeskNoMoreMemory;
    } else if (wanted == u"." || wanted == u"..") {
      // A search for "." or ".." past its position fails instead of reporting that none are left.
      result = kVeskError;
    } else {
      // A search from cursor 0 starts at the first child; a listing reaches this branch only from
      // position 2.
      uint32_t position = name_length != 0 && p == 0 ? 2 : p;
      Mcb* child = ChildAt(dir, position);
      for (; child != nullptr; child = child->next_sibling, ++position) {
        if (!Visible(child)) continue;
        if (name_length == 0) {
          // Only listings skip names that begin with ':'; a search compares every visible name.
          if (!child->name.empty() && child->name[0] == u':') continue;
        } else if (!platform::NamesEqualIgnoringCase(child->name, wanted)) {
          continue;
        }
        break;
      }
      // Nothing found leaves *copy none and *cursor unchanged, still with kVeskOk.
      result = kVeskOk;
      if (child != nullptr) {
        *copy = CopyOfChild(child);
        if (*copy == nullptr) {
          result = kVeskNoMoreMemory;
        } else {
          *cursor = position + 1;
          RememberListing(dir, child, position, p);
        }
      }
    }
    return result;
  });
}

[[nodiscard]] ResultCode FindMcbDirEntry(int32_t drive, int32_t container, uint32_t directory,
                                         std::u16string_view name, core::DirEntryHeader** copy) {
  if (copy == nullptr) return kVeskError;
  *copy = nullptr;
  // An empty name is a miss, answered without loading anything.
  if (name.empty()) return kVeskOk;
  if (name == u"." || name == u"..") {
    uint32_t cursor = 0;
    return ReadMcbDirEntry(drive, container, directory, &cursor, name.data(),
                           static_cast<uint32_t>(name.size()), copy);
  }
  return WithDirectoryNode(drive, container, directory, [&](Mcb* dir) {
    ResultCode result = kVeskOk;
    // A hidden child counts as a miss, not an error.
    Mcb* child = FindChildMcbByName(drive, container, dir, name);
    if (child != nullptr && Visible(child)) {
      *copy = CopyOfChild(child);
      if (*copy == nullptr) result = kVeskNoMoreMemory;
    }
    return result;
  });
}

}  // namespace vesk::client
