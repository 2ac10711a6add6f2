/*
 * Maps drive letters to folders and reads the kernel's mount table into MountEntry records.
 * ParseMountInfo splits each mountinfo line on spaces, finds the "-" separator after the optional
 * fields and decodes octal escapes. ReadMountTable takes its text from a replaceable source
 * function, then drops every entry whose device was retired. One mutex guards both the source and
 * the retired set. TopmostAt picks, among mounts on one folder, the one no other mount sits on.
 */
#include "platform/drive_mounts.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace vesk::platform {
namespace {

std::mutex g_source_lock;
std::function<std::string()> g_source;  // guarded by g_source_lock
std::set<std::string> g_retired;        // guarded by g_source_lock

std::string ReadProcMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Decodes the kernel's octal escapes of space, tab, newline and backslash.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, with the first digit at most 3
    // so the value fits a byte. For example, "\040" gives 4*8+0 = 32, a space. Anything else is
    // copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    // Runs of spaces produce no empty fields.
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

}  // namespace

// Example: with VESK_DRIVE_ROOT unset, HOME=/home/u and letter 'F', the result is
// /home/u/VeskDrives/F.
std::string DriveRootPath(char letter) {
  const char* root = std::getenv("VESK_DRIVE_ROOT");
  std::string base;
  if (root != nullptr && *root != '\0') {
    base = root;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    base = std::string(home) + "/VeskDrives";
  }
  return base + "/" + letter;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<MountEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> fields = SplitSpaces(text.substr(pos, end - pos));
    pos = end + 1;
    // Optional fields start at index 6, so the search for "-" begins there.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Example: "41 35 0:53 / /x rw shared:5 master:7 - fuse" has "-" at index 8 and no field at
    // 10. The line lacks a source, so it is skipped.
    if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
    entries.push_back(MountEntry{Unescape(fields[4]), Unescape(fields[dash + 1]),
                                 Unescape(fields[dash + 2]), std::string(fields[2]),
                                 std::atoi(std::string(fields[0]).c_str()),
                                 std::atoi(std::string(fields[1]).c_str())});
  }
  return entries;
}

std::vector<MountEntry> ReadMountTable() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(g_source_lock);
    // The source is copied out and called without the lock. A slow read therefore does not hold up
    // other callers, and a source that calls back into this file does not deadlock on the
    // non-recursive mutex.
    source = g_source;
  }
  std::vector<MountEntry> entries = ParseMountInfo(source ? source() : ReadProcMountInfo());
  std::lock_guard<std::mutex> lock(g_source_lock);
  std::erase_if(entries, [](const MountEntry& e) { return g_retired.count(e.device) != 0; });
  return entries;
}

void RetireMount(const std::string& device) {
  std::lock_guard<std::mutex> lock(g_source_lock);
  g_retired.insert(device);
}

void ForgetRetiredMount(const std::string& device) {
  std::lock_guard<std::mutex> lock(g_source_lock);
  g_retired.erase(device);
}

bool IsRetiredMount(const std::string& device) {
  std::lock_guard<std::mutex> lock(g_source_lock);
  return g_retired.count(device) != 0;
}

const MountEntry* TopmostAt(const std::vector<MountEntry>& entries,
                            const std::string& mount_point) {
  // Mounts over one folder form a chain, each on the one below; the table's
  // order need not follow it (a mount can be put beneath another).
  for (const MountEntry& entry : entries) {
    if (entry.mount_point != mount_point) continue;
    bool covered = false;
    for (const MountEntry& other : entries) {
      // Example: 46 sits on 47, and 47 sits on the root mount, both at /d/V. Then 47 is covered by
      // 46 and 46 by nothing, so 46 is returned whatever the table's order.
      if (other.mount_point == mount_point && other.parent == entry.id && &other != &entry) {
        covered = true;
        break;
      }
    }
    if (!covered) return &entry;
  }
  return nullptr;
}

void SetMountInfoSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(g_source_lock);
  g_source = std::move(source);
}

}  // namespace vesk::platform
