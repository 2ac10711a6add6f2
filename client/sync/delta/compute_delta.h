// ComputeBlockDelta: how to rebuild a new file from an old one.
#ifndef VESK_CLIENT_SYNC_DELTA_COMPUTE_DELTA_H_
#define VESK_CLIENT_SYNC_DELTA_COMPUTE_DELTA_H_

#include "client/sync/delta/block_delta.h"
#include "client/sync/delta/block_source.h"
#include "util/result_code.h"

namespace vesk::delta {

// Compares `new_file` with `old_file` in three steps: whole blocks equal at
// the same place are taken as they are; in each remaining region (gap) of
// the new file, the head and tail that still match the old file are taken,
// and the middle is searched with the rolling checksum for blocks of the old
// file's region at the same place; the rest becomes new data. A region of
// the old file of 512 MiB or more is not searched.
//
// On success *delta describes the new file exactly (see BlockDelta): taking
// every old run from the old file and every new-data run from the new file
// rebuilds it byte for byte, whatever the hashes say, because every run was
// compared byte for byte. On failure *delta is empty: a read failure
// returns its status, running out of memory kVeskNoMoreMemory, and any other
// exception is a fault that writes a crash dump and returns kVeskError.
[[nodiscard]] ResultCode ComputeBlockDelta(BlockSource& new_file, BlockSource& old_file,
                                           BlockDelta* delta);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_COMPUTE_DELTA_H_
