#include "gateway/auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>

#include "common/file.h"

namespace gateway {

namespace {

constexpr size_t kMaxCacheEntries = 100000;
constexpr std::string_view kHashPrefixes[] = {"$y$", "$2b$", "$2a$", "$2y$", "$6$"};

// Compares without an early exit, so a near miss takes as long as a far one.
bool sameBytes(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// crypt_r's work area is 32 KiB: kept off the stack.
std::string hashPassword(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // A failure gives NULL or a string starting with '*', which never equals a stored hash.
  return out != nullptr && out[0] != '*' ? std::string(out) : std::string();
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool hasSpaceOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

}  // namespace

common::Result<AuthFile> AuthFile::Parse(std::string_view text, std::string_view source) {
  AuthFile file;
  size_t line_no = 0;
  for (std::string& line : split(text, '\n')) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](std::string_view why) {
      return common::Result<AuthFile>{
          {},
          common::Error(std::string(source) + ":" + std::to_string(line_no) + ": " +
                        std::string(why))};
    };
    std::vector<std::string> fields = split(line, ':');
    if (fields.size() < 2 || fields.size() > 3) return fail("want user:HASH or user:HASH:nodes");
    AuthUser user;
    user.name = fields[0];
    user.hash = fields[1];
    if (user.name.empty() || hasSpaceOrControl(user.name)) return fail("bad user name");
    if (std::none_of(std::begin(kHashPrefixes), std::end(kHashPrefixes),
                     [&](std::string_view p) { return user.hash.starts_with(p); }) ||
        hasSpaceOrControl(user.hash)) {
      return fail("the hash is not yescrypt ($y$), bcrypt ($2b$) or sha512-crypt ($6$)");
    }
    if (fields.size() == 3) {
      if (fields[2] == "*") {
        user.any_node = true;
      } else {
        user.nodes = split(fields[2], ',');
        if (std::any_of(user.nodes.begin(), user.nodes.end(),
                        [](const std::string& n) { return n.empty() || n == "*"; })) {
          return fail("want a comma-separated list of node ids, or *");
        }
      }
    } else {
      user.nodes.push_back(user.name);
    }
    if (file.Find(user.name) != nullptr) return fail("user listed twice");
    file.users_.push_back(std::move(user));
  }
  return {std::move(file), {}};
}

common::Result<AuthFile> AuthFile::Load(const std::string& path) {
  common::Result<std::string> text = common::ReadWholeFile(path);
  if (text.error) return {{}, text.error};
  return Parse(text.value, path);
}

const AuthUser* AuthFile::Find(std::string_view user) const {
  for (const AuthUser& u : users_) {
    if (u.name == user) return &u;
  }
  return nullptr;
}

bool Identity::MayWrite(std::string_view node) const {
  return any_node || std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(header[i]))) != kScheme[i]) {
      return std::nullopt;
    }
  }
  header.remove_prefix(kScheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  std::optional<std::string> plain = common::Base64Decode(header);
  if (!plain) return std::nullopt;
  size_t colon = plain->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{plain->substr(0, colon), plain->substr(colon + 1)};
}

common::Result<std::string> RemoteWriteAuthorization(std::string_view file_text) {
  std::string_view line = file_text.substr(0, file_text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kBearer = "Bearer ";
  if (line.starts_with(kBearer)) {
    std::string_view token = line.substr(kBearer.size());
    if (token.empty() || hasSpaceOrControl(token)) {
      return {{}, common::Error("the first line holds \"Bearer\" without a usable token")};
    }
    return {std::string(line), {}};
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {{}, common::Error("the first line is neither user:password nor \"Bearer TOKEN\"")};
  }
  return {"Basic " + Base64Encode(line), {}};
}

Authenticator::Authenticator(std::shared_ptr<const AuthFile> file) : file_(std::move(file)) {
  gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) != nullptr) {
    dummy_hash_ = hashPassword("", setting);
  }
}

void Authenticator::Replace(std::shared_ptr<const AuthFile> file) {
  std::lock_guard<std::mutex> lock(mu_);
  file_ = std::move(file);
  cache_.clear();
}

std::string Authenticator::cacheKey(std::string_view user, std::string_view password) const {
  std::string message;
  message.reserve(user.size() + 1 + password.size());
  message.append(user).push_back('\0');
  message.append(password);
  std::string digest(32, '\0');
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), message.data(), message.size(),
                   digest.data());
  // Scrub the copy of the password before its memory is handed back.
  std::fill(message.begin(), message.end(), '\0');
  return digest;
}

std::optional<Identity> Authenticator::Check(std::string_view authorization,
                                             std::chrono::steady_clock::time_point now) {
  std::optional<BasicCredentials> creds = ParseBasicAuthorization(authorization);
  if (!creds) return std::nullopt;
  std::string key = cacheKey(creds->user, creds->password);
  std::shared_ptr<const AuthFile> file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    file = file_;
    if (file == nullptr) return std::nullopt;
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      if (it->second.expires > now && it->second.user == creds->user) {
        const AuthUser* u = file->Find(creds->user);
        if (u != nullptr) return Identity{u->name, u->any_node, u->nodes};
      }
      cache_.erase(it);
    }
    ++hashes_;
  }
  // The slow hash runs outside the lock, so one check never holds up the others.
  const AuthUser* u = file->Find(creds->user);
  std::string computed = hashPassword(creds->password, u != nullptr ? u->hash : dummy_hash_);
  std::fill(creds->password.begin(), creds->password.end(), '\0');
  if (u == nullptr || computed.empty() || !sameBytes(computed, u->hash)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // A file replaced meanwhile decides the next request afresh; this verification is not kept.
  if (file_ == file) {
    if (cache_.size() >= kMaxCacheEntries) {
      std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
      if (cache_.size() >= kMaxCacheEntries) cache_.clear();
    }
    cache_[key] = Verified{u->name, now + kCacheFor};
  }
  return Identity{u->name, u->any_node, u->nodes};
}

std::optional<AuthAnswer> Authenticator::CheckAsync(std::string_view authorization,
                                                    std::string_view,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::function<void(AuthAnswer)>) {
  std::optional<Identity> who = Check(authorization, now);
  return AuthAnswer{who ? AuthVerdict::kAllowed : AuthVerdict::kDenied, std::move(who)};
}

uint64_t Authenticator::HashesComputed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hashes_;
}

}  // namespace gateway
