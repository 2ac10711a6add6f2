// UTF-8 <-> UTF-16 conversion. Text inside the client and on the drive is
// UTF-16 (char16_t); messages and the host carry UTF-8. Bad input never
// fails: each malformed sequence or lone surrogate becomes U+FFFD.
#ifndef VESK_PLATFORM_TEXT_H_
#define VESK_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace vesk::platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_TEXT_H_
