/*
 * Works out, creates, checks, maps, resizes, flushes, wipes and locks the files of one container.
 * FormatFigures turns the client's parameters into ContainerFigures. FormatFileSizes turns those
 * into a byte count per file, and CreateContainerFiles allocates the files at those counts.
 * MapContainerFiles then hands ".fdt" to the container's data object and maps the other files
 * shared into `c.files`; ResizeMappedFile and SyncContainer work on those entries. For stored
 * containers, ReadStoredFigures collects the superblock and file sizes that FaultInFigures and
 * FaultBetweenContainers judge.
 */
#include "core/container_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <string_view>
#include <vector>

#include "core/bitmap/bitmap.h"
#include "platform/file_io.h"
#include "platform/text.h"
#include "util/vesk_util.h"

namespace vesk::core {
namespace {

// Upper bound on the superblock size, used both when formatting and when checking stored figures.
constexpr uint32_t kMaxSuperBlockSize = 1u << 20;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kMaxDirBlockSize = 32768;
constexpr size_t kWipePiece = 1u << 20;  // 1 MiB per write

// Opens the file for reading and writing and maps all of it shared. An empty file fails too, since
// there is nothing to map. On failure the descriptor is closed, so *file is written only on
// success.
bool OpenAndMap(const std::string& path, MappedFile* file) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  int64_t size = platform::FileSize(fd);
  void* view = size > 0 ? platform::MapShared(fd, static_cast<size_t>(size)) : nullptr;
  if (view == nullptr) {
    platform::CloseFile(fd);
    return false;
  }
  *file = MappedFile{fd, static_cast<uint8_t*>(view), static_cast<uint64_t>(size)};
  return true;
}

// Writes the same noise buffer over the file from offset 0, in pieces no longer than the buffer: a
// 2.5 MiB file gets two 1 MiB pieces and a 0.5 MiB tail. A failed write ends the loop, but the
// sync and close still run.
void OverwriteFile(const std::string& path, const std::vector<uint8_t>& noise) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  int64_t size = platform::FileSize(fd);
  for (uint64_t offset = 0; size > 0 && offset < static_cast<uint64_t>(size);) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(noise.size(), size - offset));
    if (!platform::WriteFullAt(fd, noise.data(), piece, offset)) break;
    offset += piece;
  }
  // The overwrite must reach the disk before the file is unlinked, or the
  // kernel may drop the dirty pages without writing them.
  ::fdatasync(fd);
  platform::CloseFile(fd);
}

}  // namespace

// Container 0 is capped at 65536 address entries; any other container number gets 4194304.
uint32_t AddressEntryCap(uint32_t container) { return container == 0 ? 65536u : 4194304u; }

std::string ContainerFolder(const FsParams& params) {
  const char16_t* text = params.container_folder;
  const size_t capacity = std::size(params.container_folder);
  size_t length = 0;
  while (length < capacity && text[length] != u'\0') ++length;
  // A field filled to its last unit has no terminator, so it is rejected like an empty one instead
  // of being read past its end.
  if (length == 0 || length == capacity) return std::string();
  return platform::Utf16ToUtf8(std::u16string_view(text, length));
}

void BuildPaths(Container& c, const std::string& folder) {
  for (int i = 0; i < kFileCount; ++i) {
    // Each path ends in the container index, so the files of different containers can share one
    // folder: folder "/v", index 1 and extension ".sup" give "/v/vesk.sup1".
    c.paths[i] = folder + "/vesk" + kFileExtensions[i] + std::to_string(c.index);
  }
}

