/*
 * Derives from a store's URL a text fit for messages and a directory name; the second starts from
 * the first, so changing only the password keeps the directory.
 */
#include "gateway/store_url.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace gateway {

namespace {

uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string UrlWithoutCredentials(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The last '@' before the path ends the credentials, so a password that itself holds an '@' is
  // cut whole.
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string QueueDirName(const std::string& url) {
  const std::string clean = UrlWithoutCredentials(url);
  size_t scheme = clean.find("://");
  std::string_view rest =
      std::string_view(clean).substr(scheme == std::string::npos ? 0 : scheme + 3);
  std::string name;
  for (char c : rest) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (keep) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
    if (name.size() >= 80) break;
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  // A leading dot would make a hidden directory.
  if (name.empty() || name.front() == '.') name.insert(0, "store");
  return fmt::format("{}-{:08x}", name, fnv1a32(clean));
}

}  // namespace gateway
