/*
 * Builds names for version and conflict copies of a file. CopyStampOf turns a FILETIME into local
 * time, StampText formats that time, and Join places the text between the base and the extension,
 * shortening the base so the name fits the given limit.
 */
#include "client/sync/queue/copy_names.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace vesk::client {
namespace {

constexpr size_t kMaxExtensionUnits = 31;

std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

// Cuts the base so that the whole name fits `limit` units (never splitting
// a surrogate pair).
std::u16string Join(std::u16string_view name, const std::u16string& middle, size_t limit) {
  // The split is at the last dot: "a.b.txt" gives base "a.b" and extension ".txt", and ".profile"
  // gives an empty base.
  const size_t dot = name.rfind(u'.');
  std::u16string_view base = dot == std::u16string_view::npos ? name : name.substr(0, dot);
  std::u16string_view extension =
      dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
  if (extension.size() > kMaxExtensionUnits) extension = extension.substr(0, kMaxExtensionUnits);
  const size_t fixed = middle.size() + extension.size();
  // When the middle and extension already reach the limit, room is 0 and the whole base is
  // dropped.
  const size_t room = fixed < limit ? limit - fixed : 0;
  if (base.size() > room) {
    size_t cut = room;
    // A high surrogate as the last kept unit would split a pair, so the cut moves back one unit.
    if (cut > 0 && base[cut - 1] >= 0xD800 && base[cut - 1] <= 0xDBFF) --cut;
    base = base.substr(0, cut);
  }
  std::u16string out(base);
  out += middle;
  out += extension;
  return out;
}

std::u16string StampText(const CopyStamp& s) {
  char text[40];
  std::snprintf(text, sizeof(text), "-%02d%02d-%02d.%02d.%02d.%03d", s.month, s.day, s.hour,
                s.minute, s.second, s.millisecond);
  return Widen(text);
}

}  // namespace

CopyStamp CopyStampOf(uint64_t file_time) {
  CopyStamp stamp;
  // Times before 1970 keep the default stamp, January 1 at 00:00:00.000.
  if (file_time < platform::kFileTimeUnixEpoch) return stamp;
  const uint64_t since_epoch = file_time - platform::kFileTimeUnixEpoch;
  // A FILETIME counts 100 ns ticks, so a second is 10,000,000 ticks and a millisecond is 10,000
  // ticks. For example, 12,345,670,000 ticks gives 1234 seconds and 1,234,567 % 1000 = 567 ms.
  const time_t seconds = static_cast<time_t>(since_epoch / 10000000ULL);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return stamp;
  stamp.month = local.tm_mon + 1;
  stamp.day = local.tm_mday;
  stamp.hour = local.tm_hour;
  stamp.minute = local.tm_min;
  stamp.second = local.tm_sec;
  stamp.millisecond = static_cast<int>((since_epoch / 10000ULL) % 1000ULL);
  return stamp;
}

std::u16string VersionCopyName(std::u16string_view name, uint32_t version, const CopyStamp& stamp) {
  char text[16];
  // "-V" plus at most 10 digits of a uint32 fits in the 16-byte buffer.
  std::snprintf(text, sizeof(text), "-V%u", version);
  return Join(name, Widen(text) + StampText(stamp), kMaxVersionCopyNameUnits);
}

std::u16string ConflictCopyName(std::u16string_view name, const CopyStamp& stamp) {
  return Join(name, StampText(stamp), kMaxConflictCopyNameUnits);
}

}  // namespace vesk::client
