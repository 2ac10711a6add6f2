// File primitives over POSIX: whole-buffer reads and writes at an offset,
// allocation that is real (never sparse), durability and shared mappings.
//
// Every function retries short counts and EINTR and reports failure as false
// with errno kept, so callers can turn it into their own result code.
#ifndef VESK_PLATFORM_FILE_IO_H_
#define VESK_PLATFORM_FILE_IO_H_

#include <cstddef>
#include <cstdint>

namespace vesk::platform {

// Reads exactly `length` bytes at `offset`. A read past the end of the file
// fails (errno = EIO), so a short file never passes for a full one.
bool ReadFullAt(int fd, void* buffer, size_t length, uint64_t offset);

// Writes exactly `length` bytes at `offset`.
bool WriteFullAt(int fd, const void* buffer, size_t length, uint64_t offset);

// Makes [offset, offset + length) real blocks on disk (posix_fallocate), so a
// later store through a mapping cannot hit an unbacked page on a full disk.
bool AllocateRange(int fd, uint64_t offset, uint64_t length);

// Size of an open file in bytes, or -1.
int64_t FileSize(int fd);

// fsync; data and metadata reach the disk before it returns true.
bool SyncFile(int fd);

// A MAP_SHARED read-write view of the first `length` bytes of `fd`.
// Returns nullptr on failure. `length` must be non-zero.
void* MapShared(int fd, size_t length);

// msync(MS_SYNC) of a view made by MapShared.
bool SyncMapping(void* address, size_t length);

// munmap; a null address is ignored.
void Unmap(void* address, size_t length);

// close() that is not retried on EINTR (Linux closes the descriptor anyway).
void CloseFile(int fd);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_FILE_IO_H_
