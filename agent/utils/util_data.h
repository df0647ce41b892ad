#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The bytes of a zero-terminated array of exactly 65 characters (a uname field) as text.
std::string ConvertCharsToString(const char (&ca)[65]);

// True for space, tab, line feed, form feed and carriage return: the white space of the kernel
// texts.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The line split at runs of white space; no empty fields.
std::vector<std::string_view> SplitFields(std::string_view line);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// A decimal unsigned number of digits only: 0 when not all digits (or empty), the largest value
// when beyond `max`. This is how a collector reads a column whose failure it ignores.
uint64_t ParseUintField(std::string_view s, uint64_t max = UINT64_MAX);

// Strict decimal parse: false when `s` is empty, holds a non-digit or exceeds 64 bits.
bool ParseUint64(std::string_view s, uint64_t* out);

}  // namespace utils
