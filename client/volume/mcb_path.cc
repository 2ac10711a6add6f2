/*
 * Builds a node's drive path by climbing parent links under the container's tree lock, collecting
 * the nodes into a bounded list. It then writes their names back from the top down after the drive
 * letter and colon. The buffer overload formats through the string overload and copies the result
 * only when it fits with its NUL.
 */
#include "client/volume/mcb_path.h"

#include <mutex>
#include <vector>

#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "platform/crash_guard.h"

namespace vesk::client {

[[nodiscard]] ResultCode GetMcbPath(int32_t drive, int32_t container, uint32_t stop, Mcb* node,
                                    std::u16string* path) {
  if (path == nullptr) return kVeskError;
  // The path is cleared before any check, so every error leaves it empty.
  path->clear();
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    std::recursive_mutex* lock = TreeLock(drive, container);
    if (lock == nullptr || node == nullptr) return kVeskError;
    std::lock_guard<std::recursive_mutex> guard(*lock);
    std::vector<const Mcb*> chain;
    // Example: b under a under the root (inode 2), stop 2. The chain is b, a; reversed, it gives
    // "X:\a\b". When node is the stop itself the loop does not run and the result is "X:".
    // Reaching the root ends the walk even if stop was never met; a null parent fails.
    for (const Mcb* n = node; n->inode_number != stop; n = n->parent) {
      if (n->parent == n) break;  // the root: the path starts here
      if (n->parent == nullptr) return kVeskError;
      if (chain.size() == static_cast<size_t>(kMaxPathDepth)) return kVeskError;
      chain.push_back(n);
    }
    std::u16string result{static_cast<char16_t>(DriveLetter(drive)), u':'};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      result.push_back(u'\\');
      result.append((*it)->name);
    }
    *path = std::move(result);
    return kVeskOk;
  });
}

[[nodiscard]] ResultCode GetMcbPath(int32_t drive, int32_t container, uint32_t stop, Mcb* node,
                                    char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return kVeskError;
  // Emptied first, so every failure leaves an empty string in the buffer.
  buffer[0] = u'\0';
  std::u16string path;
  const ResultCode result = GetMcbPath(drive, container, stop, node, &path);
  if (result != kVeskOk) return result;
  // capacity counts the NUL: "X:\a" is 4 units and needs 5.
  if (path.size() + 1 > capacity) return kVeskError;
  path.copy(buffer, path.size());
  buffer[path.size()] = u'\0';
  return kVeskOk;
}

}  // namespace vesk::client
