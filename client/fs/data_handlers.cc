// The data requests: READ_INODE, WRITE_INODE and RESIZE_INODE. Offsets,
// sizes and block numbers are 64-bit throughout.
#include <algorithm>
#include <cstring>
#include <vector>

#include "client/common/flag_word.h"
#include "client/common/result_log.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/read_range.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "fsd";
// A write that stores fewer bytes than asked goes on from where it stopped
// this many times before it fails.
constexpr int kWriteAttempts = 4;
// Most blocks one growth report covers: its length is a signed 32-bit
// byte count.
constexpr uint64_t kMaxReportBlocks = INT32_MAX / kClientBlockSize;

uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

uint64_t FileBlockSize(int32_t drive) {
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(drive, kMainContainer, &super) != kVeskOk || super == nullptr) return 0;
  return super->file_block_size;
}

uint32_t StatusOfAllocation(ResultCode result) {
  return result == kVeskNoMoreBlocks ? kNtDiskFull : kNtUnsuccessful;
}

// Sets and clears a node's busy mark for a scope.
class BusyMark {
 public:
  BusyMark(Mcb* node, uint16_t bit) : node_(node), bit_(bit) { node_->state_flags.fetch_or(bit_); }
  ~BusyMark() { node_->state_flags.fetch_and(static_cast<uint16_t>(~bit_)); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  Mcb* node_;
  uint16_t bit_;
};

// Writes `length` bytes, going on after a short write a bounded number of
// times. The status of the write; *done the bytes stored.
uint32_t WriteAll(const FsdCall& call, uint32_t inode, uint64_t offset, const uint8_t* data,
                  uint32_t length, uint32_t* done) {
  *done = 0;
  for (int attempt = 0; attempt < kWriteAttempts && *done < length; ++attempt) {
    const uint64_t at = offset + *done;
    uint32_t stored = 0;
    const ResultCode result =
        veskWriteInode(call.drive, kMainContainer, inode, Low(at), High(at), length - *done,
                       data + *done, &stored, 1, call.context->cipher, 1);
    if (result == kVeskPending) return kNtPending;
    if (result != kVeskOk) return StatusOfAllocation(result);
    if (stored > length - *done) return kNtUnsuccessful;
    *done += stored;
  }
  return *done == length ? kNtSuccess : kNtUnsuccessful;
}

// A growth report to send once the spin lock is released.
struct GrowthReport {
  uint64_t first_block = 0;
  uint64_t blocks = 0;
};

// Blocks added since the last report, when three or more: the report
// starts at the old reported count and ends before the last block.
GrowthReport TakeGrowth(const core::InodeRecord* r, Mcb* node) {
  GrowthReport report;
  if ((r->server_flags & kServerReportGrowth) == 0 || r->file_id == 0) return report;
  const uint64_t count = r->address_count;
  const uint64_t reported = node->reported_blocks;
  if (count < reported + 3) return report;
  report.first_block = reported;
  report.blocks = count - 1 - reported;
  node->reported_blocks = static_cast<uint32_t>(count - 1);
  return report;
}

void SendGrowth(const FsdCall& call, const core::InodeRecord& r, GrowthReport report) {
  while (report.blocks > 0) {
    const uint64_t blocks = std::min(report.blocks, kMaxReportBlocks);
    SendExtendFile(call.hooks, call.drive, r,
                   static_cast<int64_t>(report.first_block * kClientBlockSize),
                   static_cast<int32_t>(blocks * kClientBlockSize));
    report.first_block += blocks;
    report.blocks -= blocks;
  }
}

// Grows the chain to `blocks` entries, each with a data block that reads as
// zeros: zeros go through the cipher like any data, and a reused block must
// not show an earlier file's bytes. All or nothing.
uint32_t ExpandTo(const FsdCall& call, core::InodeRecord* r, uint64_t blocks) {
  const int32_t drive = call.drive;
  const uint64_t count = r->address_count;
  if (blocks <= count) return kNtSuccess;
  if (blocks - count > INT32_MAX) return kNtDiskFull;
  const int32_t grow = static_cast<int32_t>(blocks - count);
  ResultCode result = veskExpandInode(drive, kMainContainer, r->inode_number, grow, 0);
  if (result != kVeskOk) return StatusOfAllocation(result);
  const core::FileAdEntry* table = veskGetFileAdPointer(drive, kMainContainer);
  const uint32_t block_size = static_cast<uint32_t>(FileBlockSize(drive));
  const std::vector<uint8_t> zeros(block_size, 0);
  uint32_t entry = veskFileNoToAdBlkNo(drive, kMainContainer, r, static_cast<uint32_t>(count));
  for (int32_t i = 0; i < grow && result == kVeskOk; ++i) {
    if (entry == 0 || table == nullptr || block_size == 0) {
      result = kVeskError;
      break;
    }
    result = veskAllocateFileDataBlock(drive, kMainContainer, entry, 0);
    if (result == kVeskOk) {
      result = veskWriteDataWithFileAd(drive, kMainContainer, entry, zeros.data(), block_size, 1,
                                       call.context->cipher);
    }
    if (result == kVeskOk) entry = table[entry].next;
  }
  if (result == kVeskOk) return kNtSuccess;
  LogIfFailed(veskTruncateInode(drive, kMainContainer, r->inode_number, grow), "veskTruncateInode");
  return StatusOfAllocation(result);
}

// Bytes from `from` up to `to` that the chain holds become zeros, so that a
// size increase never shows what an earlier, longer file left there.
uint32_t ZeroExposedBytes(const FsdCall& call, core::InodeRecord* r, uint64_t from, uint64_t to,
                          uint64_t block_size) {
  const uint64_t held = static_cast<uint64_t>(r->address_count) * block_size;
  to = std::min(to, held);
  if (from >= to) return kNtSuccess;
  const std::vector<uint8_t> zeros(std::min<uint64_t>(to - from, block_size), 0);
  for (uint64_t at = from; at < to;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(to - at, zeros.size()));
    uint32_t done = 0;
    const uint32_t status = WriteAll(call, r->inode_number, at, zeros.data(), piece, &done);
    if (status != kNtSuccess) return status;
    at += piece;
  }
  return kNtSuccess;
}

