// The run-time context of a container and the table of volume slots.
//
// A slot (0 to 25) owns two containers, 0 (master) and 1 (diff), whose
// twelve files share one folder. Slot objects are made by the first format
// or open of the slot and live until the process ends, so a pointer to one
// never dangles; between a close and the next open a container is "unmapped"
// and every export on it answers its failure value.
//
// Locking, outermost first:
//   Slot::lifecycle     format, open and close of the slot (never nested)
//   Container::rw_lock  every export: shared to read or allocate under the
//                       map mutexes, exclusive to restructure; close takes it
//                       exclusively before unmapping
//   AllocationMap::mutex, then Container::counter_mutex
//                       one bitmap, then the superblock's counters
//   Container::link_mutex
//                       the diff links of the container's records (a leaf,
//                       see core/diff_link.h)
// The fields set by format and open (figures, files, views, bitmaps' binding)
// change only under Slot::lifecycle while no export can reach them: an export
// sees them only after `mapped` is set (release) and checks it under rw_lock.
#ifndef VESK_CORE_CONTAINER_H_
#define VESK_CORE_CONTAINER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/bitmap/bitmap.h"
#include "core/block_index.h"
#include "core/dir_room_index.h"
#include "core/data_file.h"
#include "core/records.h"
#include "core/section_lock.h"
#include "util/thread_annotations.h"
#include "util/vesk_util.h"

namespace vesk::core {

inline constexpr uint32_t kSlotCount = 26;
inline constexpr uint32_t kContainersPerSlot = 2;

// The twelve files of a container, in the order of the verification record.
enum FileIndex : int {
  kSup,
  kIbm,
  kItb,
  kDad,
  kDab,
  kDdt,
  kDdb,
  kFad,
  kFab,
  kFdt,
  kFdb,
  kVrf,
  kFileCount
};
// ".sup", ".ibm", ... in FileIndex order.
extern const char* const kFileExtensions[kFileCount];
// True for the ten files mapped whole while the container is open.
constexpr bool IsMappedFile(int index) { return index != kFdt && index != kVrf; }

// The five allocation maps of a container.
enum MapIndex : int { kInodeMap, kDirAdMap, kDirDataMap, kFileAdMap, kFileDataMap, kMapCount };

// Run sizes tried when a chain grows, largest first.
inline constexpr uint32_t kRunSizes[] = {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1};
inline constexpr int kRunSizeCount = 11;

struct AllocationMap {
  std::mutex mutex;
  Bitmap bits;  // guarded by mutex
  // Run sizes (bit i: kRunSizes[i]) for which no run was found; a size so
  // marked is not tried again until bits of this map are freed. Guarded by
  // mutex.
  uint16_t exhausted = 0;
};

// Figures of an open container, taken from its superblock (or from FsParams
// at format). They never change while the container is mapped.
struct ContainerFigures {
  uint32_t superblock_size = 0;
  uint32_t inode_count = 0;       // I
  uint32_t dir_block_count = 0;   // D
  uint32_t dir_block_size = 0;    // DB
  uint32_t file_block_count = 0;  // B
  uint32_t file_ad_count = 0;     // A: entries of ".fad" and bits of ".fab", ".fdb"
  uint32_t file_block_size = 0;   // FB
};

struct MappedFile {
  int fd = -1;
  uint8_t* view = nullptr;  // the whole file, MAP_SHARED
  uint64_t size = 0;
};

class Container {
 public:
  Container();
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  uint32_t slot = 0;
  uint32_t index = 0;  // 0 master, 1 diff

  // The container's reader-writer lock; lives as long as the object.
  RWLock rw_lock;
  // veskLockFileSystem and its partners; guards nothing inside the library.
  SectionLock fs_section;

  // Set once the container is fully mapped and bound; cleared first by close.
  std::atomic<bool> mapped{false};

  ContainerFigures figures;
  std::array<std::string, kFileCount> paths;
  std::array<MappedFile, kFileCount> files;  // views of the ten mapped files
  DataFile data;                             // ".fdt"
  std::array<AllocationMap, kMapCount> maps;
  std::mutex counter_mutex;  // the superblock's free and highest counters
  Mutex link_mutex;          // the records' diff links (core/diff_link.h)
  char key_text[33] = {};    // the group GUID text the cipher was keyed with
  BlockIndex block_index;    // file chains' block -> entry maps; emptied by UnmapAll
  DirRoomIndex dir_rooms;    // large directories' free room; emptied by UnmapAll

  // Typed views; valid while mapped. Indexes must be checked by the caller
  // against the figures (see the Valid* helpers).
  SuperBlock* super() const { return reinterpret_cast<SuperBlock*>(files[kSup].view); }
  InodeRecord* inode(uint32_t n) const {
    return reinterpret_cast<InodeRecord*>(files[kItb].view) + n;
  }
  FileAdEntry* file_ad(uint32_t n) const {
    return reinterpret_cast<FileAdEntry*>(files[kFad].view) + n;
  }
  DirAdEntry* dir_ad(uint32_t n) const {
    return reinterpret_cast<DirAdEntry*>(files[kDad].view) + n;
  }
  uint8_t* dir_block(uint32_t n) const {
    return files[kDdt].view + uint64_t{n} * figures.dir_block_size;
  }

  // Index checks against the tables. Entry 0 of the address tables and the
  // data maps is reserved, so a valid link is never 0.
  bool ValidInode(uint32_t n) const { return n < figures.inode_count; }
  bool ValidFileAd(uint32_t n) const { return n != 0 && n < figures.file_ad_count; }
  bool ValidDirAd(uint32_t n) const { return n != 0 && n < figures.dir_block_count; }
  bool ValidFileData(uint32_t n) const { return n != 0 && n < figures.file_ad_count; }
  bool ValidDirData(uint32_t n) const { return n != 0 && n < figures.dir_block_count; }

  // Unmaps every view and closes every file; the container is then empty.
  // Safe on a partly opened container.
  void UnmapAll();
  // Forgets figures, names and bindings (the state of a fresh context).
  void Reset();
};

enum class SlotState { kClosed, kFormatted, kOpen };

struct Slot {
  std::mutex lifecycle;
  SlotState state = SlotState::kClosed;  // guarded by lifecycle
  int folder_lock_fd = -1;               // flock held while not closed
  // Set while open when a handler faulted on the slot: the files are not
  // vouched for at close, so the next open checks them.
  std::atomic<bool> distrusted{false};
  std::array<Container, kContainersPerSlot> containers;
};

// The slot object, made on first use; nullptr for slot >= kSlotCount.
Slot* GetOrCreateSlot(uint32_t slot);
// The slot object if it was ever made, else nullptr.
Slot* FindSlot(uint32_t slot);
// The container object if its slot was ever made and `container` is 0 or 1.
Container* FindContainer(uint32_t slot, uint32_t container);

}  // namespace vesk::core

#endif  // VESK_CORE_CONTAINER_H_
