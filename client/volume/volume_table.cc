/*
 * Holds the process-wide volume table and its recursive lock, both made on first use and never
 * freed. CreateVolumeTable fills or resets the table at start-up. Readers use acquire loads that
 * pair with its release stores, so a reader that sees a pointer also sees the object behind it.
 */
#include "client/volume/volume_table.h"

#include <new>

namespace vesk::client {

VolumeTable& GetVolumeTable() {
  // Never destroyed: threads that outlive a bounded shutdown wait may still
  // read it while the process ends.
  static VolumeTable* table = new VolumeTable();
  return *table;
}

ClientState* GetClientState() {
  return GetVolumeTable().client_state.load(std::memory_order_acquire);
}

DriveContext* GetDriveContext(int64_t drive_index) {
  // The range check comes first, so kNoDrive and negative indexes never reach the array.
  if (!IsDriveIndex(drive_index)) return nullptr;
  return GetVolumeTable().drives[drive_index].load(std::memory_order_acquire);
}

[[nodiscard]] ResultCode CreateVolumeTable() {
  VolumeTable& table = GetVolumeTable();
  // A later start reuses the state and resets its fields, so pointers taken earlier stay valid.
  ClientState* state = table.client_state.load();
  if (state == nullptr) {
    state = new (std::nothrow) ClientState();
    if (state == nullptr) return kVeskNoMoreMemory;
    table.client_state.store(state, std::memory_order_release);
  } else {
    state->process_id = 0;
    state->block_size = 0;
    state->app_data_folder.clear();
    state->client_flags.store(0);
    state->SetIdentity(ClientIdentity{});
  }
  for (int32_t i = 0; i < kDriveCount; ++i) {
    DriveContext* context = table.drives[i].load();
    if (context == nullptr) {
      context = new (std::nothrow) DriveContext();
      // An allocation failure ends the loop early: the contexts made so far stay in the table and
      // the rest stay null.
      if (context == nullptr) return kVeskNoMoreMemory;
      table.drives[i].store(context, std::memory_order_release);
    }
    ResultCode rc = InitDriveContext(i, context);
    if (rc != kVeskOk) return rc;
  }
  return kVeskOk;
}

int32_t GetDriveIndexByGroupId(uint32_t group_id) {
  if (group_id == 0) return kNoDrive;
  VolumeTable& table = GetVolumeTable();
  // Scanned from drive 0 up, so when two drives hold the same group the lowest index wins.
  for (int32_t i = 0; i < kDriveCount; ++i) {
    DriveContext* context = table.drives[i].load(std::memory_order_acquire);
    // The slot number is the table index; the mount writes the same number
    // into the context's container parameters.
    if (context != nullptr && context->GroupID.load(std::memory_order_acquire) == group_id) {
      return i;
    }
  }
  return kNoDrive;
}

std::recursive_mutex& VolumeLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

}  // namespace vesk::client
