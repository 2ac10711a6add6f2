/*
 * Stores the registry as one text file and reads classes keys through a merged view. Each change
 * runs in Update: under an exclusive flock on a lock file beside the registry, the text is read
 * and parsed, the caller's function edits the tree, and only changed text is written, through a
 * synced temporary file renamed over the old one. A missing file reads as empty; a damaged one is
 * an error, so it is never replaced.
 */
#include "platform/registry_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/debug_log.h"
#include "platform/file_io.h"

namespace vesk::platform {
namespace {

constexpr std::string_view kClassesRoot = "HKEY_CLASSES_ROOT";
constexpr std::string_view kUserClasses = "HKEY_CURRENT_USER\\Software\\Classes";

// The lock file's descriptor, held with flock for the object's life.
class FileLock {
 public:
  // Retries flock only when a signal interrupts it; any other failure closes the file and leaves
  // fd_ at -1, which held() reports.
  FileLock(const std::string& path, int operation) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        CloseFile(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) CloseFile(fd_);  // closing drops the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// kVeskItemNotExisted when there is no file.
ResultCode ReadWhole(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kVeskItemNotExisted : kVeskError;
  int64_t size = FileSize(fd);
  // Sizes of 64 << 20 bytes (64 MiB) or more are refused as errors.
  bool ok = size >= 0 && size < (64 << 20);
  if (ok) {
    out->resize(static_cast<size_t>(size));
    ok = size == 0 || ReadFullAt(fd, out->data(), out->size(), 0);
  }
  CloseFile(fd);
  return ok ? kVeskOk : kVeskError;
}

ResultCode ReadTree(const std::string& path, RegistryTree* out) {
  std::string text;
  ResultCode rc = ReadWhole(path, &text);
  // No file yet is an empty registry, so the first Update starts from an empty tree.
  if (rc == kVeskItemNotExisted) {
    *out = RegistryTree();
    return kVeskOk;
  }
  if (rc != kVeskOk) return rc;
  rc = RegistryTree::Parse(text, out);
  if (rc != kVeskOk) DebugOutput("registry", "%s is damaged; it is left as it is", path.c_str());
  return rc;
}

// mkstemp fills the six X's with a fresh name beside the target, so the rename stays within one
// folder; on any failure before the rename the temporary file is removed and the old file is kept.
ResultCode WriteReplacing(const std::string& path, const std::string& text) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string folder = parent.empty() ? std::string(".") : parent.string();
  std::string temp = path;
  temp.append(".XXXXXX");
  int fd = mkstemp(temp.data());
  if (fd < 0) return kVeskError;
  bool ok = fchmod(fd, 0600) == 0 && WriteFullAt(fd, text.data(), text.size(), 0) && SyncFile(fd);
  CloseFile(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return kVeskError;
  }
  // Syncing the folder makes the rename durable; if that fails the result is kVeskError although
  // the new file is already in place.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ok = SyncFile(dir);
    CloseFile(dir);
  }
  return ok && dir >= 0 ? kVeskOk : kVeskError;
}

// Splits a normalised HKCR path into the part below the root, or nullopt.
std::optional<std::string> BelowClassesRoot(std::string_view path) {
  std::optional<std::string> normal = RegistryTree::NormalizePath(path);
  // Normalised roots are always one of three long names, so only HKCR passes; e.g. "hkcr\CLSID"
  // gives "\CLSID".
  if (!normal || !normal->starts_with(kClassesRoot)) return std::nullopt;
  return normal->substr(kClassesRoot.size());  // "" or "\\rest"
}

}  // namespace

// XDG_CONFIG_HOME and HOME count only when they start with '/'; an empty result makes Read and
// Update return kVeskError.
std::string RegistryFilePath() {
  const char* explicit_path = getenv("VESK_REGISTRY");
  if (explicit_path != nullptr && explicit_path[0] != '\0') return explicit_path;
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/vesk/registry.reg";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/vesk/registry.reg";
  return std::string();
}

ResultCode RegistryFile::Read(RegistryTree* out) const {
  if (path_.empty()) return kVeskError;
  // No lock: the file is only ever replaced whole, by rename.
  return ReadTree(path_, out);
}

ResultCode RegistryFile::Update(const std::function<ResultCode(RegistryTree&)>& change) {
  if (path_.empty()) return kVeskError;
  std::error_code error;
  std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  // The lock is on a separate file because the registry file is replaced by rename, and a lock on
  // the old file would not cover the new one.
  FileLock lock(path_ + ".lock", LOCK_EX);
  if (!lock.held()) return kVeskError;
  RegistryTree tree;
  ResultCode rc = ReadTree(path_, &tree);
  if (rc != kVeskOk) return rc;
  std::string before = tree.Serialize();
  rc = change(tree);
  if (rc != kVeskOk) return rc;
  std::string after = tree.Serialize();
  // Serialize is deterministic, so equal text means nothing changed and nothing is written.
  if (after == before) return kVeskOk;
  return WriteReplacing(path_, after);
}

std::string ClassesRootWritePath(std::string_view path, bool per_user) {
  std::optional<std::string> below = BelowClassesRoot(path);
  // A path outside HKCR comes back exactly as passed, not normalised.
  if (!below) return std::string(path);
  std::string out(per_user ? kUserClasses : kClassesRoot);
  out.append(*below);
  return out;
}

std::optional<std::string> ReadMergedValue(const RegistryTree& tree, std::string_view path,
                                           std::string_view name) {
  std::optional<std::string> below = BelowClassesRoot(path);
  if (below) {
    std::string user_path(kUserClasses);
    user_path.append(*below);
    std::optional<std::string> user = tree.GetValue(user_path, name);
    // The fallback is per value: a user key that lacks `name` still lets the machine value
    // through.
    if (user) return user;
  }
  return tree.GetValue(path, name);
}

std::vector<std::string> MergedSubkeys(const RegistryTree& tree, std::string_view path) {
  std::vector<std::string> out = tree.Subkeys(path);
  std::optional<std::string> below = BelowClassesRoot(path);
  if (!below) return out;
  std::string user_path(kUserClasses);
  user_path.append(*below);
  for (std::string& name : tree.Subkeys(user_path)) {
    // Case-folded comparison lists a key present in both places once, in its machine spelling,
    // ahead of any user-only names.
    bool known = std::any_of(out.begin(), out.end(), [&](const std::string& have) {
      return FoldRegistryName(have) == FoldRegistryName(name);
    });
    if (!known) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace vesk::platform
