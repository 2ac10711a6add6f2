// Walks of a file's address chain in a container: copies of each entry,
// checked against the mapped table so that a damaged link never reads
// outside it, and the runs of blocks present or missing that the transfers
// ask for and offer.
#ifndef VESK_CLIENT_SYNC_AD_CHAIN_H_
#define VESK_CLIENT_SYNC_AD_CHAIN_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "core/records.h"

namespace vesk::client {

// Bytes of one transfer block (a data block of the containers).
inline constexpr uint64_t kTransferBlockSize = 262144;

// One step of a walk: the entry number and a copy of the entry.
struct AdStep {
  uint32_t entry = 0;
  core::FileAdEntry at{};
};

// Calls `visit` for each entry of `record`'s chain in `container` from its
// first entry, at most address_count of them, until it answers false.
// False when a link leaves the table (the walk stops there). The caller
// keeps the chain from changing (the node's spin lock or the container's
// reader lock).
bool WalkAdChain(int32_t drive, int32_t container, const core::InodeRecord& record,
                 const std::function<bool(const AdStep&)>& visit);

// A byte range of a file.
struct ByteRun {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ByteRun&) const = default;
};

// The runs of blocks with (present) and without (missing) a data block,
// among the file blocks first_block to last_block, each cut at the size.
struct BlockRuns {
  std::vector<ByteRun> present;
  std::vector<ByteRun> missing;
  bool chain_ok = true;  // false when the walk met a damaged link
};
BlockRuns CollectBlockRuns(int32_t drive, int32_t container, const core::InodeRecord& record,
                           uint32_t first_block, uint32_t last_block);

// The entry of file block `block` in `record`'s chain; entry 0 when none.
AdStep FindAdEntryOfBlock(int32_t drive, int32_t container, const core::InodeRecord& record,
                          uint32_t block);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_AD_CHAIN_H_
