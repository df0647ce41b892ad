#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Standard base64 with padding, as in HTTP basic authentication.
std::string Base64Encode(std::string_view in);
// The bytes of `in`, or nothing when it is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace common
