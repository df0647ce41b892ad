#pragma once

#include <string>
#include <string_view>

namespace gateway {

// Why `name` may not be a node id or a user name, or empty when it may: it holds a control
// character (C0, DEL or C1), which would break or forge a log line, or a bidirectional embedding,
// override or isolate (U+202A-U+202E, U+2066-U+2069), which would reorder what is shown after it.
// The text names the first such character: "a control character (U+001B)", "a bidirectional
// control (U+202E)". Bytes that are not UTF-8 are left to the label rules, which replace them.
std::string NameFault(std::string_view name);

}  // namespace gateway
