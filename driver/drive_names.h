// Names as the drive takes them: the kernel hands UTF-8 bytes, the driver's
// requests carry UTF-16. A name must convert exactly and be one the volume
// can store: at most 128 UTF-16 units (a character outside the basic plane
// counts two), none of \ : * ? " < > | and no control character.
#ifndef VESK_DRIVER_DRIVE_NAMES_H_
#define VESK_DRIVER_DRIVE_NAMES_H_

#include <string>
#include <string_view>

#include "platform/fsd_records.h"

namespace vesk::driver {

inline constexpr size_t kMaxNameUnits = 128;

using platform::kPendingDeletePrefix16;

// 0 with `*out` set, or the errno that refuses the name: EILSEQ for bytes
// that are not UTF-8, ENAMETOOLONG past kMaxNameUnits, EINVAL for an empty
// name, "." or "..", or a character the volume does not allow. (No UTF-8
// name converts to one of the driver's own names.)
int DriveNameFromUtf8(std::string_view utf8, std::u16string* out);

// The UTF-8 form of a name from a reply; false when it is not valid UTF-16.
bool DriveNameToUtf8(std::u16string_view utf16, std::string* out);

}  // namespace vesk::driver

#endif  // VESK_DRIVER_DRIVE_NAMES_H_
