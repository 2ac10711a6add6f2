// An update set: the files of a new version in a folder, with the list
// "update.sha256" (sha256sum's format: 64 hex digits, a blank, a blank or
// '*', the file's path relative to the set) that names every file and its
// SHA-256 digest. A set is only installed when it checks out exactly:
// every listed file there, a regular file, its digest equal; every path
// relative, without "." or ".." components; nothing in the folder unlisted.
#ifndef VESK_UPDATE_UPDATE_SET_H_
#define VESK_UPDATE_UPDATE_SET_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result_code.h"

namespace vesk::update {

inline constexpr char kSetListName[] = "update.sha256";

using Sha256Digest = std::array<uint8_t, 32>;

struct SetFile {
  std::string path;  // relative to the set, '/'-separated
  Sha256Digest digest;
};

enum class SetCheck {
  kOk,
  kEmpty,       // no folder, or nothing in it: no set at all
  kNoList,      // files but no list
  kBadList,     // the list does not parse, or names a file twice
  kBadPath,     // a listed path is absolute, has "." or "..", or is not allowed
  kMissing,     // a listed file is not there
  kNotRegular,  // a symlink, device, pipe... in the set
  kUnlisted,    // something in the folder the list does not name
  kDigestMismatch,
  kIoError,
};
const char* SetCheckText(SetCheck check);

// Checks the set in `folder`; on kOk, *files holds its listed files.
SetCheck VerifyUpdateSet(const std::string& folder, std::vector<SetFile>* files);

// True for a path that may be installed: relative, '/'-separated, no empty,
// "." or ".." component, no backslash or control character, and not inside
// the folders the update machinery keeps ("local", "update").
bool IsInstallablePath(std::string_view path);

// Copies `source` (a regular file, not followed if a symlink) to `target`
// (created or truncated, mode of the source without group/other write),
// computing its digest on the way; the copy is synced. kVeskError when
// `expected` is given and differs: the target is then removed.
[[nodiscard]] ResultCode CopyFileChecked(const std::string& source, const std::string& target,
                                         const Sha256Digest* expected,
                                         Sha256Digest* actual = nullptr);

// The digest of a regular file (not followed if a symlink).
[[nodiscard]] ResultCode Sha256OfFile(const std::string& path, Sha256Digest* digest);

}  // namespace vesk::update

#endif  // VESK_UPDATE_UPDATE_SET_H_
