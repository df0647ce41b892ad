#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/base64.h"
#include "common/error.h"

namespace gateway {

// One line of an auth file: "user:HASH" or "user:HASH:node1,node2" or "user:HASH:*".
struct AuthUser {
  std::string name;
  std::string hash;  // crypt(3): yescrypt, bcrypt or sha512-crypt
  bool anyNode = false;
  std::vector<std::string> nodes;  // without a third field: the user's own name
};

// The users of one auth file. Blank lines and lines starting with '#' are skipped; anything else
// malformed makes the whole file an error, whose text names the line but never its content.
class AuthFile {
 public:
  // Past this a file is refused: ten thousand users take about a megabyte.
  static constexpr size_t kMaxFileBytes = size_t{16} << 20;
  static common::Result<AuthFile> Parse(std::string_view text, std::string_view source);
  static common::Result<AuthFile> Load(const std::string& path);

  const AuthUser* Find(std::string_view user) const;
  size_t size() const { return users_.size(); }
  const std::vector<AuthUser>& users() const { return users_; }

 private:
  std::vector<AuthUser> users_;
};

// Who sent a request, and which nodes it may write.
struct Identity {
  std::string user;
  bool anyNode = false;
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

// Why the user name of an Authorization header "Basic …" cannot be any user's (see NameFault),
// as a whole sentence; empty when it can, or when the value is of another scheme or malformed.
std::string UserNameFault(std::string_view header);

using common::Base64Encode;

// The Authorization value for a store from the first line of --remote-write-auth-file:
// "user:password" gives "Basic …", "Bearer TOKEN" is taken as it is.
common::Result<std::string> RemoteWriteAuthorization(std::string_view fileText);

enum class AuthVerdict { kAllowed, kDenied, kBusy };
struct AuthAnswer {
  AuthVerdict verdict = AuthVerdict::kDenied;
  std::optional<Identity> who;
};

struct AuthPoolOptions {
  unsigned threads = 2;  // threads computing password hashes
  size_t queue = 256;    // checks waiting for a thread; one more is answered kBusy
  // Uncached checks per client address: a burst of this many, refilled at `peerRate` a second;
  // a check that succeeds gives its token back, so only failures use them up.
  double peerBurst = 20;
  double peerRate = 2;
};

// Checks Basic credentials against the current auth file. The slow password hash runs on a small
// pool of threads of its own, never on the caller's. A verified credential is remembered under a
// keyed hash of user and password (the key is random per process) for kCacheFor after its last
// use, so a credential in use is hashed once; a refused one is remembered for kFailureCacheFor.
// No password is kept. An unknown user costs one hash of the same method and cost as the file's
// first entry, so it takes as long as a known user's wrong password. Thread-safe.
class Authenticator {
 public:
  static constexpr std::chrono::minutes kCacheFor{5};
  static constexpr std::chrono::seconds kFailureCacheFor{30};

  // A null file refuses everyone.
  explicit Authenticator(std::shared_ptr<const AuthFile> file, AuthPoolOptions pool = {});
  // Checks still queued are dropped without an answer; a check under way is finished first.
  ~Authenticator();
  // The same ahead of destruction: once it returns no `done` runs any more, and CheckAsync
  // answers kBusy to what it cannot answer from the caches. For a shutdown that ends the
  // callbacks' targets first.
  void Stop();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Puts `file` in force and forgets every verified and every refused credential.
  void Replace(std::shared_ptr<const AuthFile> file);

  // Answers at once when it can (a cached success or failure, a malformed header, a rate-limited
  // peer, a full pool queue: kBusy) and returns the answer; otherwise queues the check to the
  // pool and returns none, and `done` is called once, on a pool thread, with the answer.
  std::optional<AuthAnswer> CheckAsync(std::string_view authorization, std::string_view peer,
                                       std::chrono::steady_clock::time_point now,
                                       std::function<void(AuthAnswer)> done);

  // The identity behind an Authorization header value, or none when it does not verify. Uses the
  // same caches, but hashes on the caller's thread, with no queue and no rate limit.
  std::optional<Identity> Check(std::string_view authorization,
                                std::chrono::steady_clock::time_point now);

  // How many times a password hash was computed: what the caches save.
  uint64_t HashesComputed() const;
  // The same, by method and cost ("$y$j9T", "$2b$12", "$6$rounds=10000", "$6"): an unknown user
  // must cost what a known one does.
  std::map<std::string, uint64_t> HashesByCost() const;
  // Checks answered kBusy: the queue was full, or the address had failed too often.
  uint64_t BusyAnswers() const;

 private:
  struct Verified {
    std::string user;
    std::chrono::steady_clock::time_point expires;
  };
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  struct Job {
    std::string key;
    BasicCredentials creds;
    std::string peer;
    std::shared_ptr<const AuthFile> file;
    std::string dummy;
    std::chrono::steady_clock::time_point now;
    std::shared_ptr<std::vector<std::function<void(AuthAnswer)>>> waiters;
  };
  enum class Cached { kNone, kAllowed, kDenied };

  std::string cacheKey(std::string_view user, std::string_view password) const;
  Cached lookupLocked(const std::string& key, const BasicCredentials& creds,
                      std::chrono::steady_clock::time_point now, std::optional<Identity>& who);
  // Computes the hash; returns the identity when it verifies, and counts it.
  std::optional<Identity> verify(const AuthFile& file, const std::string& dummy,
                                 BasicCredentials& creds);
  void rememberLocked(const std::string& key, const AuthFile* file,
                      const std::optional<Identity>& who,
                      std::chrono::steady_clock::time_point now);
  bool takeTokenLocked(const std::string& peer, std::chrono::steady_clock::time_point now);
  void giveTokenLocked(const std::string& peer);
  void work();

  const AuthPoolOptions pool_;
  std::array<unsigned char, 32> key_{};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<const AuthFile> file_;
  std::string dummySetting_;  // hashed against for unknown users
  std::unordered_map<std::string, Verified> cache_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> failures_;
  std::unordered_map<std::string, Bucket> peers_;
  // Checks of one credential under way: later ones wait for the first one's answer.
  std::unordered_map<std::string, std::shared_ptr<std::vector<std::function<void(AuthAnswer)>>>>
      pending_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::map<std::string, uint64_t> hashes_;
  uint64_t busy_ = 0;
};

}  // namespace gateway
