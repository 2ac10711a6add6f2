/*
 * Finds the user's documents folder and the crash-dump folder on Linux, using the environment, the
 * password database and the XDG user-dirs file. HomeFolder supplies the base folder.
 * ParseDocumentsLine turns one line of user-dirs.dirs into an absolute path or an empty string.
 * GetMyDocumentsFolder keeps the last valid line and otherwise falls back to home plus
 * "/Documents". GetCrashDumpFolder lets VESK_DUMP_DIR take precedence over all of that.
 */
#include "platform/documents_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace vesk::platform {
namespace {

constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";

// An absolute HOME wins. Otherwise the effective user's passwd entry is used, with a 16384-byte
// buffer when sysconf gives no size. The result is empty when neither source yields an absolute
// path.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

// A lone "/" is kept, so trimming the root folder never leaves an empty path.
void DropTrailingSlashes(std::string* path) {
  while (path->size() > 1 && path->back() == '/') path->pop_back();
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs line: a quoted,
// shell-escaped path that is absolute or starts with $HOME. Empty when the
// line holds anything else.
std::string ParseDocumentsLine(std::string_view line, const std::string& home) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  line.remove_prefix(start);
  if (!line.starts_with(kKey)) return "";
  line.remove_prefix(kKey.size());
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return "";
  line = line.substr(1, line.size() - 2);
  std::string value;
  // A backslash makes the next character literal, and a lone backslash at the end is kept.
  // Example: $HOME/My \"Files\" becomes $HOME/My "Files", and with home /h, /h/My "Files".
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  if (value == "$HOME" || value.starts_with("$HOME/")) {
    if (home.empty()) return "";
    // substr(5) drops "$HOME". The value "$HOME/" becomes home plus "/", which the trimming below
    // turns back into home itself.
    value = home + value.substr(5);
  } else if (value.empty() || value[0] != '/') {
    return "";
  }
  DropTrailingSlashes(&value);
  return value;
}

}  // namespace

bool GetMyDocumentsFolder(std::string* folder) {
  const std::string home = HomeFolder();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string config_folder = (config != nullptr && config[0] == '/')
                                  ? std::string(config)
                                  : (home.empty() ? "" : home + "/.config");
  if (!config_folder.empty()) {
    std::ifstream dirs(config_folder + "/user-dirs.dirs");
    std::string line;
    std::string found;
    // The last assignment wins, as when the shell reads the file.
    for (int n = 0; n < 1000 && std::getline(dirs, line); ++n) {
      std::string value = ParseDocumentsLine(line, home);
      if (!value.empty()) found = value;
    }
    // A documents folder set to the home folder itself means "none".
    if (!found.empty() && found != home) {
      *folder = found;
      return true;
    }
  }
  if (home.empty()) return false;
  *folder = (home == "/" ? "" : home) + "/Documents";
  return true;
}

bool GetCrashDumpFolder(std::string* folder) {
  const char* own = std::getenv("VESK_DUMP_DIR");
  if (own != nullptr && own[0] != '\0') {
    *folder = own;
    DropTrailingSlashes(folder);
    return true;
  }
  return GetMyDocumentsFolder(folder);
}

}  // namespace vesk::platform
