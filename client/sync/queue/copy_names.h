// Names of the files made next to an existing one: a version copy
// ("report-V3-0305-14.07.09.045.docx") and a conflict copy
// ("report-0305-14.07.09.045.docx"), stamped with the local time.
#ifndef VESK_CLIENT_SYNC_COPY_NAMES_H_
#define VESK_CLIENT_SYNC_COPY_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::client {

// Local time, down to the millisecond.
struct CopyStamp {
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The local time of a FILETIME.
CopyStamp CopyStampOf(uint64_t file_time);

// Longest names the copies get; the base is shortened to fit. A conflict
// copy is made by a rename, whose names are shorter.
inline constexpr size_t kMaxVersionCopyNameUnits = 252;
inline constexpr size_t kMaxConflictCopyNameUnits = 128;

// base + "-V<version>" + "-MMDD-hh.mm.ss.mmm" + extension, where the
// extension is the name from its last "." on (none without a dot).
std::u16string VersionCopyName(std::u16string_view name, uint32_t version, const CopyStamp& stamp);
// base + "-MMDD-hh.mm.ss.mmm" + extension; the extension at most 31 units.
std::u16string ConflictCopyName(std::u16string_view name, const CopyStamp& stamp);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_COPY_NAMES_H_
