/*
 * Checks a folder of new files against its sha256sum-style list and copies single files while
 * hashing them. VerifyUpdateSet reads and parses the list, refuses unsafe or repeated paths, walks
 * the folder so that nothing unaccounted for is there, then rehashes each listed file; each stage
 * returns its first failure as a SetCheck. Each open of a set file goes through OpenRegular, which
 * refuses a symlink or a non-regular file rather than following it. CopyFileChecked hashes again
 * during the copy, so a file changed after the check is caught at install time.
 */
#include "update/update_set.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/debug_log.h"
#include "platform/file_io.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

constexpr char kTag[] = "update";
// A list longer than this is not a list of a program's files.
constexpr size_t kMaxListBytes = 1 << 20;
constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kCopyChunk = 1 << 16;

// The value of one hex digit of either case, or -1 for any other character, which makes
// ParseListLine refuse the line.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Opens a regular file for reading without following a symlink.
[[nodiscard]] ResultCode OpenRegular(const std::string& path, int* fd, struct stat* st) {
  *fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // Only a missing file maps to kVeskItemNotExisted, which callers turn into kNoList or kMissing;
  // a symlink fails the O_NOFOLLOW open and becomes kVeskError.
  if (*fd < 0) return errno == ENOENT ? kVeskItemNotExisted : kVeskError;
  // O_NONBLOCK lets a pipe open without waiting for a writer, so it reaches this check and is
  // refused as not regular.
  if (::fstat(*fd, st) != 0 || !S_ISREG(st->st_mode)) {
    platform::CloseFile(*fd);
    *fd = -1;
    return kVeskError;
  }
  return kVeskOk;
}

// Appends the whole file to *text; false on a read error or once more than `limit` bytes are held,
// so an oversized list is dropped after at most one chunk past the limit.
bool ReadAll(int fd, std::string* text, size_t limit) {
  char buffer[kCopyChunk];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > limit) return false;
  }
}

// One line of sha256sum's output. Names with a newline or a backslash are
// written escaped (a leading backslash); they are not accepted.
bool ParseListLine(std::string_view line, SetFile* file) {
  // A line needs 64 digits, a blank, a blank or '*', and at least one name byte: 64 + 2 + 1 = 67.
  // An escaped sha256sum line begins with a backslash and so fails the digit check below.
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return false;
  // Characters 2i and 2i+1 give byte i, e.g. "e3" gives 14 * 16 + 3 = 227.
  for (size_t i = 0; i < 32; ++i) {
    const int hi = HexValue(line[2 * i]);
    const int lo = HexValue(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    file->digest[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // The name is everything after the separator, blanks included, with no trimming.
  file->path = std::string(line.substr(66));
  return true;
}

// Reads the list into *files in list order; blank lines are skipped, and the first bad line,
// unsafe path or repeated path ends the read with its SetCheck.
SetCheck ReadList(const std::string& folder, std::vector<SetFile>* files) {
  int fd = -1;
  struct stat st;
  ResultCode rc = OpenRegular(folder + "/" + kSetListName, &fd, &st);
  if (rc == kVeskItemNotExisted) return SetCheck::kNoList;
  // Any failure other than absence, such as a symlink, a folder or a refused open, is reported as
  // kNotRegular.
  if (rc != kVeskOk) return SetCheck::kNotRegular;
  std::string text;
  const bool read = ReadAll(fd, &text, kMaxListBytes);
  platform::CloseFile(fd);
  if (!read) return SetCheck::kBadList;
  std::set<std::string> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still parsed.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    SetFile file;
    if (!ParseListLine(line, &file)) return SetCheck::kBadList;
    if (!IsInstallablePath(file.path)) return SetCheck::kBadPath;
    // insert reports false for a path seen before, so a file listed twice spoils the whole list.
    if (!seen.insert(file.path).second) return SetCheck::kBadList;
    files->push_back(std::move(file));
  }
  // A list of only blank lines names nothing and is refused.
  return files->empty() ? SetCheck::kBadList : SetCheck::kOk;
}

}  // namespace

// Fixed text for logging each SetCheck; "?" only for a value outside the enum.
const char* SetCheckText(SetCheck check) {
  switch (check) {
    case SetCheck::kOk:
      return "the set checks out";
    case SetCheck::kEmpty:
      return "no set";
    case SetCheck::kNoList:
      return "the set has no list";
    case SetCheck::kBadList:
      return "the list is damaged";
    case SetCheck::kBadPath:
      return "the list names a path that may not be installed";
    case SetCheck::kMissing:
      return "a listed file is missing";
    case SetCheck::kNotRegular:
      return "the set holds something that is not a regular file";
    case SetCheck::kUnlisted:
      return "the set holds an unlisted file";
    case SetCheck::kDigestMismatch:
      return "a file's digest differs from the list";
    case SetCheck::kIoError:
      return "the set cannot be read";
  }
  return "?";
}

bool IsInstallablePath(std::string_view path) {
  // Cheap checks come first: emptiness, length, leading slash, then forbidden bytes, then each
  // component.
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F, 0x7F and the backslash are refused anywhere; bytes from 0x80 up pass, so
    // UTF-8 names are allowed.
    if (u < 0x20 || u == 0x7F || c == '\\') return false;
  }
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t slash = path.find('/', start);
    // The part runs from start to the next slash or the end; an empty part comes from a leading,
    // doubled or trailing slash, e.g. "a//b" or "a/".
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    // The updater's own folders are not part of an installation.
    if (first && slash != std::string_view::npos && (part == "local" || part == "update")) {
      return false;
    }
    // Only the list at the top level is reserved; "sub/update.sha256" passes.
    if (first && slash == std::string_view::npos && part == kSetListName) return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

[[nodiscard]] ResultCode CopyFileChecked(const std::string& source, const std::string& target,
                                         const Sha256Digest* expected, Sha256Digest* actual) {
  int in = -1;
  struct stat st;
  ResultCode rc = OpenRegular(source, &in, &st);
  if (rc != kVeskOk) return rc;
  // O_NOFOLLOW makes the open fail when the target is a symlink; the mode drops group and other
  // write, e.g. 0775 becomes 0755.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         st.st_mode & 0755);
  if (out < 0) {
    platform::CloseFile(in);
    return kVeskError;
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  // The open mode applies only to a newly created file and is reduced by the umask, so fchmod sets
  // the mode on a truncated existing target as well.
  bool ok = ::fchmod(out, st.st_mode & 0755) == 0;
  char buffer[kCopyChunk];
  uint64_t offset = 0;
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // End of file or an error leaves the loop; ok stays true only for a clean end.
    if (n <= 0) break;
    sha256_update(&ctx, static_cast<size_t>(n), reinterpret_cast<const uint8_t*>(buffer));
    ok = platform::WriteFullAt(out, buffer, static_cast<size_t>(n), offset);
    offset += static_cast<uint64_t>(n);
  }
  Sha256Digest digest;
  // The digest covers the bytes actually copied, so a file changed since VerifyUpdateSet differs
  // from `expected` even though every write succeeded.
  sha256_digest(&ctx, digest.size(), digest.data());
  if (ok) ok = platform::SyncFile(out);
  platform::CloseFile(in);
  platform::CloseFile(out);
  if (ok && expected != nullptr && digest != *expected) {
    platform::DebugOutput(kTag, "%s changed since it was checked", source.c_str());
    ok = false;
  }
  // Any failure, including a digest mismatch, unlinks the partly or wrongly written target.
  if (!ok) {
    ::unlink(target.c_str());
    return kVeskError;
  }
  // *actual is set only on success.
  if (actual != nullptr) *actual = digest;
  return kVeskOk;
}

// The same read loop as CopyFileChecked without writing; *digest is left untouched on any failure.
[[nodiscard]] ResultCode Sha256OfFile(const std::string& path, Sha256Digest* digest) {
  int fd = -1;
  struct stat st;
  ResultCode rc = OpenRegular(path, &fd, &st);
  if (rc != kVeskOk) return rc;
  sha256_ctx ctx;
  sha256_init(&ctx);
  char buffer[kCopyChunk];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    sha256_update(&ctx, static_cast<size_t>(n), reinterpret_cast<const uint8_t*>(buffer));
  }
  platform::CloseFile(fd);
  if (!ok) return kVeskError;
  sha256_digest(&ctx, digest->size(), digest->data());
  return kVeskOk;
}

