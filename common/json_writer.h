#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Appends `s` as a JSON string: \" \\ \n \r \t, other control bytes as \u00xx, < > & as \u003c
// \u003e \u0026, U+2028 and U+2029 escaped, each byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Appends `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
void AppendValidUtf8(std::string& out, std::string_view s);
// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// Appends a double in the ECMAScript number-to-string form (shortest round-trip digits; exponent
// form below 1e-6 and from 1e21). Fails, appending nothing, for NaN and infinities.
Error AppendJsonDouble(std::string& out, double v);

void AppendJsonUint(std::string& out, uint64_t v);
void AppendJsonInt(std::string& out, int64_t v);

// The text form of raw address bytes: "" for none, dotted IPv4 for 4 bytes and IPv4-mapped IPv6,
// RFC 5952 for other 16-byte addresses. Fails for any other length.
Result<std::string> FormatIp(std::string_view bytes);

// A small compact writer: it places the commas and keys, the caller keeps the record order.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { value(); out_ += '{'; first_ = true; }
  void EndObject() { out_ += '}'; first_ = false; }
  void BeginArray() { value(); out_ += '['; first_ = true; }
  void EndArray() { out_ += ']'; first_ = false; }
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    AppendJsonString(out_, key);
    out_ += ':';
    afterKey_ = true;
  }
  void Uint(uint64_t v) { value(); AppendJsonUint(out_, v); }
  void Int(int64_t v) { value(); AppendJsonInt(out_, v); }
  void Bool(bool v) { value(); out_ += v ? "true" : "false"; }
  void Null() { value(); out_ += "null"; }
  void String(std::string_view s) { value(); AppendJsonString(out_, s); }
  Error Double(double v) { value(); return AppendJsonDouble(out_, v); }

  // Shorthands for a member.
  void Field(std::string_view key, uint64_t v) { Key(key); Uint(v); }
  void Field(std::string_view key, std::string_view v) { Key(key); String(v); }
  void FieldBool(std::string_view key, bool v) { Key(key); Bool(v); }

 private:
  // Before a value: a comma when it is not the first element of an array or follows a key.
  void value() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace common
