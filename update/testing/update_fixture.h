// Folder trees for the tests of staging and installing: files with given
// contents, update sets with their list, and small shell programs that
// stand in for the client and the updater and leave a mark when run.
#ifndef VESK_UPDATE_TESTING_UPDATE_FIXTURE_H_
#define VESK_UPDATE_TESTING_UPDATE_FIXTURE_H_

#include <sys/stat.h>

#include <cassert>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "update/update_set.h"

namespace vesk::update::testing {

using Tree = std::map<std::string, std::string>;  // relative path -> contents

inline void WriteFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string Hex(const Sha256Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

inline void WriteTree(const std::string& folder, const Tree& tree) {
  std::filesystem::create_directories(folder);
  for (const auto& [path, contents] : tree) WriteFile(folder + "/" + path, contents);
}

// Writes the files of `tree` and their list into `folder`.
inline void WriteSet(const std::string& folder, const Tree& tree) {
  WriteTree(folder, tree);
  std::string list;
  for (const auto& [path, contents] : tree) {
    Sha256Digest d;
    [[maybe_unused]] const ResultCode rc = Sha256OfFile(folder + "/" + path, &d);
    assert(rc == kVeskOk);  // the file was just written
    list += Hex(d) + "  " + path + "\n";
  }
  WriteFile(folder + "/" + kSetListName, list);
}

// Every regular file below `folder`, by relative path (missing folder: none).
inline Tree ReadTree(const std::string& folder) {
  Tree tree;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) {
      tree[it->path().lexically_relative(folder).generic_string()] = ReadFile(it->path().string());
    }
  }
  return tree;
}

// A program that appends `mark` and its arguments as one line to `log`.
inline std::string MarkingProgram(const std::string& log, const std::string& mark) {
  return "#!/bin/sh\necho " + mark + " \"$@\" >> '" + log + "'\n";
}

inline void WriteProgram(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ::chmod(path.c_str(), 0755);
}

// Waits (bounded) until `path` holds at least `lines` lines; its text.
inline std::string WaitForLines(const std::string& path, size_t lines, int limit_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::string text = ReadFile(path);
    size_t n = 0;
    for (char c : text) n += c == '\n';
    if (n >= lines || std::chrono::steady_clock::now() > end) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vesk::update::testing

#endif  // VESK_UPDATE_TESTING_UPDATE_FIXTURE_H_
