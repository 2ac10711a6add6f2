/*
 * Opens inodes named by slot, container and number as container sources and sinks and passes them
 * to the stream forms of ComputeBlockDelta and WriteDiffFile. Objects are opened in order, and the
 * first that fails to load ends the call with its status; each loaded inode is unloaded when its
 * object leaves scope.
 */
#include "client/sync/delta/container_delta.h"

#include "client/sync/delta/compute_delta.h"
#include "client/sync/delta/container_block_source.h"
#include "client/sync/delta/diff_file_writer.h"
#include "platform/debug_log.h"

namespace vesk::delta {

[[nodiscard]] ResultCode ComputeBlockDelta(uint32_t slot, uint32_t new_inode,
                                           uint32_t new_container, uint32_t old_inode,
                                           uint32_t old_container, CipherHandle* handle,
                                           BlockDelta* delta) {
  *delta = BlockDelta{};
  // *delta is already reset, so a failed load leaves it empty.
  ContainerBlockSource new_file({slot, new_container, new_inode}, handle);
  if (new_file.status() != kVeskOk) return new_file.status();
  ContainerBlockSource old_file({slot, old_container, old_inode}, handle);
  if (old_file.status() != kVeskOk) return old_file.status();
  return ComputeBlockDelta(new_file, old_file, delta);
}

[[nodiscard]] ResultCode WriteDiffFile(uint32_t slot, uint32_t master_inode,
                                       uint32_t old_diff_inode, uint32_t new_diff_inode,
                                       CipherHandle* handle, uint64_t* diff_size) {
  *diff_size = 0;
  ContainerBlockSource master({slot, 0, master_inode}, handle);
  if (master.status() != kVeskOk) return master.status();
  ContainerBlockSource old_diff({slot, 1, old_diff_inode}, handle);
  if (old_diff.status() != kVeskOk) return old_diff.status();
  ContainerBlockSink diff({slot, 1, new_diff_inode}, handle,
                          {.mark_dirty = true, .mark_has_data_to_send = true});
  if (diff.status() != kVeskOk) return diff.status();
  // A diff inode written to and then failed is reset to size 0 so its owner deletes it.
  ResultCode rc = WriteDiffFile(master, old_diff, diff, diff_size);
  if (rc != kVeskOk) {
    *diff_size = 0;
    // Writes grow the inode's size as they go; a half-written diff file
    // must not keep one.
    const ResultCode discarded = diff.Discard();
    // A failed Discard is only logged; the caller still gets the write's status.
    if (discarded != kVeskOk) {
      platform::DebugOutput("delta", "a half-written diff file keeps its size: 0x%08X", discarded);
    }
  }
  return rc;
}

}  // namespace vesk::delta