bool FormatFigures(const FsParams& params, uint32_t container, ContainerFigures* figures) {
  if (params.superblock_size < sizeof(SuperBlock) || params.superblock_size > kMaxSuperBlockSize) {
    return false;
  }
  const uint32_t fb = params.file_block_size;
  const uint32_t db = params.dir_block_size;
  if (!ValidFileBlockSize(fb) || !ValidDirBlockSize(db)) return false;
  if (params.inode_count < kFirstUserInode || params.file_block_count == 0) return false;
  // The root's directory blocks must leave at least one further directory block.
  if (params.root_dir_blocks == 0 || params.dir_block_count <= params.root_dir_blocks) return false;

  uint64_t blocks = params.file_block_count;
  if (container == 1) {
    // 128 MiB of extra blocks for each whole GiB of the volume.
    const uint64_t whole_gib = blocks * fb >> 30;
    // Worked through the test: 6000 blocks of 256 KiB are about 1.46 GiB, which is one whole GiB,
    // so 2^27 / 262144 = 512 blocks are added, for 6512.
    blocks += (whole_gib << 27) / fb;
    // The count is stored as uint32_t, so a sum past that range refuses the format instead of
    // truncating.
    if (blocks > UINT32_MAX) return false;
  }
  figures->superblock_size = params.superblock_size;
  figures->inode_count = params.inode_count;
  figures->dir_block_count = params.dir_block_count;
  figures->dir_block_size = db;
  figures->file_block_count = static_cast<uint32_t>(blocks);
  // There is one address entry per block up to the cap. With 3,000,000 blocks, container 0 gets
  // 65536 entries.
  figures->file_ad_count = std::min(static_cast<uint32_t>(blocks), AddressEntryCap(container));
  figures->file_block_size = fb;
  return true;
}

bool ValidFileBlockSize(uint32_t size) {
  return std::has_single_bit(size) && size >= kSectorSize && size <= DataFile::kGrowthStep;
}

bool ValidDirBlockSize(uint32_t size) {
  return std::has_single_bit(size) && size >= kSectorSize && size <= kMaxDirBlockSize;
}

uint64_t AddressEntriesHeld(const FileSizes& sizes) {
  // ".fad" holds whole entries, while ".fab" and ".fdb" hold one bit per entry. With 31-byte
  // entries, sizes of 31000, 100 and 200 bytes give min(1000, 800, 1600) = 800.
  return std::min({sizes[kFad] / sizeof(FileAdEntry), sizes[kFab] * 8, sizes[kFdb] * 8});
}

const char* FaultInFigures(uint32_t container, const SuperBlock& sb, const FileSizes& sizes) {
  // The checks run in a fixed order and the first failing one names the fault, so a set of files
  // with several faults reports only the earliest.
  if (sb.signature != kSuperBlockSignature) return "signature";
  if (sb.superblock_size < sizeof(SuperBlock) || sb.superblock_size > kMaxSuperBlockSize ||
      sizes[kSup] != sb.superblock_size) {
    return "superblock size";
  }
  if (!ValidFileBlockSize(sb.file_block_size)) return "file block size";
  if (!ValidDirBlockSize(sb.dir_block_size)) return "directory block size";
  const uint32_t inodes = sb.inode_count;
  const uint32_t dir_blocks = sb.dir_block_count;
  if (inodes < kFirstUserInode) return "inode count";
  // The check here is only for two directory blocks, which is looser than FormatFigures, where the
  // count must exceed root_dir_blocks.
  if (dir_blocks < 2) return "directory block count";
  if (sizes[kIbm] != Bitmap::BytesFor(inodes) ||
      sizes[kItb] != uint64_t{inodes} * sizeof(InodeRecord)) {
    return "inode count against the inode files";
  }
  if (sizes[kDad] != uint64_t{dir_blocks} * sizeof(DirAdEntry) ||
      sizes[kDab] != Bitmap::BytesFor(dir_blocks) || sizes[kDdb] != Bitmap::BytesFor(dir_blocks) ||
      sizes[kDdt] != uint64_t{dir_blocks} * sb.dir_block_size) {
    return "directory figures against the directory files";
  }
  // The address side: as many entries as all three address files hold, never
  // more than the cap, and never fewer than the block count asks (a reopen
  // with fewer blocks keeps the entries still in use). The three files are
  // resized one after the other, so a crash in between leaves them holding
  // different counts; the open resizes them again.
  const uint64_t cap = AddressEntryCap(container);
  const uint64_t entries = AddressEntriesHeld(sizes);
  // With a cap of 65536 and 40960 file blocks, ".fad" must hold between 40960 and 65536 whole
  // entries, and neither bitmap may pass 8192 bytes.
  if (sizes[kFad] % sizeof(FileAdEntry) != 0 || entries == 0 ||
      sizes[kFad] / sizeof(FileAdEntry) > cap || sizes[kFab] > Bitmap::BytesFor(cap) ||
      sizes[kFdb] > Bitmap::BytesFor(cap) ||
      entries < std::min<uint64_t>(sb.file_block_count, cap)) {
    return "file block count against the address files";
  }
  // Only divisibility is checked, so an empty data file passes.
  if (sizes[kFdt] % sb.file_block_size != 0) return "data file not a whole number of blocks";
  // highest_inode must index inside the table, hence the >= comparison.
  if (sb.free_inodes > inodes || (sb.highest_inode >= inodes)) return "inode counters";
  if (sb.free_dir_entries > dir_blocks) return "free directory entries";
  if (sb.free_file_blocks > sb.file_block_count) return "free file blocks";
  return nullptr;
}

