/*
 * Checks HTTP Basic credentials against a parsed user list, and builds the Authorization value for
 * a remote store. CheckAsync decodes the header, asks the two caches, then joins a running check
 * of the same credential or queues a Job; work verifies it, remembers the outcome and calls the
 * waiters. Check uses the same caches but hashes on the spot. Jobs share ownership of their
 * AuthFile, so Replace can swap it under them. mu_ guards the changing state, methods ending in
 * Locked expect it held, and password hashes and callbacks run without it.
 */
#include "gateway/auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <iterator>

#include "common/file.h"
#include "common/json_writer.h"
#include "gateway/names.h"

namespace gateway {

namespace {

// Bounds the memory of cache_; rememberLocked makes room once this many entries are held.
constexpr size_t kMaxCacheEntries = 100000;
// Parse accepts a hash only if it starts with one of these.
constexpr std::string_view kHashPrefixes[] = {"$y$", "$2b$", "$2a$", "$2y$", "$6$"};

// Compares without an early exit, so a near miss takes as long as a far one.
bool sameBytes(std::string_view a, std::string_view b) {
  // A length difference alone settles the result, but the loop still runs over all of `a`. Two
  // empty strings compare equal, which is why verify rejects an empty computed hash first.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// crypt_r's work area is 32 KiB: kept off the stack.
std::string hashPassword(const std::string& password, const std::string& setting) {
  // make_unique zeroes the structure, which crypt_r needs before its first use. `setting` may be a
  // complete stored hash: crypt_r takes the method, cost and salt from its front and ignores the
  // digest.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // A failure gives NULL or a string starting with '*', which never equals a stored hash.
  return out != nullptr && out[0] != '*' ? std::string(out) : std::string();
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty text gives one empty piece. Parse
// relies on this to notice a missing field or node id.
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

// The cast to unsigned keeps bytes from 0x80 up out of the control range where char is signed, so
// UTF-8 text passes.
bool hasSpaceOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; });
}

}  // namespace

// Stops at the first bad line and returns its error with an empty AuthFile, so a caller never gets
// half a list. The order of checks matters for the message: a fault in the name is reported before
// one in the hash or the nodes.
common::Result<AuthFile> AuthFile::Parse(std::string_view text, std::string_view source) {
  AuthFile file;
  size_t lineNo = 0;
  for (std::string& line : split(text, '\n')) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Captures lineNo by reference and puts source and line in front, as in "users:3: user listed
    // twice".
    auto fail = [&](std::string_view why) {
      return common::Result<AuthFile>{
          {},
          common::Error(std::string(source) + ":" + std::to_string(lineNo) + ": " +
                        std::string(why))};
    };
    // The colon separates fields, so neither a name, a hash nor a node id can contain one. A line
    // with four fields is refused, not cut short.
    std::vector<std::string> fields = split(line, ':');
    if (fields.size() < 2 || fields.size() > 3) return fail("want user:HASH or user:HASH:nodes");
    AuthUser user;
    user.name = fields[0];
    user.hash = fields[1];
    if (std::string why = NameFault(user.name); !why.empty()) {
      return fail("the user name holds " + why);
    }
    if (user.name.empty() || hasSpaceOrControl(user.name)) return fail("bad user name");
    if (std::none_of(std::begin(kHashPrefixes), std::end(kHashPrefixes),
                     [&](std::string_view p) { return user.hash.starts_with(p); }) ||
        hasSpaceOrControl(user.hash)) {
      return fail("the hash is not yescrypt ($y$), bcrypt ($2b$) or sha512-crypt ($6$)");
    }
    if (fields.size() == 3) {
      // The star counts only as the entire third field; within a list, as in "n1,*", it is an
      // error.
      if (fields[2] == "*") {
        user.anyNode = true;
      } else {
        user.nodes = split(fields[2], ',');
        if (std::any_of(user.nodes.begin(), user.nodes.end(),
                        [](const std::string& n) { return n.empty() || n == "*"; })) {
          return fail("want a comma-separated list of node ids, or *");
        }
        for (const std::string& node : user.nodes) {
          if (std::string why = NameFault(node); !why.empty()) {
            return fail("a node id holds " + why);
          }
        }
      }
    } else {
      user.nodes.push_back(user.name);
    }
    // Names must be unique because Find returns the first match, and a second entry would never be
    // reached.
    if (file.Find(user.name) != nullptr) return fail("user listed twice");
    file.users_.push_back(std::move(user));
  }
  return {std::move(file), {}};
}

