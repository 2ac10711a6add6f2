// The kinds of a diff inode (InodeRecord::diff_type, container 1; also the
// messages' DiffType). Stored with the record, so a kind's value never
// changes.
#ifndef VESK_CLIENT_COMMON_DIFF_KINDS_H_
#define VESK_CLIENT_COMMON_DIFF_KINDS_H_

#include <cstdint>

namespace vesk::client {

// A whole copy of one version of the master.
inline constexpr uint32_t kDiffFull = 1;
// The change from the version before it in the chain to its own.
inline constexpr uint32_t kDiffDelta = 2;
// The base copy this device keeps to build deltas against: never sent, and
// refreshed in place after each delta.
inline constexpr uint32_t kDiffLocalBase = 3;

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_DIFF_KINDS_H_
