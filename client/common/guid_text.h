// The client's GUID text forms. A GUID travels as text, either with dashes
// (36 characters in groups 8-4-4-4-12) or as 32 hexadecimal digits; incoming
// messages may carry either form.
//
// Every converter checks its input: a text that is not exactly one of the two
// forms, or that holds a character other than a hexadecimal digit where one
// belongs, is refused (nullopt / false) instead of being read past its end.
#ifndef VESK_CLIENT_COMMON_GUID_TEXT_H_
#define VESK_CLIENT_COMMON_GUID_TEXT_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "util/vesk_util.h"

namespace vesk::client {

// The dashed 36-character form of a GUID text in either form; letters keep
// their case. A text already dashed comes back as an equal copy.
std::optional<std::string> UuidStr32To36(std::string_view text);

// The 32-digit form of a GUID text in either form; letters keep their case.
std::optional<std::string> UuidStr36To32(std::string_view text);

// The GUID stored as 16 bytes in a record (the platform's byte order).
Guid GuidOf(const uint8_t (&bytes)[16]);

// True when two GUIDs, in either form, are the same 16 bytes.
inline bool SameGuid(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
inline bool SameGuid(const uint8_t (&bytes)[16], const Guid& guid) {
  return std::memcmp(bytes, &guid, sizeof(guid)) == 0;
}
inline bool SameGuid(const Guid& guid, const uint8_t (&bytes)[16]) { return SameGuid(bytes, guid); }
// True when `record` is there and carries `guid`.
inline bool SameGuid(const core::InodeRecord* record, const Guid& guid) {
  return record != nullptr && SameGuid(record->guid, guid);
}

// The 32-digit lower-case form of a GUID; the client writes every GUID of an
// outgoing message head this way.
std::string UuidToStr32(const Guid& guid);

// The dashed lower-case form of a GUID.
std::string UuidToStr36(const Guid& guid);

// Parses a GUID text in either form (any case) into its 16-byte form.
bool UuidFromStr(std::string_view text, Guid* guid);

// Two 64-bit numbers from a GUID: first = Data1 << 32 | Data2 << 16 | Data3,
// second = bytes 8 to 15 read as a little-endian number. Both are stored
// through the out-pointers (either may be null); returns first.
uint64_t UuidToInt64Pair(const Guid& guid, uint64_t* first, uint64_t* second);

// Hash and equality of 16-byte GUIDs, for unordered containers keyed by GUID.
struct GuidHash {
  size_t operator()(const Guid& g) const {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
struct GuidEqual {
  bool operator()(const Guid& a, const Guid& b) const {
    return std::memcmp(&a, &b, sizeof(Guid)) == 0;
  }
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_GUID_TEXT_H_
