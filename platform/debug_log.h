// The one debug-output function: a line on stderr with a component tag.
// Never pass message bodies, passwords or keys to it.
#ifndef VESK_PLATFORM_DEBUG_LOG_H_
#define VESK_PLATFORM_DEBUG_LOG_H_

namespace vesk::platform {

// Writes "[tag] text\n" to stderr as one write, so lines of different
// threads do not interleave. Silent when VESK_QUIET is set in the environment.
void DebugOutput(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DEBUG_LOG_H_
