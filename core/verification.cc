/*
 * Builds and stores a container's verification record. Each metadata file is read in 1 MiB chunks,
 * and every 1024-byte piece is MD4-digested. The digests are XORed into that file's 16-byte slot.
 * The record goes to a temporary file, which is synced and renamed over the old one, and then the
 * folder is synced.
 */
#include "core/verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/file_io.h"
#include "util/vesk_util.h"

namespace vesk::core {
namespace {

constexpr size_t kPiece = 1024;
constexpr size_t kReadChunk = 1024 * kPiece;  // read 1 MiB, digest it piece by piece
constexpr uint32_t kDigestMd4 = 4;

// The caller supplies a zeroed slot and a reusable buffer whose size is a multiple of 1024; each
// piece's digest is XORed into the slot.
bool DigestFile(const std::string& path, uint8_t slot[kVerificationSlot],
                std::vector<uint8_t>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Pieces are cut at multiples of 1024 from the start of the file, so a
    // short read must leave a whole number of pieces behind it.
    size_t length = static_cast<size_t>(n);
    while (length % kPiece != 0) {
      ssize_t more = ::read(fd, buffer.data() + length, kPiece - length % kPiece);
      if (more < 0 && errno == EINTR) continue;
      // At end of file the partial piece read so far is digested as it stands.
      if (more <= 0) break;
      length += static_cast<size_t>(more);
    }
    for (size_t at = 0; at < length; at += kPiece) {
      uint8_t digest[16];
      // Only the last piece can be shorter: 2500 bytes give pieces of 1024, 1024 and 452.
      size_t piece = std::min(kPiece, length - at);
      if (VeskDigest(digest, buffer.data() + at, piece, kDigestMd4) != kVeskOk) {
        ok = false;
        break;
      }
      for (size_t i = 0; i < kVerificationSlot; ++i) slot[i] ^= digest[i];
    }
    // A chunk that does not end on a piece boundary has reached end of file, so reading stops.
    if (!ok || length % kPiece != 0) break;
  }
  platform::CloseFile(fd);
  return ok;
}

bool SyncFolderOf(const std::string& path) {
  // For /data/c.vrf the folder is /data; a file directly under the root gives an empty folder,
  // which is opened as /.
  std::string folder = path.substr(0, path.find_last_of('/'));
  int fd = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = platform::SyncFile(fd);
  platform::CloseFile(fd);
  return ok;
}

}  // namespace

bool DigestContainerFiles(const std::array<std::string, kFileCount>& paths,
                          VerificationRecord* record) {
  // Slots start at zero because DigestFile XORs into them; the data file's slot at kFdt is skipped
  // and stays zero.
  record->fill(0);
  std::vector<uint8_t> buffer(kReadChunk);
  for (int i = 0; i < kVrf; ++i) {
    if (i == kFdt) continue;
    if (!DigestFile(paths[i], record->data() + i * kVerificationSlot, buffer)) return false;
  }
  return true;
}

[[nodiscard]] ResultCode ReadVerificationRecord(const std::string& path,
                                                VerificationRecord* record) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kVeskCantOpenContainers;
  bool ok = platform::ReadFullAt(fd, record->data(), record->size(), 0);
  platform::CloseFile(fd);
  return ok ? kVeskOk : kVeskError;
}

bool WriteVerificationRecord(const std::array<std::string, kFileCount>& paths) {
  VerificationRecord record;
  if (!DigestContainerFiles(paths, &record)) return false;
  const std::string& path = paths[kVrf];
  const std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = platform::WriteFullAt(fd, record.data(), record.size(), 0) && platform::SyncFile(fd);
  platform::CloseFile(fd);
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Syncs the folder so the rename itself reaches the disk; the new record is already in place, so
  // true is answered.
  SyncFolderOf(path);
  return true;
}

}  // namespace vesk::core
