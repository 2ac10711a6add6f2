/*
 * Formats a log line with an optional time prefix and a tag, then hands it to stderr in a single
 * write. DebugOutput and DebugTrace share WriteLine and differ only in which environment variables
 * switch them on.
 */
#include "platform/debug_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vesk::platform {
namespace {

void WriteLine(const char* tag, const char* format, va_list args) {
  // The environment is read once, on the first call; later changes to it have no effect.
  static const bool timed = std::getenv("VESK_LOG_TIME") != nullptr;
  char line[1024];
  int n = 0;
  if (timed) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm parts{};
    ::localtime_r(&now.tv_sec, &parts);
    // Milliseconds come from tv_usec / 1000, so 456789 microseconds prints as ".456".
    n = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld ", parts.tm_hour, parts.tm_min,
                      parts.tm_sec, static_cast<long>(now.tv_usec / 1000));
    if (n < 0) return;
  }
  const int t = std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "[%s] ",
                              tag != nullptr ? tag : "vesk");
  if (t < 0) return;
  n += t;
  // vsnprintf returns the full length even when it truncates, so length may run past the buffer.
  const int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
  size_t length = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  // A 2000-character message is cut to 1022 bytes, the newline goes at index 1022, and 1023 bytes
  // are written.
  if (length > sizeof line - 2) length = sizeof line - 2;  // cut, keep the newline
  line[length++] = '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line, length);
  (void)ignored;
}

}  // namespace

void DebugOutput(const char* tag, const char* format, ...) {
  static const bool quiet = std::getenv("VESK_QUIET") != nullptr;
  if (quiet) return;
  va_list args;
  va_start(args, format);
  WriteLine(tag, format, args);
  va_end(args);
}

bool DebugTraceOn() {
  // VESK_QUIET also silences the trace.
  static const bool on = std::getenv("VESK_TRACE") != nullptr && std::getenv("VESK_QUIET") == nullptr;
  return on;
}

void DebugTrace(const char* tag, const char* format, ...) {
  if (!DebugTraceOn()) return;
  va_list args;
  va_start(args, format);
  WriteLine(tag, format, args);
  va_end(args);
}

}  // namespace vesk::platform