// Steps 6 and 7 of the resize under the node's spin lock.
uint32_t ResizeLocked(const FsdCall& call, core::InodeRecord* r, Mcb* node) {
  const bool set_allocation = call.request.Get<uint8_t>(28) != 0;
  const bool set_size = call.request.Get<uint8_t>(29) != 0;
  const uint64_t allocation = call.request.Get<uint64_t>(32);
  const uint64_t new_size = call.request.Get<uint64_t>(40);
  const uint64_t block_size = FileBlockSize(call.drive);
  if (block_size == 0) return kNtUnsuccessful;
  if (set_allocation) {
    const uint64_t blocks = allocation / block_size;
    const uint64_t count = r->address_count;
    if (blocks > count) {
      BusyMark expanding(node, kMcbExpanding);
      const uint32_t status = ExpandTo(call, r, blocks);
      if (status != kNtSuccess) return status;
    } else if (blocks < count) {
      BusyMark truncating(node, kMcbTruncating);
      if (blocks > 0) {
        SetFlagWordBits(r, kFlagTruncatedAllocation);
        if (veskTruncateInode(call.drive, kMainContainer, r->inode_number,
                              static_cast<int32_t>(count - blocks)) != kVeskOk) {
          return kNtUnsuccessful;
        }
      } else {
        ClearFlagWordBits(r, kFlagDataToSend);
      }
    }
  }
  if (set_size) {
    const uint64_t old_size = r->size;
    {
      BusyMark sizing(node, kMcbSettingSize);
      if (new_size > old_size) {
        const uint32_t status = ZeroExposedBytes(call, r, old_size, new_size, block_size);
        if (status != kNtSuccess) {
          r->size = old_size;
          return status;
        }
      }
      r->master_size = old_size;
      r->size = new_size;
    }
    if (new_size > 0) MarkInodeChanged(call.drive, r, kFlagSizeChanged);
    // Any size change, a truncate to 0 included, must reach the server.
    if (new_size != old_size) SetFlagWordBits(r, kFlagDataToSend);
    const uint64_t needed = new_size / block_size + (new_size % block_size != 0 ? 1 : 0);
    const uint32_t status = ExpandTo(call, r, needed);
    if (status != kNtSuccess) {
      r->size = old_size;
      return status;
    }
  }
  return kNtSuccess;
}

}  // namespace