// *files is cleared first and filled only on kOk, so each refusal leaves the caller an empty
// vector.
SetCheck VerifyUpdateSet(const std::string& folder, std::vector<SetFile>* files) {
  files->clear();
  std::error_code ec;
  // symlink_status keeps a symlinked set folder from counting as a folder; a missing folder or one
  // with no entries is no set at all.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || fs::is_empty(folder, ec)) {
    return SetCheck::kEmpty;
  }
  std::vector<SetFile> listed;
  SetCheck check = ReadList(folder, &listed);
  if (check != SetCheck::kOk) return check;
  std::set<std::string> names;
  // For "lib/x/y.so" the loop adds "lib" and "lib/x", the only folders the walk may meet.
  std::set<std::string> folders;  // every folder on the way to a listed file
  for (const SetFile& f : listed) {
    names.insert(f.path);
    for (size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      folders.insert(f.path.substr(0, slash));
    }
  }
  // Everything in the folder must be listed (the walk follows no symlink).
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return SetCheck::kIoError;
  for (; it != end; it.increment(ec)) {
    if (ec) return SetCheck::kIoError;
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    // symlink_status rather than status, so a link to a file or folder is classed as neither and
    // ends in kNotRegular.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return SetCheck::kIoError;
    if (fs::is_directory(status)) {
      if (folders.count(rel) == 0) return SetCheck::kUnlisted;
    } else if (fs::is_regular_file(status)) {
      // The list itself is the one regular file allowed without being named in it.
      if (rel != kSetListName && names.count(rel) == 0) return SetCheck::kUnlisted;
    } else {
      return SetCheck::kNotRegular;
    }
  }
  // Hashing comes after the cheaper structural checks; a listed file that became a symlink since
  // the walk is refused by the open and reported as kNotRegular.
  for (const SetFile& f : listed) {
    Sha256Digest digest;
    ResultCode rc = Sha256OfFile(folder + "/" + f.path, &digest);
    if (rc == kVeskItemNotExisted) return SetCheck::kMissing;
    if (rc != kVeskOk) return SetCheck::kNotRegular;
    if (digest != f.digest) return SetCheck::kDigestMismatch;
  }
  *files = std::move(listed);
  return SetCheck::kOk;
}

}  // namespace vesk::update