common::Result<AuthFile> AuthFile::Load(const std::string& path) {
  common::Result<std::string> text = common::ReadWholeFile(path, kMaxFileBytes);
  if (text.error) return {{}, text.error};
  return Parse(text.value, path);
}

// The pointer refers into users_, so it is valid only while this AuthFile lives. Callers hold a
// share of the file, or mu_, while they use it.
const AuthUser* AuthFile::Find(std::string_view user) const {
  for (const AuthUser& u : users_) {
    if (u.name == user) return &u;
  }
  return nullptr;
}

// Node ids are compared byte for byte. With anyNode false and an empty list nothing may be
// written.
bool Identity::MayWrite(std::string_view node) const {
  return anyNode || std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  // Needs at least one character after the scheme and its space, so the loop below never reads
  // past the end.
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
  // The first colon ends the user name, so a password may hold colons itself: "bob:a:b" gives user
  // "bob" and password "a:b". Either part may be empty here.
  size_t colon = plain->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{plain->substr(0, colon), plain->substr(colon + 1)};
}

std::string UserNameFault(std::string_view header) {
  std::optional<BasicCredentials> creds = ParseBasicAuthorization(header);
  if (!creds) return {};
  // Only the name is needed from here on, so the decoded password is overwritten at once.
  std::fill(creds->password.begin(), creds->password.end(), '\0');
  std::string why = NameFault(creds->user);
  return why.empty() ? why : "the user name holds " + why;
}

common::Result<std::string> RemoteWriteAuthorization(std::string_view fileText) {
  // Without a line feed, find gives npos and substr takes the whole text.
  std::string_view line = fileText.substr(0, fileText.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string checked;
  common::AppendValidUtf8(checked, line);
  // A line that AppendValidUtf8 changes in any way is refused. Spaces are allowed at this point
  // since a password may hold them, whereas a tab counts as a control byte.
  const bool text = checked == line && !hasControl(line);
  std::fill(checked.begin(), checked.end(), '\0');
  // Binary junk, or bytes that would end the header and start another.
  if (!text) return {{}, common::Error("the first line holds control bytes or is not UTF-8")};
  constexpr std::string_view kBearer = "Bearer ";
  // The match is case-sensitive: "bearer abc" falls through to the user:password branch and fails
  // there for want of a colon.
  if (line.starts_with(kBearer)) {
    std::string_view token = line.substr(kBearer.size());
    if (token.empty() || hasSpaceOrControl(token)) {
      return {{}, common::Error("the first line holds \"Bearer\" without a usable token")};
    }
    return {std::string(line), {}};
  }
  size_t colon = line.find(':');
  // A colon at position 0 would mean an empty user name. An empty password, as in "bob:", is
  // accepted.
  if (colon == std::string_view::npos || colon == 0) {
    return {{}, common::Error("the first line is neither user:password nor \"Bearer TOKEN\"")};
  }
  return {"Basic " + Base64Encode(line), {}};
}

namespace {

// A hash's method and cost, without salt and digest: "$y$j9T", "$2b$12", "$6$rounds=10000", "$6".
std::string costOf(std::string_view hash) {
  // In "$2b$12$...", the search from index 4 finds the '$' at index 6, so the first six
  // characters, "$2b$12", are returned.
  if (hash.starts_with("$2")) {
    size_t third = hash.find('$', 4);
    return std::string(hash.substr(0, third));
  }
  // Here salt and digest are the last two '$' parts. "$6$rounds=10000$salt$digest" loses both and
  // leaves "$6$rounds=10000"; "$6$salt$digest" leaves "$6".
  size_t last = hash.rfind('$');
  if (last == std::string_view::npos || last == 0) return std::string(hash);
  size_t salt = hash.rfind('$', last - 1);
  return std::string(hash.substr(0, salt == std::string_view::npos || salt == 0 ? last : salt));
}

// Makes a setting string with a new salt; the null random-bytes argument lets the library draw the
// salt itself, and a count of 0 selects the method's default cost. Returns empty text when the
// method or cost is refused.
std::string gensalt(const char* prefix, unsigned long count) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  return setting;
}

// A hash of the empty password with the method and cost of `model` and a random salt: what an
// unknown user is checked against, so that it costs what a known user's wrong password does.
std::string dummyHashLike(std::string_view model) {
  std::string setting;
  if (model.starts_with("$2") && model.size() > 7) {
    // The two digits after the prefix are the cost: "$2b$12$..." gives 12. If the library makes no
    // salts for this prefix, "$2b$" is tried with the same cost.
    unsigned long cost = std::strtoul(std::string(model.substr(4, 2)).c_str(), nullptr, 10);
    setting = gensalt(std::string(model.substr(0, 4)).c_str(), cost);
    if (setting.empty()) setting = gensalt("$2b$", cost);
  } else if (!model.empty()) {
    // Takes the method up to its second '$', such as "$6$". The new salt is then put behind the
    // model's own cost: "$6$rounds=10000" and "$abc" give "$6$rounds=10000$abc".
    std::string prefix(model.substr(0, model.find('$', 1) + 1));
    std::string fresh = gensalt(prefix.c_str(), 0);
    if (!fresh.empty()) setting = costOf(model) + fresh.substr(fresh.rfind('$'));
  }
  std::string hash = setting.empty() ? std::string() : hashPassword("", setting);
  // Covers an empty model, as with a null or empty file, and a setting the library refused.
  if (hash.empty()) hash = hashPassword("", gensalt("$y$", 0));
  return hash;
}

// These bound failures_ and peers_, both of which grow with what clients send.
constexpr size_t kMaxFailureEntries = 100000;
constexpr size_t kMaxPeers = 65536;
constexpr size_t kMaxPeerLength = 64;

}  // namespace

