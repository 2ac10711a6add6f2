#include "client/sync/transfer/post_data_write.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_apply.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/transfer/ad_chain.h"
#include "client/sync/transfer/peer_messages.h"
#include "client/sync/transfer/transfers.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"
#include "platform/disk_space.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "PostData";

std::atomic<bool>& DiskFull() {
  static std::atomic<bool> flag{false};
  return flag;
}

// True when every block of the diff inode has its data (a size-0 inode has
// none to wait for). The caller holds the node's spin lock.
bool AllBlocksPresent(int32_t drive, const core::InodeRecord& record) {
  if (record.address_count == 0) return true;
  bool all = true;
  const bool walked = WalkAdChain(drive, kDiffContainer, record, [&](const AdStep& s) {
    all = (s.at.flags & core::kAdAllocated) != 0;
    return all;
  });
  return walked && all;
}

// The master's entry of file block `block` shows that its data lives in
// the diff inode, unless the master holds data of its own there: a reader
// then keeps the old content until the whole copy is applied.
void PointMasterAtDiff(int32_t drive, const core::InodeRecord& diff, uint32_t block) {
  LoadedCoreInode master(drive, kMainContainer, diff.master_inode);
  if (master.get() == nullptr || !DiffBelongsTo(diff, *master.get())) return;
  uint32_t entry = 0;
  bool own_data = false;
  WalkAdChain(drive, kMainContainer, *master.get(), [&](const AdStep& s) {
    if (s.at.block_number != block) return true;
    entry = s.entry;
    own_data = (s.at.flags & core::kAdAllocated) != 0;
    return false;
  });
  if (entry == 0 || own_data) return;
  LogIfFailed(veskChangeFileAdBlkFlags(static_cast<uint32_t>(drive), kMainContainer, entry,
                                       core::kAdInDiff, 0),
              "mark a master block as in its diff");
}

}  // namespace

bool DiskFullFlag() { return DiskFull().load(); }
void SetDiskFullFlag(bool set) { DiskFull().store(set); }

ResultCode CheckDiskFull(int32_t drive) {
  if (!DiskFull().load()) return kVeskOk;
  DriveContext* context = GetDriveContext(drive);
  if (context != nullptr) {
    const core::FsParams& p = context->fs_params;
    size_t n = 0;
    while (n < std::size(p.container_folder) && p.container_folder[n] != 0) ++n;
    uint64_t free_bytes = 0;
    if (platform::FreeBytesForCaller(std::u16string_view(p.container_folder, n), &free_bytes) ==
            kVeskOk &&
        free_bytes > kDiskFullReserveBytes) {
      DiskFull().store(false);
    }
  }
  return DiskFull().load() ? kVeskDiskSpaceShortage : kVeskOk;
}

bool CompleteDiffIfWhole(int32_t drive, Mcb* node, core::InodeRecord* record) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || node == nullptr || record == nullptr) return false;
  veskAcquireSpinLock(&node->spin_lock, 1, "CompleteDiffIfWhole", __LINE__);
  const bool now =
      (LoadSyncFlags(record) & kSyncDataComplete) == 0 && AllBlocksPresent(drive, *record);
  if (now) SetSyncFlags(record, kSyncDataComplete);
  const uint64_t file_id = record->file_id;
  const uint64_t size = record->size;
  const Guid guid = GuidOf(record->guid);
  const uint32_t inode = record->inode_number;
  veskReleaseSpinLock(&node->spin_lock, "CompleteDiffIfWhole", __LINE__);
  if (!now) return false;
  // Everything that sends or takes other locks comes after the spin lock.
  LogIfFailed(PostRemoteUpdate(context->GroupID.load(), context->group_guid, inode,
                               static_cast<int64_t>(file_id)),
              "queue the apply of a downloaded diff");
  SetMasterNodeMark(drive, *record, kMcbWritingPostedData, true, true);
  ProcessTransfers().WakeDownloads();
  LogIfFailed(SendPeerRemoveRequest(drive, static_cast<int64_t>(file_id), guid, 1, 0, size),
              "drop the requests of a complete download");
  LogIfFailed(PostPeerFileInfo(drive, static_cast<int64_t>(file_id), guid, 0, 1, false),
              "offer a complete download");
  return true;
}

