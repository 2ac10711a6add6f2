// The control lines "ls" and "tree": what a group holds on the server, with
// sizes, versions and server ids, so a person or a test can see where a
// change has got to without reading the database.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/server/control_words.h"
#include "sim/server/sim_server.h"

namespace vesk::sim {
namespace {

// Entries are parted by tabs: an answer is one line on the control socket,
// and no name the listing prints holds a tab (QuotedName gives those in hex).
constexpr char kEntrySeparator = '\t';

using Children = std::map<int64_t, std::vector<const ItemRow*>>;

Children ChildrenByParent(const std::vector<ItemRow>& items) {
  Children children;
  for (const ItemRow& item : items) {
    if (item.id != item.parent_id) children[item.parent_id].push_back(&item);
  }
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end(),
              [](const ItemRow* a, const ItemRow* b) { return a->name < b->name; });
  }
  return children;
}

std::string Entry(const ItemRow& item, const std::string& path) {
  char head[96];
  const std::string size = item.is_dir() ? "-" : std::to_string(item.size);
  std::snprintf(head, sizeof head, "%c %12s v%-3d id%-6" PRId64 " ", item.is_dir() ? 'd' : 'f',
                size.c_str(), item.version, item.id);
  return head + path + (item.is_dir() ? "/" : "");
}

// Every item below `parent`, depth first by name, with its path; the count
// of items and of file bytes added up on the way. Depth is bounded by the
// item count: the store keeps no cycles, and this does not trust that.
void Walk(const Children& children, int64_t parent, const std::string& prefix, size_t depth,
          std::string* out, int64_t* count, int64_t* bytes) {
  const auto it = children.find(parent);
  if (it == children.end() || depth > children.size()) return;
  for (const ItemRow* item : it->second) {
    const std::string path = prefix + QuotedName(item->name);
    *out += kEntrySeparator + Entry(*item, path);
    ++*count;
    if (!item->is_dir()) *bytes += item->size;
    if (item->is_dir()) Walk(children, item->id, path + "/", depth + 1, out, count, bytes);
  }
}

}  // namespace

std::string SimServer::ListingLine(const std::vector<std::string>& w) {
  const bool tree = w[0] == "tree";
  if (tree ? w.size() != 2 : (w.size() != 2 && w.size() != 3)) {
    return tree ? "error expected: tree <group>" : "error expected: ls <group> [<path>]";
  }
  const std::optional<GroupRow> group = store_.FindGroup(w[1]);
  if (!group) return "error no group";
  const std::vector<ItemRow> items = store_.ItemsOfGroup(group->id);
  const Children children = ChildrenByParent(items);
  if (tree) {
    std::string entries;
    int64_t count = 0;
    int64_t bytes = 0;
    Walk(children, group->root_id, "", 0, &entries, &count, &bytes);
    return group->name + ": " + std::to_string(count) + " items, " + std::to_string(bytes) +
           " bytes" + entries;
  }
  std::optional<ItemRow> at = store_.ItemById(group->root_id);
  if (!at) return "error no root";
  std::string shown = "/";
  if (w.size() == 3) {
    const auto parts = PathParts(w[2]);
    if (!parts) return "error bad path";
    shown.clear();
    for (const std::string& part : *parts) {
      at = store_.Child(at->id, part);
      if (!at) return "error no such item";
      shown += (shown.empty() ? "" : "/") + QuotedName(part);
    }
  }
  if (!at->is_dir()) return shown + ": 1 items" + kEntrySeparator + Entry(*at, shown);
  std::string entries;
  size_t count = 0;
  if (const auto it = children.find(at->id); it != children.end()) {
    for (const ItemRow* item : it->second) {
      entries += kEntrySeparator + Entry(*item, QuotedName(item->name));
    }
    count = it->second.size();
  }
  return shown + ": " + std::to_string(count) + " items" + entries;
}

}  // namespace vesk::sim
