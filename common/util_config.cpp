/*
 * Loads key and value lines from a file into a map and answers lookups from it.
 * ReadDefaultConfigFile reads the whole text, then readConfigFileImpl splits it at line feeds and
 * stores the lines that match. After a failed read the map stays empty and the getters give their
 * defaults, so only GetError tells that case from absent keys.
 */
#include "common/util_config.h"

#include <re2/re2.h>

#include "common/file.h"

namespace common {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\f\r";

bool isWhiteSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Config::Get(std::string_view key) const {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string Config::GetOrDefault(std::string_view key, std::string_view def) const {
  auto it = m.find(key);
  return it == m.end() ? std::string(def) : it->second;
}

bool Config::GetBoolean(std::string_view key, bool def) const {
  auto it = m.find(key);
  if (it == m.end()) return def;
  std::string v = it->second;
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return v == "true" || v == "yes";
}

void Config::readConfigFileImpl(std::string_view data) {
  // RE2's \s is exactly space, tab, line feed, form feed and carriage return. Latin-1 mode makes
  // \S take any other byte, so values are byte strings whatever their encoding.
  static const RE2 kLine(R"(^\s*([a-zA-Z_]+):?\s+(\S+)\s*$)", RE2::Latin1);
  size_t start = 0;
  for (;;) {
    size_t end = data.find('\n', start);
    std::string_view line =
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!trim(line).starts_with('#')) {
      std::string key, value;
      // "port: 80" and "port 80" both store port=80; "port:80" is skipped because the pattern
      // needs white space before the value. A repeated key keeps its last value.
      if (RE2::FullMatch(line, kLine, &key, &value)) m[key] = std::move(value);
    }
    // Tested after parsing, so a last line without a line feed still counts.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

Config ReadDefaultConfigFile(const std::string& fileName) {
  Config c;
  Result<std::string> file = ReadWholeFile(fileName);
  if (file.error) {
    c.e = file.error;
    return c;
  }
  c.readConfigFileImpl(file.value);
  return c;
}

}  // namespace common
