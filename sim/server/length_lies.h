// Messages whose length fields lie about the bytes that really follow, so
// that tests can see a client refuse them. Each lie is the bytes of a sound
// message with one more length-delimited field appended:
//
//   overrun     the field states 64 bytes more than the message holds;
//   namepast    the field's own length is right, but inside it field 2 (a
//               file record's Name) states more bytes than the record holds;
//   hugelength  the field states nearly 4 GiB and holds a few bytes.
#ifndef VESK_SIM_SERVER_LENGTH_LIES_H_
#define VESK_SIM_SERVER_LENGTH_LIES_H_

#include <optional>
#include <string>

namespace vesk::sim {

enum class LengthLie { kOverrun, kNamePast, kHugeLength };

std::optional<LengthLie> LengthLieFromName(const std::string& name);

// `message` followed by field `field` (wire type 2) holding `record`, its
// length told as `lie` says.
std::string AppendLyingField(std::string message, int field, const std::string& record,
                             LengthLie lie);

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_LENGTH_LIES_H_
