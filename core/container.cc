/*
 * Opens and closes a container's run-time context and keeps the process-wide slot table. Slots are
 * made lazily and published once with a release store, so lock-free readers using acquire loads
 * see them fully built. Teardown clears `mapped` first, then unbinds each bitmap under its own
 * mutex, and only then unmaps views and closes files.
 */
#include "core/container.h"

#include "platform/file_io.h"

namespace vesk::core {

const char* const kFileExtensions[kFileCount] = {".sup", ".ibm", ".itb", ".dad", ".dab", ".ddt",
                                                 ".ddb", ".fad", ".fab", ".fdt", ".fdb", ".vrf"};

Container::Container() { InitRWLock(&rw_lock); }

Container::~Container() {
  UnmapAll();
  DeleteRWLock(&rw_lock);
}

void Container::UnmapAll() {
  // Cleared before anything is unbound, so an export that checks it under rw_lock stops reaching
  // the views.
  mapped.store(false, std::memory_order_release);
  for (AllocationMap& map : maps) {
    std::lock_guard<std::mutex> lock(map.mutex);
    // Taking the map mutex lets an allocator already inside finish before its view disappears.
    map.bits.Bind(nullptr, 0);
    // Zeroed so the next open tries every run size again.
    map.exhausted = 0;
  }
  for (MappedFile& file : files) {
    platform::Unmap(file.view, file.size);
    platform::CloseFile(file.fd);
    file = MappedFile();
  }
  data.Close();
  block_index.Clear();
  dir_rooms.Clear();
}

void Container::Reset() {
  UnmapAll();
  figures = ContainerFigures();
  for (std::string& path : paths) path.clear();
  for (char& c : key_text) c = 0;
}

namespace {

std::mutex g_slot_creation;
std::atomic<Slot*> g_slots[kSlotCount];

}  // namespace

Slot* FindSlot(uint32_t slot) {
  if (slot >= kSlotCount) return nullptr;
  return g_slots[slot].load(std::memory_order_acquire);
}

Slot* GetOrCreateSlot(uint32_t slot) {
  if (slot >= kSlotCount) return nullptr;
  Slot* existing = FindSlot(slot);
  if (existing != nullptr) return existing;
  std::lock_guard<std::mutex> lock(g_slot_creation);
  // Checked again under the lock: two callers can both miss in FindSlot, and only the first makes
  // the slot.
  existing = g_slots[slot].load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  // Never freed: exports may hold a pointer to it at any time.
  Slot* made = new Slot();
  for (uint32_t i = 0; i < kContainersPerSlot; ++i) {
    made->containers[i].slot = slot;
    made->containers[i].index = i;
  }
  // The release store pairs with FindSlot's acquire load, so readers see slot and index already
  // set.
  g_slots[slot].store(made, std::memory_order_release);
  return made;
}

Container* FindContainer(uint32_t slot, uint32_t container) {
  if (container >= kContainersPerSlot) return nullptr;
  Slot* s = FindSlot(slot);
  return s == nullptr ? nullptr : &s->containers[container];
}

}  // namespace vesk::core
