/*
 * Gives back VeskCore inode loads, logging failures that no caller can act on, and implements
 * CoreInodeSource over one volume slot.
 */
#include "client/common/inode_load.h"

#include "platform/debug_log.h"

namespace vesk::client {

void UnloadInodeOrLog(uint32_t slot, uint32_t container, uint32_t inode) {
  const ResultCode rc = veskUnloadInode(slot, container, inode);
  // An unload failure is only logged.
  if (rc != kVeskOk) {
    platform::DebugOutput("inode", "unload of inode %u in slot %u container %u failed: 0x%08X",
                          inode, slot, container, rc);
  }
}

void LogIfUndoFailed(ResultCode rc, const char* step) {
  if (rc != kVeskOk) platform::DebugOutput("inode", "undo failed: %s: 0x%08X", step, rc);
}

ResultCode CoreInodeSource::Load(uint32_t container, uint32_t inode, core::InodeRecord** record) {
  *record = nullptr;
  return veskLoadInode(slot_, container, inode, record);
}

void CoreInodeSource::Unload(uint32_t container, uint32_t inode) {
  UnloadInodeOrLog(slot_, container, inode);
}

}  // namespace vesk::client
