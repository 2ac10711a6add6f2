// Version-4 GUIDs from the kernel's random source, and their upper-case text
// forms. Data1 to Data3 are printed as numbers (not in memory byte order).

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/vesk_util.h"

namespace {

constexpr size_t kWideRoom = 64;  // characters allocated for the 36-character form
constexpr size_t kNarrowRoom = 37;

// Fills `buffer` from getrandom, or from /dev/urandom where the call is
// missing. False when neither gives all the bytes.
bool RandomBytes(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == length) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < length) {
    ssize_t n = ::read(fd, out + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  ::close(fd);
  return done == length;
}

int FormatWide(const Guid& g, char* out, size_t room) {
  return std::snprintf(out, room, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                       g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                       g.Data4[5], g.Data4[6], g.Data4[7]);
}

int FormatNarrow(const Guid& g, char* out, size_t room) {
  return std::snprintf(out, room, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
                       g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                       g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace

extern "C" {

[[nodiscard]] VESK_UTIL_API ResultCode VeskCreateGuid(Guid* guid) {
  if (guid == nullptr) return kVeskError;
  std::memset(guid, 0, sizeof *guid);
  Guid fresh;
  if (!RandomBytes(&fresh, sizeof fresh)) return kVeskError;
  // Version 4 in the top nibble of Data3, variant 10 in the top bits of
  // Data4[0], as the text form shows them.
  fresh.Data3 = static_cast<uint16_t>((fresh.Data3 & 0x0FFF) | 0x4000);
  fresh.Data4[0] = static_cast<uint8_t>((fresh.Data4[0] & 0x3F) | 0x80);
  *guid = fresh;
  return kVeskOk;
}

VESK_UTIL_API char16_t* VeskGuidToString(const Guid* guid) {
  if (guid == nullptr) return nullptr;
  char narrow[kWideRoom];
  int length = FormatWide(*guid, narrow, sizeof narrow);
  auto* text = static_cast<char16_t*>(std::calloc(kWideRoom, sizeof(char16_t)));
  if (text == nullptr) return nullptr;
  for (int i = 0; i < length; ++i) text[i] = static_cast<char16_t>(narrow[i]);
  return text;
}

VESK_UTIL_API char* VeskGuidToStringA(const Guid* guid) {
  if (guid == nullptr) return nullptr;
  auto* text = static_cast<char*>(std::malloc(kNarrowRoom));
  if (text == nullptr) return nullptr;
  FormatNarrow(*guid, text, kNarrowRoom);
  return text;
}

VESK_UTIL_API void VeskFreeGuidString(void* text) { std::free(text); }

}  // extern "C"
