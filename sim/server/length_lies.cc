/*
 * Builds protobuf wire bytes by hand, so that a message can carry a length-delimited field whose
 * stated length disagrees with the bytes that follow. LengthLieFromName maps a fault name to a
 * lie, or to nothing for an unknown name, and AppendLyingField appends the field's tag and chosen
 * length to an already serialized message. Bytes before the added field stay untouched and still
 * parse.
 */
#include "sim/server/length_lies.h"

#include <cstdint>

namespace vesk::sim {
namespace {

// Added to the record's real size in the overrun case.
constexpr uint64_t kStatedOverrun = 64;
constexpr uint64_t kHugeLength = 0xFFFFFFF0u;
constexpr uint64_t kNamePastLength = 200;
constexpr int kNameField = 2;

// Writes protobuf base-128 varints, low 7 bits first, with the high bit marking that more bytes
// follow: 300 becomes 0xAC 0x02, and 5 becomes the single byte 0x05.
void AppendVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// A field key is the field number shifted left 3 bits, with wire type 2 (length-delimited) in the
// low bits: field 11 gives 0x5A.
void AppendTag(int field, std::string* out) {
  AppendVarint((static_cast<uint64_t>(field) << 3) | 2, out);
}

}  // namespace

std::optional<LengthLie> LengthLieFromName(const std::string& name) {
  if (name == "overrun") return LengthLie::kOverrun;
  if (name == "namepast") return LengthLie::kNamePast;
  if (name == "hugelength") return LengthLie::kHugeLength;
  return std::nullopt;
}

std::string AppendLyingField(std::string message, int field, const std::string& record,
                             LengthLie lie) {
  AppendTag(field, &message);
  switch (lie) {
    case LengthLie::kOverrun:
      // The record is appended whole; the stated length exceeds it by kStatedOverrun.
      AppendVarint(record.size() + kStatedOverrun, &message);
      message += record;
      break;
    case LengthLie::kNamePast: {
      // The inner Name field states 200 bytes but is followed by only the 5 bytes of "short". The
      // outer length counts exactly the inner bytes, so only the nested length lies.
      std::string inner = record;
      AppendTag(kNameField, &inner);
      AppendVarint(kNamePastLength, &inner);
      inner += "short";
      AppendVarint(inner.size(), &message);
      message += inner;
      break;
    }
    case LengthLie::kHugeLength:
      // Only up to the first 16 bytes of the record follow the near-4 GiB length.
      AppendVarint(kHugeLength, &message);
      message += record.substr(0, 16);
      break;
  }
  return message;
}

}  // namespace vesk::sim
