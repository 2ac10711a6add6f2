// Drive paths of tree nodes ("X:\a\b"). A path that does not fit its buffer
// fails; it is never cut, since a cut path can name another item.
#ifndef VESK_CLIENT_VOLUME_MCB_PATH_H_
#define VESK_CLIENT_VOLUME_MCB_PATH_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/volume/mcb.h"
#include "util/result_code.h"

namespace vesk::client {

// Most nodes a path collects; a node deeper than this below the stop has no
// path.
inline constexpr int kMaxPathDepth = 127;
// The capacity callers pass (MAX_PATH).
inline constexpr size_t kMaxPathUnits = 260;

// The path of `node` from the drive letter down: "X:" then "\" and the name
// of each node below the one whose inode number is `stop` (callers pass the
// root, 2). The root alone gives "X:". kVeskError (and an empty path) for a
// node too deep, a node not linked up to the stop, or a bad drive.
[[nodiscard]] ResultCode GetMcbPath(int32_t drive, int32_t container, uint32_t stop, Mcb* node,
                                    std::u16string* path);

// The same into `buffer` of `capacity` units with a terminating NUL;
// kVeskError (and an empty buffer) when it does not fit.
[[nodiscard]] ResultCode GetMcbPath(int32_t drive, int32_t container, uint32_t stop, Mcb* node,
                                    char16_t* buffer, size_t capacity);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_MCB_PATH_H_