Authenticator::Authenticator(std::shared_ptr<const AuthFile> file, AuthPoolOptions pool)
    : pool_(pool), file_(std::move(file)) {
  // Drawn once per object and not changed later, so cacheKey can read it without mu_.
  gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size());
  dummySetting_ = dummyHashLike(file_ != nullptr && file_->size() > 0
                                    ? std::string_view(file_->users().front().hash)
                                    : std::string_view());
}

Authenticator::~Authenticator() { Stop(); }

void Authenticator::Stop() {
  std::vector<std::thread> threads;
  {
    // stopping_ changes under mu_, so a worker cannot test it, miss the change and then sleep
    // through the notification. Taking the threads out of the member makes a second Stop, such as
    // the destructor's, harmless.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
    pending_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  // Joined without mu_, because a worker finishing its check needs the lock. For the same reason a
  // `done` callback must not call Stop: its thread would be joining itself.
  for (std::thread& t : threads) t.join();
}

void Authenticator::Replace(std::shared_ptr<const AuthFile> file) {
  // Hashed before taking the lock: the dummy costs one slow hash.
  std::string dummy = dummyHashLike(file != nullptr && file->size() > 0
                                        ? std::string_view(file->users().front().hash)
                                        : std::string_view());
  std::lock_guard<std::mutex> lock(mu_);
  // Jobs already taken or queued keep the old file alive through their own shared_ptr. peers_ is
  // left alone, so a reload does not refill anyone's bucket.
  file_ = std::move(file);
  dummySetting_ = std::move(dummy);
  cache_.clear();
  failures_.clear();
  // Checks under way answer from the old file; new ones are not joined to them.
  pending_.clear();
}

std::string Authenticator::cacheKey(std::string_view user, std::string_view password) const {
  std::string message;
  message.reserve(user.size() + 1 + password.size());
  // The NUL marks where the name ends; without it, "ab" with "c" and "a" with "bc" would give the
  // same key.
  message.append(user).push_back('\0');
  message.append(password);
  std::string digest(32, '\0');
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), message.data(), message.size(),
                   digest.data());
  // Scrub the copy of the password before its memory is handed back.
  std::fill(message.begin(), message.end(), '\0');
  return digest;
}

Authenticator::Cached Authenticator::lookupLocked(const std::string& key,
                                                  const BasicCredentials& creds,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::optional<Identity>& who) {
  // Successes are asked first. The entry holds only the name, and the identity is built from
  // file_, which must not be null here; both callers test that before.
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (it->second.expires > now && it->second.user == creds.user) {
      if (const AuthUser* u = file_->Find(creds.user)) {
        // In use: kept for as long as it keeps being used.
        it->second.expires = std::max(it->second.expires, now + kCacheFor);
        who = Identity{u->name, u->anyNode, u->nodes};
        return Cached::kAllowed;
      }
    }
    cache_.erase(it);
  }
  if (auto it = failures_.find(key); it != failures_.end()) {
    // Unlike a success, a refusal is not prolonged by use: it lapses 30 seconds after the `now` of
    // the check that stored it.
    if (it->second > now) return Cached::kDenied;
    failures_.erase(it);
  }
  return Cached::kNone;
}

