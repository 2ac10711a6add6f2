// The two text conversions every message builder and handler of the client
// uses: text inside the client is UTF-16, string fields of messages are UTF-8.
// Exactly the given units are converted, embedded NULs included; the result's
// c_str() is NUL-terminated. Malformed input never fails: each malformed UTF-8
// sequence and each lone surrogate becomes U+FFFD, as the system converter
// does with no flags.
#ifndef VESK_CLIENT_CHANNEL_TEXT_CONVERT_H_
#define VESK_CLIENT_CHANNEL_TEXT_CONVERT_H_

#include <string>
#include <string_view>

namespace vesk::client {

std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view utf16);

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_TEXT_CONVERT_H_
