/*
 * Appends JSON strings, numbers and cleaned UTF-8 to a string the caller owns, and turns raw
 * address bytes into text. Both string writers handle ASCII themselves and ask one shared check
 * for the length of any other sequence, so they agree on which bytes are invalid. Nothing is kept
 * between calls, and separators between values are left to the caller. Non-finite doubles and
 * unusable address lengths come back as an Error.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t validUtf8Length(std::string_view s, size_t i) {
  // Reads without a bounds check, so i must be below s.size() and each branch tests the length
  // before looking further.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3) return 0;
    unsigned char b1 = at(i + 1);
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4) return 0;
    unsigned char b1 = at(i + 1);
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  // ASCII also ends here with 0, as do stray continuation bytes, so callers must deal with bytes
  // below 0x80 first.
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t n = validUtf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The 0xFE mask lets both last bytes, A8 and A9, into this branch; here they are told apart.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  AppendValidUtf8(out, s);
  return out;
}

void AppendValidUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.data() + start, i - start);
    // Input may end with an ASCII run, and the check below would then read past the end.
    if (i == s.size()) break;
    size_t n = validUtf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

Error AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return Error(fmt::format("json: unsupported value: {}", v));
  if (v == 0) {
    out += '0';  // also for -0, as ECMAScript writes it
    return {};
  }
  if (v < 0) {
    // The sign is written now because the loop below copies everything but the point into digits.
    out += '-';
    v = -v;
  }
  // Shortest round-trip digits and their decimal exponent, from the scientific form d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars rejects a leading '+' but accepts '-', so only the plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // v = 0.digits × 10^n
  // For 1234.5, digits is "12345" and n is 4, giving "1234" + "." + "5". 1e-6 has n = -5 and
  // becomes 0.000001, while 1e-7 has n = -6 and takes the exponent form.
  if (n >= -5 && n <= 21) {
    if (n >= k) {
      out += digits;
      out.append(static_cast<size_t>(n - k), '0');
    } else if (n > 0) {
      out.append(digits, 0, static_cast<size_t>(n));
      out += '.';
      out.append(digits, static_cast<size_t>(n));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-n), '0');
      out += digits;
    }
    return {};
  }
  out += digits[0];
  if (k > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += n - 1 >= 0 ? '+' : '-';
  out += std::to_string(std::abs(n - 1));
  return {};
}

void AppendJsonUint(std::string& out, uint64_t v) {
  // The longest 64-bit values need 20 characters, so the conversion cannot run out of room. No
  // terminator is written; res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

Result<std::string> FormatIp(std::string_view bytes) {
  Result<std::string> r;
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  auto dotted = [&](size_t at) {
    return fmt::format("{}.{}.{}.{}", b(at), b(at + 1), b(at + 2), b(at + 3));
  };
  if (bytes.empty()) return r;
  if (bytes.size() == 4) {
    r.value = dotted(0);
    return r;
  }
  if (bytes.size() != 16) {
    r.error = Error(fmt::format("invalid IP address of {} bytes", bytes.size()));
    return r;
  }
  bool mapped = b(10) == 0xff && b(11) == 0xff;
  // Stops at the first non-zero byte; ten zeros and then ff ff mean the last four bytes print as
  // dotted IPv4.
  for (size_t i = 0; i < 10 && mapped; ++i) mapped = b(i) == 0;
  if (mapped) {
    r.value = dotted(12);
    return r;
  }
  unsigned groups[8];
  for (size_t g = 0; g < 8; ++g) groups[g] = b(2 * g) << 8 | b(2 * g + 1);
  // The longest run of two or more zero groups becomes "::"; the first of equal runs wins.
  int bestStart = -1, bestLen = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // Starting bestLen at 1 with a strict comparison leaves a lone zero group as "0" and keeps the
    // earlier of equal runs.
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  std::string& s = r.value;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      s += "::";
      // The loop's own ++g skips the last group of the run. With groups 2001:db8:0:0:0:0:0:1,
      // bestStart is 2 and bestLen 5, so g goes from 2 to 6, then 7, giving 2001:db8::1.
      g += bestLen - 1;
      continue;
    }
    // No colon is added at the start or straight after "::", which already ends in one.
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", groups[g]);
  }
  return r;
}

}  // namespace common