// Must be called without mu_, which it takes itself to count the hash. It overwrites
// creds.password, so the credentials cannot be verified a second time.
std::optional<Identity> Authenticator::verify(const AuthFile& file, const std::string& dummy,
                                              BasicCredentials& creds) {
  const AuthUser* u = file.Find(creds.user);
  const std::string& setting = u != nullptr ? u->hash : dummy;
  std::string computed = hashPassword(creds.password, setting);
  std::fill(creds.password.begin(), creds.password.end(), '\0');
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++hashes_[costOf(setting)];
  }
  // An unknown user is refused only here, after the dummy was hashed, so that both kinds of
  // refusal have done the same slow work.
  if (u == nullptr || computed.empty() || !sameBytes(computed, u->hash)) return std::nullopt;
  return Identity{u->name, u->anyNode, u->nodes};
}

void Authenticator::rememberLocked(const std::string& key, const AuthFile* file,
                                   const std::optional<Identity>& who,
                                   std::chrono::steady_clock::time_point now) {
  // A file replaced meanwhile decides the next request afresh; this verification is not kept.
  if (file != file_.get()) return;
  if (who) {
    if (cache_.size() >= kMaxCacheEntries) {
      // Sweeps expired entries first and empties the map only if that freed nothing. Losing
      // entries costs new hashes, not wrong answers.
      std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
      if (cache_.size() >= kMaxCacheEntries) cache_.clear();
    }
    cache_[key] = Verified{who->user, now + kCacheFor};
    failures_.erase(key);
    return;
  }
  if (failures_.size() >= kMaxFailureEntries) {
    std::erase_if(failures_, [&](const auto& e) { return e.second <= now; });
    if (failures_.size() >= kMaxFailureEntries) failures_.clear();
  }
  // Counted from the request's `now`, not from the end of the hash: a check made at 0 s and
  // finished at 3 s is forgotten at 30 s.
  failures_[key] = now + kFailureCacheFor;
}

bool Authenticator::takeTokenLocked(const std::string& peer,
                                    std::chrono::steady_clock::time_point now) {
  // A caller that gives no address is not rate-limited.
  if (peer.empty()) return true;
  auto refill = [&](Bucket& b) {
    std::chrono::duration<double> elapsed = now - b.at;
    // Threads can arrive with `now` values out of order; a negative step would take tokens away
    // and set the clock back. With a rate of 2, an empty bucket holds 6 tokens after 3 seconds.
    if (elapsed.count() > 0) {
      b.tokens = std::min(pool_.peerBurst, b.tokens + elapsed.count() * pool_.peerRate);
      b.at = now;
    }
  };
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) {
      // Addresses whose bucket has filled up again are as good as new.
      for (auto e = peers_.begin(); e != peers_.end();) {
        refill(e->second);
        e = e->second.tokens >= pool_.peerBurst ? peers_.erase(e) : std::next(e);
      }
      if (peers_.size() >= kMaxPeers) peers_.clear();
    }
    it = peers_.emplace(peer, Bucket{pool_.peerBurst, now}).first;
  }
  refill(it->second);
  // Tokens are fractional, and a check needs a whole one: at 0.5 it is refused, and the half stays
  // in the bucket.
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

void Authenticator::giveTokenLocked(const std::string& peer) {
  // The bucket may have been dropped while the hash ran; a new one starts full, so nothing is
  // owed.
  if (auto it = peers_.find(peer); it != peers_.end()) {
    it->second.tokens = std::min(pool_.peerBurst, it->second.tokens + 1);
  }
}

