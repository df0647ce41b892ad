#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The server's reply to an upload.
struct Response {
  std::string Die;
  int64_t Sleep = 0;
};

// Decodes a non-empty reply body. Empty result when it is not exactly one JSON object (a leading
// byte-order mark or trailing text included), or when "die" is not a string or null, or "sleep"
// not an integer in the signed 64-bit range or null. Keys match without regard to letter case; a
// later key wins, and null leaves a field as it was.
std::optional<Response> DecodeResponse(std::string_view body);

}  // namespace agent
