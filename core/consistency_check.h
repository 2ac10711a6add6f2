// The consistency check of a container: deletes inodes left half-created
// (state 1) and inodes in use whose address chains are broken, releasing
// what their chains hold. Runs at open when the verification record does not
// vouch for the files, and when the client asks.
#ifndef VESK_CORE_CONSISTENCY_CHECK_H_
#define VESK_CORE_CONSISTENCY_CHECK_H_

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

// The caller holds the container alone (open, or the exclusive lock).
ResultCode CheckContainer(Container& c);

}  // namespace vesk::core

#endif  // VESK_CORE_CONSISTENCY_CHECK_H_
