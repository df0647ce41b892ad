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
  // How many seconds the server wants samples that could not be sent kept for it; 0 or less when
  // it asks for none.
  int64_t Backlog = 0;
};

// Decodes a non-empty reply body. Empty result when it is not exactly one JSON object (a leading
// byte-order mark or trailing text included), or when "die" is not a string or null, or "sleep"
// not an integer in the signed 64-bit range or null. A "backlog" that is not an integer leaves the
// reply valid and reads as 0; one beyond 64 bits saturates. Keys match without regard to letter
// case; a later key wins, and null leaves a field as it was.
std::optional<Response> DecodeResponse(std::string_view body);

}  // namespace agent
