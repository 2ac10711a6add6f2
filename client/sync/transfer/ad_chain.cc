/*
 * Walks a file's chain of address entries in a container's mapped table, copying each entry only
 * after the container confirms its entry number. On top of this walk it builds two things: the
 * byte runs of a block range that have or lack a data block, and the lookup of one block's entry.
 */
#include "client/sync/transfer/ad_chain.h"

#include <cstring>

#include "core/vesk_core.h"

namespace vesk::client {

bool WalkAdChain(int32_t drive, int32_t container, const core::InodeRecord& record,
                 const std::function<bool(const AdStep&)>& visit) {
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  const uint8_t* table = reinterpret_cast<const uint8_t*>(veskGetFileAdPointer(slot, c));
  if (table == nullptr) return false;
  const uint32_t count = record.address_count;
  uint32_t entry = record.first_address;
  // address_count bounds the steps, so a chain that loops ends after that many entries; entry 0
  // ends the walk early.
  for (uint32_t i = 0; i < count && entry != 0; ++i) {
    // The container knows the size of its table: an entry it does not
    // answer for is a damaged link.
    if (veskGetFileBlkNoByAdBlkNo(slot, c, entry) == 0xFFFFFFFFu) return false;
    AdStep step;
    step.entry = entry;
    // The entry sits at entry × sizeof(FileAdEntry) in the table; memcpy reads it whatever the
    // table's alignment.
    std::memcpy(&step.at, table + uint64_t{entry} * sizeof(core::FileAdEntry), sizeof(step.at));
    // A visitor that stops the walk is not a failure.
    if (!visit(step)) return true;
    entry = step.at.next;
  }
  return true;
}

BlockRuns CollectBlockRuns(int32_t drive, int32_t container, const core::InodeRecord& record,
                           uint32_t first_block, uint32_t last_block) {
  BlockRuns runs;
  const uint64_t size = record.size;
  ByteRun open;
  bool open_present = false;
  bool is_open = false;
  auto close = [&] {
    if (!is_open) return;
    is_open = false;
    // A run that starts at or past the size is dropped, and a longer one is cut. For example, with
    // size 300000 and blocks 0 and 1 present, the run 0..524288 is cut to length 300000.
    if (open.offset >= size) return;
    if (open.length > size - open.offset) open.length = size - open.offset;
    (open_present ? runs.present : runs.missing).push_back(open);
  };
  runs.chain_ok = WalkAdChain(drive, container, record, [&](const AdStep& s) {
    const uint32_t block = s.at.block_number;
    if (block < first_block) return true;
    // The first entry past last_block ends the walk, so entries later in the chain are not
    // visited.
    if (block > last_block) return false;
    const bool present = (s.at.flags & core::kAdAllocated) != 0;
    const uint64_t start = uint64_t{block} * kTransferBlockSize;
    // A run closes on a change of presence or on a gap between blocks.
    if (is_open && (present != open_present || open.offset + open.length != start)) close();
    if (!is_open) {
      open = ByteRun{start, 0};
      open_present = present;
      is_open = true;
    }
    open.length += kTransferBlockSize;
    return true;
  });
  close();
  return runs;
}

AdStep FindAdEntryOfBlock(int32_t drive, int32_t container, const core::InodeRecord& record,
                          uint32_t block) {
  AdStep found;
  // The first matching entry wins. When there is none, or the chain breaks before it, the result
  // stays at entry 0.
  WalkAdChain(drive, container, record, [&](const AdStep& s) {
    if (s.at.block_number != block) return true;
    found = s;
    return false;
  });
  return found;
}

}  // namespace vesk::client
