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

// Calls fn(field) for each field of `line` split at runs of white space, in order, until fn
// returns false.
template <typename Fn>
void ForEachField(std::string_view line, Fn&& fn) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start && !fn(line.substr(start, i - start))) return;
  }
}

// The line split at runs of white space; no empty fields.
std::vector<std::string_view> SplitFields(std::string_view line);

// Calls fn(line) for each piece of `text` split at line feeds, separators dropped: a final line
// feed gives a final empty piece, and an empty text one empty piece.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  for (;;) {
    size_t n = text.find('\n');
    if (n == std::string_view::npos) {
      fn(text);
      return;
    }
    fn(text.substr(0, n));
    text.remove_prefix(n + 1);
  }
}

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// A decimal unsigned number of digits only: 0 when not all digits (or empty), the largest value
// when beyond `max`. This is how a collector reads a column whose failure it ignores.
uint64_t ParseUintField(std::string_view s, uint64_t max = UINT64_MAX);

// Strict decimal parse: false when `s` is empty, holds a non-digit or exceeds 64 bits.
bool ParseUint64(std::string_view s, uint64_t* out);

}  // namespace utils
