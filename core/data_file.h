// DataFile: the container's file data (".fdt"), read and written by offset
// (never mapped). Before any read or write reaches byte E, the file is grown
// to E rounded up to kGrowthStep with real blocks (fallocate), so writes into
// it cannot fail for want of space later. Only Truncate (compaction) shrinks
// it.
#ifndef VESK_CORE_DATA_FILE_H_
#define VESK_CORE_DATA_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk::core {

class DataFile {
 public:
  static constexpr uint64_t kGrowthStep = 8ull << 20;  // 8 MiB

  DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile() { Close(); }

  // Opens an existing file for reading and writing.
  bool Open(const std::string& path);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The file's length in bytes as last seen or grown.
  uint64_t length() const { return length_.load(std::memory_order_acquire); }

  // Grows the file so that it holds at least `end` bytes. Safe to call from
  // several threads at once; growth is serialised by a mutex.
  bool EnsureLength(uint64_t end);

  // Whole-range I/O at `offset`; both grow the file first. False on failure.
  bool ReadAt(void* buffer, size_t length, uint64_t offset);
  bool WriteAt(const void* buffer, size_t length, uint64_t offset);

  // Cuts the file to `length` bytes (never grows it). The caller makes sure
  // no read or write is under way (the container's exclusive lock).
  bool Truncate(uint64_t length);

  // fsync: written data reaches the disk.
  bool Sync();

 private:
  int fd_ = -1;
  std::atomic<uint64_t> length_{0};
  std::mutex growth_mutex_;
};

}  // namespace vesk::core

#endif  // VESK_CORE_DATA_FILE_H_
