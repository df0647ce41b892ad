/*
 * Splits a listen address into host and port, checks both as numbers, and returns the host as text
 * without its brackets.
 */
#include "gateway/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace gateway {

common::Result<ListenAddress> ParseListen(std::string_view text) {
  ListenAddress out;
  // The last colon, since an IPv6 host has its own: "[::1]:8480" splits into "[::1]" and "8480".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {{}, common::Error("want ADDR:PORT")};
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // "80x" parses as 80 but leaves end short of the text; 65536 fits the 32-bit port and is caught
  // by the range check before the cast could wrap it to 0.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return {{}, common::Error("bad port")};
  }
  out.port = static_cast<uint16_t>(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return {{}, common::Error("bad IPv6 address")};
    }
  } else if (!host.empty()) {
    // The parsed address is dropped; it is needed just to validate the text. An unbracketed "::1"
    // ends up here and is refused.
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) {
      return {{}, common::Error("want a numeric IPv4 address or [IPv6]")};
    }
  }
  out.host = std::string(host);
  return {out, {}};
}

}  // namespace gateway