ResultCode WritePostData(int32_t drive, int64_t file_id, uint64_t offset, uint32_t length,
                         const void* data) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->GroupID.load() == 0) return kVeskOk;
  HeldNode node(drive, kDiffContainer, [&]() -> Mcb* {
    Mcb* found = FindMcbByFileId(drive, kDiffContainer, static_cast<uint64_t>(file_id));
    return found != nullptr && !found->detached() ? found : nullptr;
  });
  // A node gone since the handler looked: the data has nowhere to go.
  if (node.get() == nullptr) return kVeskOk;
  core::InodeRecord* record = node.get()->record;
  ProcessTransfers().MarkDownloadProgress(static_cast<uint64_t>(file_id));
  ProcessTransfers().NoteDataArrived();
  if ((LoadSyncFlags(record) & kSyncDataComplete) != 0) return kVeskOk;
  SetMasterNodeMark(drive, *record, kMcbWritingPostedData, false, true);
  UpdateTransferRate(drive, *record, length);
  if (offset % kTransferBlockSize != 0) {
    DebugOutput(kTag, "drive %d: a piece at %llu of file %lld is not block-aligned; dropped", drive,
                static_cast<unsigned long long>(offset), static_cast<long long>(file_id));
    return kVeskOk;
  }

  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> padded;
  ResultCode result = kVeskOk;
  // Blocks of a full copy whose master entries are to point at it. Marked
  // after the node's lock is given back: marking takes the main container's
  // writer lock, and a read holds that container's reader lock while it may
  // wait for this node's lock (its read-ahead schedules the download).
  std::vector<uint32_t> to_point;
  node.Lock("_VeskDiffWritePostData", __LINE__);
  const uint64_t size = record->size;
  // Every sender cuts its data at the file's size: a piece that runs past
  // it tells another length than the file's record, and which of the two
  // lies cannot be known. Nothing of it is kept.
  const bool past_size = offset > size || length > size - offset;
  if (past_size) {
    DebugOutput(kTag,
                "drive %d: a piece of %u bytes at %llu runs past the size %llu of file %lld; "
                "dropped",
                drive, length, static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(size), static_cast<long long>(file_id));
  }
  if ((LoadSyncFlags(record) & kSyncDataComplete) == 0 && !past_size) {
    uint64_t at = offset;
    uint64_t left = length;
    while (left > 0 && at < size) {
      const uint64_t piece = std::min<uint64_t>(kTransferBlockSize, left);
      const uint32_t block = static_cast<uint32_t>(at / kTransferBlockSize);
      // A short piece that does not reach the end would leave the rest of
      // its block unwritten for good: only whole blocks and tails are kept.
      if (piece != kTransferBlockSize && at + piece < size) {
        DebugOutput(kTag, "drive %d: a short piece at %llu of file %lld dropped", drive,
                    static_cast<unsigned long long>(at), static_cast<long long>(file_id));
        break;
      }
      const AdStep step = FindAdEntryOfBlock(drive, kDiffContainer, *record, block);
      const uint32_t entry = step.entry;
      if (entry == 0) {
        DebugOutput(kTag, "drive %d: file %lld has no block %u; piece dropped", drive,
                    static_cast<long long>(file_id), block);
        break;
      }
      const uint16_t flags = step.at.flags;
      if ((flags & core::kAdAllocated) == 0) {
        const uint64_t rounded = (piece + 511) / 512 * 512;
        const uint8_t* source = bytes;
        if (rounded != piece) {
          padded.assign(rounded, 0);
          std::memcpy(padded.data(), bytes, piece);
          source = padded.data();
        }
        // A tail block is zero-filled first: its bytes past the piece read
        // as zeros, never as an earlier file's.
        result = veskAllocateFileDataBlock(slot, kDiffContainer, entry,
                                           piece < kTransferBlockSize ? 1 : 0);
        if (result == kVeskOk) {
          result = veskWriteDataWithFileAd(slot, kDiffContainer, entry, source,
                                           static_cast<uint32_t>(rounded), 1, context->cipher);
          if (result != kVeskOk) {
            LogIfFailed(veskFreeFileDataBlock(slot, kDiffContainer, entry),
                        "free a block whose write failed");
          }
        }
        if (result != kVeskOk) {
          DiskFull().store(true);
          break;
        }
        DiskFull().store(false);
        // Counted under the node lock; the open path reads the count
        // without it.
        const uint32_t fill = LoadRecordWord(&record->fill_position);
        if (fill != kMadeHere) StoreRecordWord(&record->fill_position, fill + 1);
        if (record->diff_type == kDiffFull) to_point.push_back(block);
      }
      bytes += piece;
      left -= piece;
      at += piece;
    }
  }
  node.Unlock();
  for (const uint32_t block : to_point) PointMasterAtDiff(drive, *record, block);
  if (result == kVeskOk) CompleteDiffIfWhole(drive, node.get(), record);
  return result;
}

}  // namespace vesk::client
