#include "client/volume/drive_context.h"

namespace vesk::client {
namespace {

// Values of the special-folder inode numbers after a reset.
constexpr int32_t kSpecialFolderReset[kSpecialFolderCount] = {
    kNoSpecialFolder, kNoSpecialFolder, 0, kNoSpecialFolder, kNoSpecialFolder, kNoSpecialFolder,
    kNoSpecialFolder, kNoSpecialFolder, 0};

constexpr size_t kGroupNameMax = 63;

// Everything but the locks, the gate and the cipher handle.
void ResetValues(DriveContext* context) {
  context->GroupID.store(0, std::memory_order_release);
  static_cast<DriveFields&>(*context) = DriveFields{};
  context->ReadOnly.store(0);
  context->AccessOnDemand.store(1);
  context->remount.store(0);
  for (int i = 0; i < kSpecialFolderCount; ++i) {
    context->special_folders[i].store(kSpecialFolderReset[i]);
  }
  context->last_tree_request_tick.store(0);
  context->SetGroupName(u"");
  MutexLock guard(context->black_list_lock);
  context->black_list.clear();
}

}  // namespace

std::u16string DriveContext::GroupName() const {
  MutexLock guard(group_name_lock_);
  return group_name_;
}

void DriveContext::SetGroupName(std::u16string_view name) {
  MutexLock guard(group_name_lock_);
  group_name_.assign(name.substr(0, kGroupNameMax));
}

[[nodiscard]] ResultCode InitDriveContext(int32_t drive_index, DriveContext* context) {
  ResetValues(context);
  context->fs_params.drive_slot = static_cast<uint8_t>(drive_index);
  // A record reset twice without an unmount between keeps no old handle.
  VeskFreeCryptoCtx(context->cipher);
  context->cipher = VeskAllocCryptoCtx();
  return context->cipher != nullptr ? kVeskOk : kVeskNoMoreMemory;
}

void PublishDriveContext(DriveContext* context, uint32_t group_id) {
  if (group_id == 0) return;  // 0 means free; it can never be published
  context->gate.Open();
  context->GroupID.store(group_id, std::memory_order_release);
}

void ClearDriveContext(DriveContext* context) {
  ResetValues(context);
  VeskFreeCryptoCtx(context->cipher);
  context->cipher = nullptr;
}

}  // namespace vesk::client