[[nodiscard]] ResultCode kuReadInode(FsdCall& call) {
  call.data_length = 0;
  const uint32_t inode = call.request.Get<uint32_t>(24);
  const uint32_t length = call.request.Get<uint32_t>(28);
  const uint64_t offset = call.request.Get<uint64_t>(32);
  // The data goes to the reply from offset 0: it must fit there.
  if (length > call.reply.capacity()) return kVeskError;
  // The one load of the request: the checks below use its record.
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  if (!loaded.ok()) return kVeskError;
  if (IsRecordWritable(loaded.record()) == 0 && !HasClientFlag(kClientFlagReadServerReadOnly)) {
    return kVeskError;
  }
  // One reader hold over the check and the read: a truncate or delete
  // cannot change the chain between them.
  if (veskLockFileSystemShare(call.drive, kMainContainer) == 0) return kVeskError;
  ResultCode result = CheckReadRangeLocal(call.hooks, call.drive, loaded.record(), offset, length);
  // Only what the chain holds is read: bytes of the size past a shrunk
  // allocation read as zeros.
  const uint64_t held =
      static_cast<uint64_t>(loaded.record()->address_count) * FileBlockSize(call.drive);
  const uint32_t readable =
      offset >= held ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, held - offset));
  uint32_t done = 0;
  if (result == kVeskOk && readable > 0) {
    result = veskReadInode(call.drive, kMainContainer, inode, Low(offset), High(offset), readable,
                           call.reply.data(), &done, 1, call.context->cipher);
  }
  veskUnlockFileSystemShare(call.drive, kMainContainer);
  if (result != kVeskOk || done > readable) return kVeskError;
  std::memset(call.reply.data() + done, 0, length - done);
  call.data_length = length;
  return kVeskOk;
}

[[nodiscard]] ResultCode kuWriteInode(FsdCall& call) {
  const uint64_t block_size = FileBlockSize(call.drive);
  const uint32_t inode = call.request.Get<uint32_t>(32);
  const uint64_t offset = call.request.Get<uint64_t>(40);
  const uint32_t length = call.request.Get<uint32_t>(48);
  const uint8_t* data = call.request.Bytes(52, length);
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  HeldNode node(call.drive, inode);
  if (!loaded.ok() || node.get() == nullptr || block_size == 0 ||
      (node.get()->state_flags.load() & kMcbAttributeAccessOnly) != 0) {
    return kVeskError;
  }
  core::InodeRecord* r = loaded.record();
  GrowthReport growth;
  {
    BusyMark writing(node.get(), kMcbWriting);
    NodeSpinLock lock(node.get(), "kuWriteInode");
    if (IsRecordWritable(r) == 0) {
      call.status = kNtAccessDenied;
      return kVeskDeny;
    }
    // A write past the end: what the chain holds between the end and the
    // write becomes zeros first, as it would in a file never written there.
    const uint64_t size = r->size;
    call.status = offset > size ? ZeroExposedBytes(call, r, size, offset, block_size) : kNtSuccess;
    uint32_t done = 0;
    if (call.status == kNtSuccess) call.status = WriteAll(call, inode, offset, data, length, &done);
    if (call.status != kNtSuccess) {
      // A failed write reports nothing written, so the file keeps its length:
      // the zeros up to the chain's end and any part of the data stored past
      // the old end lie beyond it again, as the resize does on a failure.
      if (r->size > size) r->size = size;
      return kVeskError;
    }
    // The close posts a diff only for a file marked modified.
    MarkInodeChanged(call.drive, r, kFlagDataToSend);
    if (offset < block_size && (r->server_flags & kServerFirstBlockSynced) != 0) {
      r->server_flags &= ~kServerFirstBlockSynced;
    }
    call.reply.Put<uint32_t>(24, done);
    growth = TakeGrowth(r, node.get());
  }
  SendGrowth(call, *r, growth);
  return kVeskOk;
}

[[nodiscard]] ResultCode kuResizeInode(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(24);
  const FreeBlocksReply free_blocks(call, 24);
  call.status = kNtUnsuccessful;
  FsdInodeLoad loaded(call.drive, kMainContainer, inode);
  HeldNode node(call.drive, inode);
  if (!loaded.ok() || node.get() == nullptr ||
      (node.get()->state_flags.load() & kMcbAttributeAccessOnly) != 0) {
    return kVeskError;
  }
  core::InodeRecord* r = loaded.record();
  BusyMark resizing(node.get(), kMcbResizing);
  NodeSpinLock lock(node.get(), "kuResizeInode");
  // Under the lock that guards the record's flag words.
  if (IsInodeWritable(call.drive, inode) == 0 && !HasClientFlag(kClientFlagChangeServerReadOnly)) {
    call.status = kNtAccessDenied;
    return kVeskDeny;
  }
  // A file being replaced keeps its size and blocks. The mark is short (it
  // goes on just before the replacement asks for its hold, which an open
  // refuses): the caller asks again, as for data not yet there.
  if ((LoadSyncFlags(r) & kSyncReplacing) != 0) {
    call.status = kNtPending;
    return kVeskDeny;
  }
  call.status = ResizeLocked(call, r, node.get());
  if (call.status != kNtSuccess) {
    platform::DebugOutput(kTag, "resize of inode %u failed: %#x", inode, call.status);
    return kVeskError;
  }
  return kVeskOk;
}

}  // namespace vesk::client
