// Vesk64Util, the client's companion: answers the client's requests for the
// executable name of a process over the bridge (platform/bridge64_layout.h),
// one at a time, until the client sets its exit event.
#ifndef VESK_UTIL64_COMPANION_H_
#define VESK_UTIL64_COMPANION_H_

#include <cstddef>
#include <cstdint>

namespace vesk::util64 {

// Answers the request frame in `view` (a mapping of `size` bytes) in place.
// A frame of 16 bytes with op 1 gets op 1 and the process's executable name
// (all zero when it cannot be had), length 136; anything else (bad digits,
// another length, another op) gets length 0 and the rest is left as it is.
void AnswerBridgeRequest(uint8_t* view, size_t size);

// The whole life of the program: take the readiness object (a second
// instance ends at once), open the client's channel, serve until the exit
// event is set. Returns the exit code, always 0.
int RunCompanion();

}  // namespace vesk::util64

#endif  // VESK_UTIL64_COMPANION_H_
