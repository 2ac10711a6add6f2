// The registry stand-in on disk: one per-user file ($VESK_REGISTRY, else
// $XDG_CONFIG_HOME/vesk/registry.reg, else ~/.config/vesk/registry.reg) in
// the text form of RegistryTree.
//
// Every change is a transaction: under an exclusive flock of a lock file
// beside it, the file is read, changed in memory and written to a temporary
// file that is synced and renamed over the old one (then the folder is
// synced), so a reader sees the old file or the new one, never half of one.
// A file that does not parse is refused and never overwritten: its owner
// must look at it.
//
// HKEY_CLASSES_ROOT is a view: registration per user writes its keys under
// HKEY_CURRENT_USER\Software\Classes, which reads through HKCR see first.
#ifndef VESK_PLATFORM_REGISTRY_FILE_H_
#define VESK_PLATFORM_REGISTRY_FILE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_tree.h"
#include "util/result_code.h"

namespace vesk::platform {

// The file of this user; empty when no variable names a place for it.
std::string RegistryFilePath();

class RegistryFile {
 public:
  explicit RegistryFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The current contents (empty when there is no file yet).
  [[nodiscard]] ResultCode Read(RegistryTree* out) const;
  // Runs `change` on a copy of the contents and writes the copy back when
  // `change` succeeded and changed something. A failure leaves the file as
  // it was.
  [[nodiscard]] ResultCode Update(const std::function<ResultCode(RegistryTree&)>& change);

 private:
  std::string path_;
};

// Where a key of HKEY_CLASSES_ROOT goes: itself, or with `per_user` the same
// path under HKEY_CURRENT_USER\Software\Classes. Other paths are kept.
std::string ClassesRootWritePath(std::string_view path, bool per_user);

// Reads through the merged classes root: a path under HKEY_CLASSES_ROOT is
// looked up under HKEY_CURRENT_USER\Software\Classes first.
std::optional<std::string> ReadMergedValue(const RegistryTree& tree, std::string_view path,
                                           std::string_view name);
std::vector<std::string> MergedSubkeys(const RegistryTree& tree, std::string_view path);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_REGISTRY_FILE_H_
