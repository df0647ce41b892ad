#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base64.h"
#include "common/error.h"

namespace gateway {

// One line of an auth file: "user:HASH" or "user:HASH:node1,node2" or "user:HASH:*".
struct AuthUser {
  std::string name;
  std::string hash;  // crypt(3): yescrypt, bcrypt or sha512-crypt
  bool any_node = false;
  std::vector<std::string> nodes;  // without a third field: the user's own name
};

// The users of one auth file. Blank lines and lines starting with '#' are skipped; anything else
// malformed makes the whole file an error, whose text names the line but never its content.
class AuthFile {
 public:
  static common::Result<AuthFile> Parse(std::string_view text, std::string_view source);
  static common::Result<AuthFile> Load(const std::string& path);

  const AuthUser* Find(std::string_view user) const;
  size_t size() const { return users_.size(); }

 private:
  std::vector<AuthUser> users_;
};

// Who sent a request, and which nodes it may write.
struct Identity {
  std::string user;
  bool any_node = false;
  std::vector<std::string> nodes;

  bool MayWrite(std::string_view node) const;
};

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The credentials of an Authorization header "Basic BASE64(user:password)"; none when the value is
// of another scheme or malformed.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

using common::Base64Encode;

// The Authorization value for a store from the first line of --remote-write-auth-file:
// "user:password" gives "Basic …", "Bearer TOKEN" is taken as it is.
common::Result<std::string> RemoteWriteAuthorization(std::string_view file_text);

enum class AuthVerdict { kAllowed, kDenied, kBusy };
struct AuthAnswer {
  AuthVerdict verdict = AuthVerdict::kDenied;
  std::optional<Identity> who;
};

// Checks Basic credentials against the current auth file. A verified credential is remembered for
// at most kCacheFor under a keyed hash of user and password (the key is random per process), so
// the slow password hash is paid once per credential and no password is kept. Thread-safe.
class Authenticator {
 public:
  static constexpr std::chrono::minutes kCacheFor{5};

  // A null file refuses everyone.
  explicit Authenticator(std::shared_ptr<const AuthFile> file);

  // Puts `file` in force and forgets every verified credential.
  void Replace(std::shared_ptr<const AuthFile> file);

  // The identity behind an Authorization header value, or none when it does not verify.
  std::optional<Identity> Check(std::string_view authorization,
                                std::chrono::steady_clock::time_point now);

  // Answers at once when it can (a cached success or failure, a malformed header, a rate-limited
  // peer, a full pool queue: kBusy) and returns the answer; otherwise queues the check to the
  // pool and returns none, and `done` is called once, on a pool thread, with the answer.
  std::optional<AuthAnswer> CheckAsync(std::string_view authorization, std::string_view peer,
                                       std::chrono::steady_clock::time_point now,
                                       std::function<void(AuthAnswer)> done);

  // How many times a password hash was computed: what the cache saves.
  uint64_t HashesComputed() const;

 private:
  struct Verified {
    std::string user;
    std::chrono::steady_clock::time_point expires;
  };

  std::string cacheKey(std::string_view user, std::string_view password) const;

  std::array<unsigned char, 32> key_{};
  std::string
      dummy_hash_;  // verified against for unknown users, so they take as long as known ones
  mutable std::mutex mu_;
  std::shared_ptr<const AuthFile> file_;
  std::unordered_map<std::string, Verified> cache_;
  uint64_t hashes_ = 0;
};

}  // namespace gateway
