#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace gateway {

// An address to listen on: "127.0.0.1:8480", "[::1]:8480", ":8480" (every address).
struct ListenAddress {
  std::string host;  // empty: every address
  uint16_t port = 0;
};

// A numeric IPv4 address or a bracketed IPv6 one, or nothing, then a colon and a port (0 picks a
// free one); an error says what is wrong.
common::Result<ListenAddress> ParseListen(std::string_view text);

}  // namespace gateway
