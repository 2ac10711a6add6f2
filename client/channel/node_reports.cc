#include "client/channel/node_reports.h"

#include <mutex>
#include <string>

#include "client/channel/gui_reports.h"
#include "client/channel/shell_notices.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "core/records.h"

namespace vesk::client {
namespace {

// The node's drive path; empty when it has none (a node removed from the
// tree keeps its place in the chain under the name ":" until released, and
// names no item). Read under the tree lock; a copy is handed back.
std::u16string NodePath(int32_t drive, Mcb* node) {
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  if (tree == nullptr || node == nullptr) return {};
  std::lock_guard<std::recursive_mutex> guard(*tree);
  std::u16string path;
  if (node->detached() ||
      GetMcbPath(drive, kMainContainer, core::kRootInode, node, &path) != kVeskOk) {
    return {};
  }
  return path;
}

}  // namespace

void SendFileErrorMsg(int32_t drive, int32_t error_code, Mcb* node) {
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  if (tree == nullptr || node == nullptr) return;
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*tree);
    if (node->detached()) return;
    name = node->name;
  }
  SendFileErrorMsg(static_cast<int>(drive), error_code, std::u16string_view(name));
}

int NotifyShellChange(int32_t drive, uint32_t event, Mcb* node, std::u16string_view old_name) {
  const std::u16string path = NodePath(drive, node);
  if (path.empty()) return 1;
  return NotifyShellChange(std::u16string_view(path), event, old_name);
}

void NotifyShellRefresh(int32_t drive, Mcb* node) {
  const std::u16string path = NodePath(drive, node);
  if (!path.empty()) NotifyShellRefresh(std::u16string_view(path));
}

}  // namespace vesk::client
