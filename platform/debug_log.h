// The one debug-output function: a line on stderr with a component tag.
// Never pass message bodies, passwords or keys to it.
#ifndef VESK_PLATFORM_DEBUG_LOG_H_
#define VESK_PLATFORM_DEBUG_LOG_H_

namespace vesk::platform {

// Writes "[tag] text\n" to stderr as one write, so lines of different
// threads do not interleave. Silent when VESK_QUIET is set in the environment.
// With VESK_LOG_TIME set, each line starts with the wall-clock time of day
// ("12:34:56.789 "), so the lines of several processes can be put in order.
void DebugOutput(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line of the sync engine's step-by-step account (each notice, command
// answer and merge decision, by server id and inode, never by name): written
// as DebugOutput writes, only when VESK_TRACE is set. For tracing a run of
// two clients after the fact; too many lines for everyday use.
void DebugTrace(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool DebugTraceOn();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DEBUG_LOG_H_
