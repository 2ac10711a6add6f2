// Whether clients hold what the server holds: the tree of a group in
// server.db (read-only; file contents rebuilt from their diff chains) against
// folders on disk (each client's $VESK_DRIVE_ROOT/<letter>), walked and
// hashed. Differences are named by path: missing, extra, type, size, digest.
#ifndef VESK_TESTS_SCENARIO_CONVERGE_H_
#define VESK_TESTS_SCENARIO_CONVERGE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/scenario/scenario_client.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::scenario {

struct TreeEntry {
  bool is_dir = false;
  int64_t size = 0;
  std::optional<std::string> digest;  // MD5 in hex; nothing when the data is not known
};
// Paths relative to the root, '/'-separated.
using Tree = std::map<std::string, TreeEntry>;

// The group's tree in the database at `db_path`; *letter gets its drive
// index. False, with *error, when it cannot be read.
bool ReadServerTree(const std::string& db_path, const std::string& group, Tree* tree, int* letter,
                    std::string* error);
// The tree under `root`; a missing root reads as nothing at all.
Tree ReadFolderTree(const std::string& root);
// One line per difference of `local` from `server`, sorted by path.
std::vector<std::string> CompareTrees(const Tree& server, const Tree& local);

// Waits up to `limit` until every folder holds the group's tree, then names
// each difference of each folder that still differs.
::testing::AssertionResult ExpectFoldersConverged(const std::string& db_path,
                                                  const std::string& group,
                                                  const std::vector<std::string>& folders,
                                                  std::chrono::milliseconds limit);
// The same for the clients' drives of the group.
::testing::AssertionResult ExpectConverged(const ScenarioServer& server,
                                           const std::vector<const ScenarioClient*>& clients,
                                           const std::string& group,
                                           std::chrono::milliseconds limit);

}  // namespace vesk::scenario

#endif  // VESK_TESTS_SCENARIO_CONVERGE_H_
