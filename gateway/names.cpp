#include "gateway/names.h"

#include <fmt/format.h>

namespace gateway {

std::string NameFault(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    const auto next = [&](size_t k) {
      return i + k < name.size() ? static_cast<unsigned char>(name[i + k]) : 0u;
    };
    if (b < 0x20 || b == 0x7f) return fmt::format("a control character (U+{:04X})", b);
    // C1 controls are U+0080-U+009F: C2 80 to C2 9F.
    if (b == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      return fmt::format("a control character (U+{:04X})", next(1));
    }
    // U+202A-U+202E are E2 80 AA to E2 80 AE; U+2066-U+2069 are E2 81 A6 to E2 81 A9.
    if (b == 0xe2 && next(1) == 0x80 && next(2) >= 0xaa && next(2) <= 0xae) {
      return fmt::format("a bidirectional control (U+{:04X})", 0x2000 + next(2) - 0x80);
    }
    if (b == 0xe2 && next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9) {
      return fmt::format("a bidirectional control (U+{:04X})", 0x2040 + next(2) - 0x80);
    }
  }
  return {};
}

}  // namespace gateway
