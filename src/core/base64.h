#pragma once
// Standard Base64 (RFC 4648 alphabet with padding), the one the mail
// headers, data: URLs and the script crypto helpers speak. The URL-safe
// form of session tokens lives with them (identity.h).
#include <optional>
#include <string>
#include <string_view>

namespace mq {

std::string base64Encode(std::string_view bytes);
// The bytes of padded standard Base64; line breaks (CR, LF) are skipped.
// Nothing when the text is anything else (wrong length, stray characters,
// padding before the end).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace mq
