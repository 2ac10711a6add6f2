// The table of function codes: for each code its name, its handler, the
// bytes its request must have, the size of its reply, and whether it changes
// the volume (refused while the drive's remount flag is set). The dispatcher
// reads nothing else; serving a code is adding its handler to its row.
#ifndef VESK_CLIENT_FS_FSD_CODES_H_
#define VESK_CLIENT_FS_FSD_CODES_H_

#include <cstdint>

#include "client/fs/fsd_call.h"

namespace vesk::client {

// reply_size of a code whose reply is data from offset 0, without header.
inline constexpr uint32_t kFsdDataReply = 0;

struct FsdCodeRow {
  const char* name;
  FsdHandler handler;  // none: the code is not served
  uint32_t min_request;
  uint32_t reply_size;
  bool changes_volume;
};

// The row of a served code; none for a code without handler (0, 3, 6, 9,
// 10, 12, 14 and every code above kFsdLastCode).
const FsdCodeRow* FindFsdCode(uint32_t code);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FSD_CODES_H_
