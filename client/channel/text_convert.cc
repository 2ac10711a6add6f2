/*
 * Each conversion hands its input unchanged to the platform converter and returns that result as
 * it is.
 */
#include "client/channel/text_convert.h"

#include "platform/text.h"

namespace vesk::client {

std::u16string Utf8ToWide(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

std::string WideToUtf8(std::u16string_view utf16) { return platform::Utf16ToUtf8(utf16); }

}  // namespace vesk::client
