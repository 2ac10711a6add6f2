// The files of a container on disk: names, sizes, creation, mapping,
// flushing, wiping, and the lock file that keeps a folder to one user.
//
// Metadata files are created at their full size with real blocks
// (posix_fallocate, which also makes their content zero) and mapped whole
// with MAP_SHARED: a store into a sparse page on a full disk would raise
// SIGBUS, so no mapped page may lack its block.
#ifndef VESK_CORE_CONTAINER_FILES_H_
#define VESK_CORE_CONTAINER_FILES_H_

#include <array>
#include <cstdint>
#include <string>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

using FileSizes = std::array<uint64_t, kFileCount>;

// Address entries per container: container 0 holds at most 65536, the diff
// container at most 4194304.
uint32_t AddressEntryCap(uint32_t container);

// The container folder of `params` as a path; empty when the UTF-16 text is
// empty or not terminated within its field.
std::string ContainerFolder(const FsParams& params);

// "<folder>/vesk<extension><container>" for each of the twelve files.
void BuildPaths(Container& c, const std::string& folder);

// Figures of a new container from the client's parameters; false when they
// are unusable (zero or misaligned sizes, too few blocks or inodes).
bool FormatFigures(const FsParams& params, uint32_t container, ContainerFigures* figures);

// Sizes of the eleven files at format (".vrf" is written at close). Bitmaps
// hold ceil(n / 8) bytes, so the last bits of any count are stored.
FileSizes FormatFileSizes(const ContainerFigures& figures, bool presize_data);

// Exact sizes of ".fad", ".fab" and ".fdb" for `entries` address entries.
uint64_t FileAdTableBytes(uint32_t entries);

// Creates (or truncates) the eleven files at their sizes.
bool CreateContainerFiles(const Container& c, const FileSizes& sizes);

// Opens the ten metadata files and ".fdt" and maps the ten whole, in the
// order of FileIndex. On failure nothing stays open.
bool MapContainerFiles(Container& c);

// Resizes mapped file `file` to `size` bytes (growing with real blocks) and
// maps it anew. The caller holds the container alone and rebinds bitmaps.
bool ResizeMappedFile(Container& c, int file, uint64_t size);

// Writes the data file, then every mapped file, to disk (fsync, msync).
bool SyncContainer(Container& c);

// Overwrites the ten metadata files and the data file with pseudo-random
// words (VeskRand32) and syncs them, then deletes all twelve files. A file
// that cannot be opened or written is still deleted.
void WipeContainerFiles(const std::array<std::string, kFileCount>& paths);

// Takes the folder's lock file ("vesk.lock", flock). Answers the descriptor,
// or -1 with *error kVeskError when another user holds it, or
// kVeskCantOpenContainers when the lock file cannot be made.
int LockFolder(const std::string& folder, ResultCode* error);
void UnlockFolder(int fd);

}  // namespace vesk::core

#endif  // VESK_CORE_CONTAINER_FILES_H_