const char* FaultBetweenContainers(const SuperBlock& master, const SuperBlock& diff) {
  if (master.superblock_size != diff.superblock_size) return "superblock sizes differ";
  if (master.file_block_size != diff.file_block_size) return "file block sizes differ";
  if (master.dir_block_size != diff.dir_block_size) return "directory block sizes differ";
  if (master.inode_count != diff.inode_count) return "inode counts differ";
  if (master.dir_block_count != diff.dir_block_count) return "directory block counts differ";
  return nullptr;
}

bool ReadStoredFigures(const std::array<std::string, kFileCount>& paths, SuperBlock* sb,
                       FileSizes* sizes) {
  *sizes = FileSizes{};
  for (int i = 0; i < kFileCount; ++i) {
    // The ".vrf" slot keeps the zero from the reset above and is neither stat'ed nor required to
    // exist.
    if (i == kVrf) continue;
    struct stat st;
    // Anything other than a regular file, such as a directory of the same name, counts as missing.
    if (::stat(paths[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    (*sizes)[i] = static_cast<uint64_t>(st.st_size);
  }
  if ((*sizes)[kSup] < sizeof(SuperBlock)) return false;
  int fd = ::open(paths[kSup].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only the fixed SuperBlock prefix is read; the rest of ".sup" up to superblock_size is left
  // unread.
  const bool ok = platform::ReadFullAt(fd, sb, sizeof(SuperBlock), 0);
  platform::CloseFile(fd);
  return ok;
}

uint64_t FileAdTableBytes(uint32_t entries) { return uint64_t{entries} * sizeof(FileAdEntry); }

FileSizes FormatFileSizes(const ContainerFigures& f, bool presize_data) {
  FileSizes sizes{};
  sizes[kSup] = f.superblock_size;
  sizes[kIbm] = Bitmap::BytesFor(f.inode_count);
  sizes[kItb] = uint64_t{f.inode_count} * sizeof(InodeRecord);
  sizes[kDad] = uint64_t{f.dir_block_count} * sizeof(DirAdEntry);
  sizes[kDab] = Bitmap::BytesFor(f.dir_block_count);
  sizes[kDdt] = uint64_t{f.dir_block_count} * f.dir_block_size;
  sizes[kDdb] = Bitmap::BytesFor(f.dir_block_count);
  sizes[kFad] = FileAdTableBytes(f.file_ad_count);
  sizes[kFab] = Bitmap::BytesFor(f.file_ad_count);
  // Without presizing, the data file starts empty, which FaultInFigures accepts because zero is a
  // whole number of blocks. With presizing, the test's 46080 entries of 256 KiB give
  // 12,079,595,520 bytes.
  sizes[kFdt] = presize_data ? uint64_t{f.file_ad_count} * f.file_block_size : 0;
  sizes[kFdb] = Bitmap::BytesFor(f.file_ad_count);
  sizes[kVrf] = 0;
  return sizes;
}

bool CreateContainerFiles(const Container& c, const FileSizes& sizes) {
  for (int i = 0; i < kFileCount; ++i) {
    if (i == kVrf) continue;
    // O_TRUNC drops old content before AllocateRange, so a re-format starts from zero-length
    // files.
    int fd = ::open(c.paths[i].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = platform::AllocateRange(fd, 0, sizes[i]);
    platform::CloseFile(fd);
    if (!ok) return false;
  }
  return true;
}

bool MapContainerFiles(Container& c) {
  // ".fdt" is handed to the data object, files that are neither ".fdt" nor mapped are skipped, and
  // the first failure unmaps everything opened before it.
  for (int i = 0; i < kFileCount; ++i) {
    bool ok = true;
    if (i == kFdt) {
      ok = c.data.Open(c.paths[i]);
    } else if (IsMappedFile(i)) {
      ok = OpenAndMap(c.paths[i], &c.files[i]);
    }
    if (!ok) {
      c.UnmapAll();
      return false;
    }
  }
  return true;
}

bool ResizeMappedFile(Container& c, int file, uint64_t size) {
  MappedFile& f = c.files[file];
  if (size == f.size) return true;
  // The old mapping is flushed before it is unmapped, so stores made through it are not lost. Size
  // zero is refused because an empty file cannot be mapped.
  if (size == 0 || !platform::SyncMapping(f.view, f.size)) return false;
  platform::Unmap(f.view, f.size);
  f.view = nullptr;
  // Growing goes through AllocateRange so that every new page has a block; shrinking truncates.
  bool ok = size > f.size ? platform::AllocateRange(f.fd, 0, size)
                          : ::ftruncate(f.fd, static_cast<off_t>(size)) == 0;
  // The size is read back from the file instead of taken from the request, so f.size always
  // matches the new view. A short result then shows up in the final comparison.
  int64_t now = platform::FileSize(f.fd);
  f.size = now < 0 ? 0 : static_cast<uint64_t>(now);
  void* view = f.size > 0 ? platform::MapShared(f.fd, f.size) : nullptr;
  f.view = static_cast<uint8_t*>(view);
  return ok && view != nullptr && f.size == size;
}

bool SyncContainer(Container& c) {
  // File data first, so that metadata on disk never names blocks whose
  // content has not reached it.
  bool ok = c.data.Sync();
  for (int i = 0; i < kFileCount; ++i) {
    MappedFile& f = c.files[i];
    if (f.view == nullptr) continue;
    // Every mapped file is flushed even after an earlier failure; the result is accumulated so
    // that one error does not skip the rest.
    ok = platform::SyncMapping(f.view, f.size) && ok;
    ok = platform::SyncFile(f.fd) && ok;
  }
  return ok;
}

void WipeContainerFiles(const std::array<std::string, kFileCount>& paths) {
  std::vector<uint8_t> noise(kWipePiece);
  // The buffer is filled once and reused for every piece of every file. Since 1 MiB divides by 4,
  // each byte receives part of a word.
  for (size_t i = 0; i + 4 <= noise.size(); i += 4) {
    uint32_t word = VeskRand32();
    std::copy_n(reinterpret_cast<const uint8_t*>(&word), 4, noise.data() + i);
  }
  for (int i = 0; i < kFileCount; ++i) {
    if (i != kVrf && !paths[i].empty()) OverwriteFile(paths[i], noise);
  }
  // Deletion covers all twelve paths, ".vrf" included, and also removes files the overwrite could
  // not open.
  for (const std::string& path : paths) {
    if (!path.empty()) ::unlink(path.c_str());
  }
}

int LockFolder(const std::string& folder, ResultCode* error) {
  const std::string path = folder + "/vesk.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = kVeskCantOpenContainers;
    return -1;
  }
  int rc;
  // flock is retried only when a signal interrupts it. LOCK_NB makes a lock held elsewhere fail at
  // once instead of waiting.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    platform::CloseFile(fd);
    *error = kVeskError;
    return -1;
  }
  return fd;
}

void UnlockFolder(int fd) {
  // A negative descriptor, such as LockFolder returns on failure, is ignored.
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  platform::CloseFile(fd);
}

}  // namespace vesk::core
