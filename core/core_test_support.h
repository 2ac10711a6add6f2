// Helpers shared by VeskCore's tests: a private folder per test, the
// parameter block the client fills, and a cipher handle.
#ifndef VESK_CORE_CORE_TEST_SUPPORT_H_
#define VESK_CORE_CORE_TEST_SUPPORT_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/records.h"
#include "util/vesk_util.h"

namespace vesk::core::testing {

// A field of a packed record by value: test macros bind references to their
// arguments, and a reference to a misaligned field is undefined.
template <typename T>
T Value(T value) {
  return value;
}

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/vesk-core-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // "<folder>/vesk<ext><container>"
  std::string File(const char* extension, uint32_t container) const {
    return path_ + "/vesk" + extension + std::to_string(container);
  }

 private:
  std::string path_;
};

inline constexpr uint8_t kRootGuid0[16] = {0x10, 0x32, 0x54, 0x76, 1, 2,  3,  4,
                                           5,    6,    7,    8,    9, 10, 11, 12};
inline constexpr uint8_t kRootGuid1[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12,
                                           0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};

// The client's parameters with small figures: 64 file blocks of 256 KiB,
// 64 directory blocks, 256 inodes, a root of two blocks.
inline FsParams SmallParams(uint8_t slot, const std::string& folder, uint32_t blocks = 64) {
  FsParams p;
  std::memset(&p, 0, sizeof(p));
  p.superblock_size = 4096;
  p.file_block_size = 262144;
  p.dir_block_size = 512;
  p.file_block_count = blocks;
  p.dir_block_count = 64;
  p.inode_count = 256;
  std::u16string wide(folder.begin(), folder.end());  // test folders are ASCII
  std::memcpy(p.container_folder, wide.data(), wide.size() * sizeof(char16_t));
  p.root_dir_blocks = 2;
  std::memcpy(p.root_guids[0], kRootGuid0, 16);
  std::memcpy(p.root_guids[1], kRootGuid1, 16);
  p.root_ids[0] = 0x1234;
  p.root_ids[1] = 0;
  p.drive_slot = slot;
  return p;
}

// The figures the client uses for a 10 GiB volume.
inline FsParams TenGibParams(uint8_t slot, const std::string& folder) {
  FsParams p = SmallParams(slot, folder);
  p.file_block_count = static_cast<uint32_t>((10ull << 30) / 262144);  // 40960
  p.dir_block_count = 0x8000;
  p.inode_count = 0x20000;
  return p;
}

inline Guid TestGroup() { return Guid{0x0000ABCD, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// A cipher handle owned by the test.
class Cipher {
 public:
  Cipher() : handle_(VeskAllocCryptoCtx()) {
    if (handle_ != nullptr) handle_->disabled = 1;
  }
  ~Cipher() { VeskFreeCryptoCtx(handle_); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  CipherHandle* get() const { return handle_; }

 private:
  CipherHandle* handle_;
};

inline uint64_t FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One read of the whole file: the tests compare container files of many MiB
// again and again, which a character-at-a-time read makes slow.
inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

inline void WriteAt(const std::string& path, uint64_t offset, const void* data, size_t length) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

}  // namespace vesk::core::testing

#endif  // VESK_CORE_CORE_TEST_SUPPORT_H_
