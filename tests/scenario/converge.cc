/*
 * Reads a group's items from the server's SQLite database and builds '/'-separated paths by
 * walking parent ids up to the root. With contents requested, each file is rebuilt from its newest
 * complete full copy plus the later complete deltas, then hashed. Local folders are walked either
 * for shape only (type and size) or fully (read and hashed), and CompareTrees names each
 * difference. ExpectFoldersConverged polls with the cheap shape check and takes a full look only
 * when shapes agree, at most every kFullLookEvery, or at give-up.
 */
#include "tests/scenario/converge.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>

#include "client/sync/delta/block_source.h"
#include "client/sync/delta/diff_file_reader.h"
#include "tests/scenario/whole_file.h"
#include "util/vesk_util.h"

namespace vesk::scenario {
namespace {

namespace fs = std::filesystem;
constexpr int kFullCopy = 1;
constexpr int kDelta = 2;
constexpr int kDirAttribute = 0x10;
constexpr auto kPollStep = std::chrono::milliseconds(100);
// A full look (every file rebuilt on the server's side, read and hashed on
// the clients') while the trees' shapes still differ is wasted work; it is
// taken at most this often then, in case only the sizes mislead.
constexpr auto kFullLookEvery = std::chrono::seconds(2);

std::string Md5Hex(const std::string& bytes) {
  uint8_t digest[16] = {};
  // A failed digest yields an empty string, which never equals a 32-character hex digest.
  if (VeskDigest(digest, bytes.data(), bytes.size(), 5) != kVeskOk) return std::string();
  char text[33];
  // Each byte becomes two lowercase hex characters; snprintf writes 3 bytes including the
  // terminator, which is why the buffer holds 33.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return std::string(text, 32);
}

std::string DiffData(SQLite::Database& db, int64_t diff_id) {
  // Blocks are joined in offset order; a diff with no blocks gives an empty string.
  SQLite::Statement q(db, "SELECT data FROM blocks WHERE diff_id = ? ORDER BY offset");
  q.bind(1, diff_id);
  std::string data;
  while (q.executeStep()) {
    const SQLite::Column c = q.getColumn(0);
    data.append(static_cast<const char*>(c.getBlob()), c.getBytes());
  }
  return data;
}

// The master's content at `version`: its newest complete full copy up to
// that version, with every complete delta after it applied in order.
std::optional<std::string> Rebuild(SQLite::Database& db, int64_t master, int32_t version) {
  SQLite::Statement q(db,
                      "SELECT id, diff_type, version FROM diff_files WHERE master_id = ? "
                      "AND complete = 1 AND version <= ? ORDER BY version, id");
  q.bind(1, master);
  q.bind(2, version);
  struct Diff {
    int64_t id;
    int type;
    int32_t version;
  };
  std::vector<Diff> diffs;
  while (q.executeStep()) {
    diffs.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt(), q.getColumn(2).getInt()});
  }
  // The rows are sorted by version, then id, so the reverse search finds the newest full copy;
  // among full copies of the same version, the highest id wins. Example: full copies at v1 and v3,
  // deltas at v2, v4 and v5, with version 5 requested. The rebuild starts from v3 and applies v4
  // and then v5; the v2 delta is skipped.
  auto full =
      std::find_if(diffs.rbegin(), diffs.rend(), [](const Diff& d) { return d.type == kFullCopy; });
  // With no complete full copy at or below the version, there is nothing to rebuild from.
  if (full == diffs.rend()) return std::nullopt;
  std::string content = DiffData(db, full->id);
  for (const Diff& d : diffs) {
    if (d.type != kDelta || d.version <= full->version) continue;
    const std::string delta = DiffData(db, d.id);
    delta::BufferSource base(
        std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    delta::BufferSource diff(
        std::span(reinterpret_cast<const uint8_t*>(delta.data()), delta.size()));
    delta::BufferSink target;
    uint64_t size = 0;
    // One failed delta abandons the whole rebuild rather than returning partial content.
    if (delta::ApplyDiffFile(base, diff, target, delta::ApplyLimits{}, &size) != kVeskOk) {
      return std::nullopt;
    }
    content.assign(target.bytes().begin(), target.bytes().end());
  }
  return content;
}

// The group's tree; with `contents`, each file's content is rebuilt for its
// digest and size, else the size is the item's and there is no digest.
bool ReadServerItems(const std::string& db_path, const std::string& group, bool contents,
                     Tree* tree, int* letter, std::string* error) {
  try {
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement g(db, "SELECT id, letter, root_id FROM groups WHERE name = ?");
    g.bind(1, group);
    if (!g.executeStep()) {
      *error = "no group " + group;
      return false;
    }
    const int64_t group_id = g.getColumn(0).getInt64();
    *letter = g.getColumn(1).getInt();
    const int64_t root = g.getColumn(2).getInt64();
    struct Item {
      int64_t parent;
      std::string name;
      int64_t size;
      int32_t fs_flags;
      int32_t version;
    };
    std::map<int64_t, Item> items;
    SQLite::Statement q(db,
                        "SELECT id, parent_id, name, size, fs_flags, version FROM items "
                        "WHERE group_id = ?");
    q.bind(1, group_id);
    while (q.executeStep()) {
      // Keyed by id so the parent walk below can look up each ancestor.
      items[q.getColumn(0).getInt64()] = {q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                                          q.getColumn(3).getInt64(), q.getColumn(4).getInt(),
                                          q.getColumn(5).getInt()};
    }
    tree->clear();
    for (const auto& [id, item] : items) {
      // The root itself gets no entry; paths are relative to it.
      if (id == root) continue;
      std::string path = item.name;
      int64_t at = item.parent;
      // Prepends ancestor names until the root is reached. Example: item "a.txt" with parent
      // "docs", whose parent is the root, gives "docs/a.txt". A missing parent fails the read, and
      // so does a walk of more than items.size() steps, which can only happen on a parent cycle.
      for (size_t steps = 0; at != root; ++steps) {
        auto parent = items.find(at);
        if (parent == items.end() || steps > items.size()) {
          *error = "item " + std::to_string(id) + " has no way to the root";
          return false;
        }
        path = parent->second.name + "/" + path;
        at = parent->second.parent;
      }
      TreeEntry entry;
      entry.is_dir = (item.fs_flags & kDirAttribute) != 0;
      if (!entry.is_dir) {
        entry.size = item.size;
        std::optional<std::string> content;
        if (contents) content = Rebuild(db, id, item.version);
        // Rebuilt content overrides the stored size. If contents were wanted but nothing could be
        // rebuilt, an empty file still gets the digest of empty data. Otherwise no digest is set,
        // and CompareTrees then checks only the size.
        if (content) {
          entry.digest = Md5Hex(*content);
          entry.size = static_cast<int64_t>(content->size());
        } else if (contents && item.size == 0) {
          entry.digest = Md5Hex("");
        }
      }
      (*tree)[path] = entry;
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

// Paths, types and sizes under `root`; no file is read.
Tree ReadFolderShape(const std::string& root) {
  Tree tree;
  std::error_code ec;
  // An error on opening or stepping the walk ends it, so a missing root reads as an empty tree.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    TreeEntry entry;
    entry.is_dir = it->is_directory(ec);
    if (!entry.is_dir) {
      const uintmax_t size = it->file_size(ec);
      // A size that cannot be read is -1, which no server size equals.
      entry.size = ec ? -1 : static_cast<int64_t>(size);
    }
    tree[fs::relative(it->path(), root, ec).generic_string()] = entry;
  }
  return tree;
}

// Whether every folder has the server's paths, types and sizes.
bool ShapesMatch(const std::string& db_path, const std::string& group,
                 const std::vector<std::string>& folders) {
  Tree server;
  int letter = 0;
  std::string error;
  // An unreadable server tree counts as a mismatch, which leaves the decision to the full look.
  if (!ReadServerItems(db_path, group, /*contents=*/false, &server, &letter, &error)) return false;
  for (const std::string& folder : folders) {
    if (!CompareTrees(server, ReadFolderShape(folder)).empty()) return false;
  }
  return true;
}

}  // namespace

bool ReadServerTree(const std::string& db_path, const std::string& group, Tree* tree, int* letter,
                    std::string* error) {
  return ReadServerItems(db_path, group, /*contents=*/true, tree, letter, error);
}

Tree ReadFolderTree(const std::string& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = fs::relative(it->path(), root, ec).generic_string();
    TreeEntry entry;
    entry.is_dir = it->is_directory(ec);
    if (!entry.is_dir) {
      // A file that cannot be read gets a digest no content has, and the
      // comparison names it.
      std::string bytes;
      if (ReadWholeFile(it->path().string(), &bytes)) {
        entry.size = static_cast<int64_t>(bytes.size());
        entry.digest = Md5Hex(bytes);
      } else {
        entry.size = -1;
        entry.digest = "unreadable";
      }
    }
    tree[path] = entry;
  }
  return tree;
}

// Each server path reports only its first difference, checked in this order: missing, type, size,
// digest. A digest is compared only when the server has one.
std::vector<std::string> CompareTrees(const Tree& server, const Tree& local) {
  std::vector<std::string> out;
  for (const auto& [path, want] : server) {
    auto got = local.find(path);
    if (got == local.end()) {
      out.push_back("missing " + path);
    } else if (got->second.is_dir != want.is_dir) {
      out.push_back("type " + path + (want.is_dir ? " (a folder on the server)" : " (a file)"));
    } else if (!want.is_dir && got->second.size != want.size) {
      out.push_back("size " + path + " " + std::to_string(got->second.size) + " (server " +
                    std::to_string(want.size) + ")");
    } else if (!want.is_dir && want.digest && got->second.digest != want.digest) {
      out.push_back("digest " + path);
    }
  }
  for (const auto& [path, entry] : local) {
    if (server.find(path) == server.end()) out.push_back("extra " + path);
  }
  // Lines are sorted by the text after the first word, so all differences at one path sit
  // together. Example: "size docs/a.txt 3 (server 4)" sorts by "docs/a.txt 3 (server 4)".
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ') + 1) < b.substr(b.find(' ') + 1);
  });
  return out;
}

