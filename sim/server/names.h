// Checks of what clients name: item names and GUID texts. Everything a client
// sends passes here before the server stores it.
#ifndef VESK_SIM_SERVER_NAMES_H_
#define VESK_SIM_SERVER_NAMES_H_

#include <optional>
#include <string>
#include <string_view>

namespace vesk::sim {

// The longest name the drive's directories hold, in UTF-16 units.
inline constexpr size_t kMaxNameUnits = 252;

// A name a client may give an item: valid UTF-8, not empty, not "." or "..",
// without '/', '\\', ':' or NUL, and at most kMaxNameUnits UTF-16 units.
bool IsAcceptableName(std::string_view utf8);

// A GUID text in either form (32 hex digits, or 36 with dashes 8-4-4-4-12),
// as 32 lower-case digits; nothing for anything else.
std::optional<std::string> NormalizeUuid(std::string_view text);

// A name for users, clients and groups on the link and the control socket:
// 1 to 64 of [A-Za-z0-9_.-].
bool IsPlainName(std::string_view name);

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_NAMES_H_
