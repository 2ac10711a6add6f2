#include "platform/debug_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vesk::platform {

void DebugOutput(const char* tag, const char* format, ...) {
  static const bool quiet = std::getenv("VESK_QUIET") != nullptr;
  if (quiet) return;
  char line[1024];
  int n = std::snprintf(line, sizeof line, "[%s] ", tag != nullptr ? tag : "vesk");
  if (n < 0) return;
  va_list args;
  va_start(args, format);
  int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
  va_end(args);
  size_t length = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  if (length > sizeof line - 2) length = sizeof line - 2;  // cut, keep the newline
  line[length++] = '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line, length);
  (void)ignored;
}

}  // namespace vesk::platform
