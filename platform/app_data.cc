/*
 * Finds the per-user folder for application data from the first of three environment variables
 * that holds an absolute path, and creates a folder together with any missing parents.
 */
#include "platform/app_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace vesk::platform {
namespace {

std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and a relative value both give an empty string, so the caller falls through
  // to the next variable.
  if (value == nullptr || value[0] != '/') return std::string();
  return value;
}

}  // namespace

std::string ApplicationDataPath() {
  std::string path = AbsoluteEnv("APPDATA");
  if (!path.empty()) return path;
  path = AbsoluteEnv("XDG_DATA_HOME");
  if (!path.empty()) return path;
  path = AbsoluteEnv("HOME");
  if (!path.empty()) return path + "/.local/share";
  return std::string();
}

bool CreateFolder(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // Each prefix that ends before a slash, then the whole path.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // Starting the search at 1 keeps the root's own slash from giving an empty prefix: for /a/b
    // the only prefix is /a.
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // mkdir also reports EEXIST when a file stands at the path, so stat checks that a folder is
  // there.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace vesk::platform