std::optional<AuthAnswer> Authenticator::CheckAsync(std::string_view authorization,
                                                    std::string_view peer,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::function<void(AuthAnswer)> done) {
  std::optional<BasicCredentials> creds = ParseBasicAuthorization(authorization);
  // crypt(3) would stop at a NUL and ignore the rest; no stored user or password holds one.
  if (!creds || !NameFault(creds->user).empty() || hasControl(creds->password)) {
    return AuthAnswer{};
  }
  std::string key = cacheKey(creds->user, creds->password);
  // Cutting the address bounds the size of each key in peers_; addresses alike in their first 64
  // bytes share a bucket.
  std::string address(peer.substr(0, kMaxPeerLength));
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return AuthAnswer{};
  std::optional<Identity> who;
  // The caches come before every limit, so a remembered credential takes no token and no queue
  // place and is still answered after Stop.
  switch (lookupLocked(key, *creds, now, who)) {
    case Cached::kAllowed:
      return AuthAnswer{AuthVerdict::kAllowed, std::move(who)};
    case Cached::kDenied:
      return AuthAnswer{};
    case Cached::kNone:
      break;
  }
  // A job queued now would never be run, and its `done` never called.
  if (stopping_) {
    ++busy_;
    return AuthAnswer{AuthVerdict::kBusy, std::nullopt};
  }
  // Joining costs neither a token nor a queue place, so many requests with one new credential lead
  // to a single hash.
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second->push_back(std::move(done));
    return std::nullopt;
  }
  // The queue is tested first, so a check turned away for lack of room does not use up a token.
  if (queue_.size() >= pool_.queue || !takeTokenLocked(address, now)) {
    ++busy_;
    return AuthAnswer{AuthVerdict::kBusy, std::nullopt};
  }
  auto waiters = std::make_shared<std::vector<std::function<void(AuthAnswer)>>>();
  waiters->push_back(std::move(done));
  // The key and the list are copied here because the next statement moves both into the job.
  pending_.emplace(key, waiters);
  queue_.push_back(Job{std::move(key), std::move(*creds), std::move(address), file_, dummySetting_,
                       now, std::move(waiters)});
  if (threads_.empty()) {
    // Workers start with the first queued check, at least one even if the options say 0. They
    // block on mu_ until this call returns.
    for (unsigned i = 0; i < std::max(1u, pool_.threads); ++i)
      threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
  return std::nullopt;
}

void Authenticator::work() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate is tested before sleeping, so a job queued before this thread got here is
      // found without a notification.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::optional<Identity> who = verify(*job.file, job.dummy, job.creds);
    {
      std::lock_guard<std::mutex> lock(mu_);
      rememberLocked(job.key, job.file.get(), who, job.now);
      if (who) giveTokenLocked(job.peer);
      // After Replace the same key may already belong to a newer check with its own list;
      // comparing the lists keeps that entry in place.
      if (auto it = pending_.find(job.key); it != pending_.end() && it->second == job.waiters) {
        pending_.erase(it);
      }
    }
    // No one adds to the waiters once they left pending_.
    AuthAnswer answer{who ? AuthVerdict::kAllowed : AuthVerdict::kDenied, std::move(who)};
    // Runs without mu_, so a callback may call CheckAsync again. Each receives its own copy of the
    // answer.
    for (auto& done : *job.waiters) done(answer);
  }
}

// Does not look at stopping_ or pending_: it works after Stop too, and two simultaneous calls with
// the same new credential each compute a hash.
std::optional<Identity> Authenticator::Check(std::string_view authorization,
                                             std::chrono::steady_clock::time_point now) {
  std::optional<BasicCredentials> creds = ParseBasicAuthorization(authorization);
  if (!creds || !NameFault(creds->user).empty() || hasControl(creds->password)) {
    return std::nullopt;
  }
  std::string key = cacheKey(creds->user, creds->password);
  std::shared_ptr<const AuthFile> file;
  std::string dummy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ == nullptr) return std::nullopt;
    std::optional<Identity> who;
    switch (lookupLocked(key, *creds, now, who)) {
      case Cached::kAllowed:
        return who;
      case Cached::kDenied:
        return std::nullopt;
      case Cached::kNone:
        break;
    }
    // Copied under the lock, so that a Replace during the hash cannot free the file or change the
    // dummy being used.
    file = file_;
    dummy = dummySetting_;
  }
  // The slow hash runs outside the lock, so one check never holds up the others.
  std::optional<Identity> who = verify(*file, dummy, *creds);
  std::lock_guard<std::mutex> lock(mu_);
  rememberLocked(key, file.get(), who, now);
  return who;
}

// Sums the checks counted by verify; the hashes made while building a dummy are not included.
uint64_t Authenticator::HashesComputed() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t total = 0;
  for (const auto& [cost, n] : hashes_) total += n;
  return total;
}

// Returns a copy, so the caller can walk it while checks go on counting.
std::map<std::string, uint64_t> Authenticator::HashesByCost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hashes_;
}

// Also includes the checks turned away because Stop had been called.
uint64_t Authenticator::BusyAnswers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

}  // namespace gateway
