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

// Block sizes the format can hold: powers of two from the 512-byte sector
// up to 8 MiB for file blocks (the data file grows in 8 MiB steps, so it
// always holds a whole number of blocks) and up to 32 KiB for directory
// blocks (a directory record's 16-bit length may cover a whole block).
bool ValidFileBlockSize(uint32_t size);
bool ValidDirBlockSize(uint32_t size);

// The address entries all three address files (".fad", ".fab", ".fdb") can
// hold: the smallest of their capacities. The open resizes the three to
// exactly this many (or what the block count asks), one after the other.
uint64_t AddressEntriesHeld(const FileSizes& sizes);

// Why the superblock `sb` of container `container` cannot be used with
// files of `sizes` (".vrf" not looked at), or nullptr when every figure fits
// the others and the files: block sizes as above; ".sup" as long as the
// superblock says; ".ibm", ".itb", ".dad", ".dab", ".ddt" and ".ddb" exactly
// as long as the inode and directory block counts make them; ".fad" a whole
// number of entries, all three address files within the container's cap and
// together holding no fewer entries than the file block count asks; ".fdt" a
// whole number of file blocks; free counters within their counts and the
// highest inode inside the table. The format tag is not looked at.
const char* FaultInFigures(uint32_t container, const SuperBlock& sb, const FileSizes& sizes);

// Why the superblocks of a slot's two containers cannot belong together, or
// nullptr: both are formatted with the same sizes and counts of inodes and
// directory blocks.
const char* FaultBetweenContainers(const SuperBlock& master, const SuperBlock& diff);

// Reads the superblock and the sizes of the files of the container whose
// files are named `paths`, opening each for reading only. False when a file
// is missing or unreadable, or ".sup" is too short to hold a superblock.
bool ReadStoredFigures(const std::array<std::string, kFileCount>& paths, SuperBlock* sb,
                       FileSizes* sizes);

// Figures of a new container from the client's parameters; false when they
// are unusable (block sizes as above, too few blocks or inodes).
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