::testing::AssertionResult ExpectFoldersConverged(const std::string& db_path,
                                                  const std::string& group,
                                                  const std::vector<std::string>& folders,
                                                  std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // Starting at now makes the first pass a full look.
  auto next_full_look = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The cheap shape check is polled every kPollStep. A full look happens once shapes match, once
    // kFullLookEvery has passed since the last one, or once the limit is reached, so a timeout
    // always reports a full comparison. Example: with a 10 s limit and shapes differing for 5 s,
    // full looks are taken at about 0, 2 and 4 s, and again at about 5 s.
    if (now < next_full_look && now < give_up && !ShapesMatch(db_path, group, folders)) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    next_full_look = now + kFullLookEvery;
    Tree server;
    int letter = 0;
    std::string error;
    std::string report;
    if (!ReadServerTree(db_path, group, &server, &letter, &error)) {
      report = "server tree: " + error;
    } else {
      for (const std::string& folder : folders) {
        for (const std::string& line : CompareTrees(server, ReadFolderTree(folder))) {
          report += "\n  " + folder + ": " + line;
        }
      }
    }
    if (report.empty()) return ::testing::AssertionSuccess();
    // Failure is decided only after a full look, so the message names the differences left at the
    // end.
    if (std::chrono::steady_clock::now() >= give_up) {
      return ::testing::AssertionFailure() << "not converged:" << report;
    }
    std::this_thread::sleep_for(kPollStep);  // the next look at the trees
  }
}

::testing::AssertionResult ExpectConverged(const ScenarioServer& server,
                                           const std::vector<const ScenarioClient*>& clients,
                                           const std::string& group,
                                           std::chrono::milliseconds limit) {
  Tree ignored;
  int letter = 0;
  std::string error;
  // The tree is read here only for the group's drive index. A group that cannot be read fails at
  // once instead of waiting out the limit.
  if (!ReadServerItems(server.database(), group, /*contents=*/false, &ignored, &letter, &error)) {
    return ::testing::AssertionFailure() << "server tree: " << error;
  }
  std::vector<std::string> folders;
  for (const ScenarioClient* client : clients) {
    // Letter index 3, for example, gives the folder "<drive_root>/D".
    folders.push_back(client->drive_root() + "/" + static_cast<char>('A' + letter));
  }
  return ExpectFoldersConverged(server.database(), group, folders, limit);
}

}  // namespace vesk::scenario
