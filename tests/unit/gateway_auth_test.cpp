/*
 * Checks credentials against user files built in memory: Hash, Basic and File make the inputs, and
 * an Authenticator judges Basic headers against them. Check answers in the calling thread;
 * CheckAsync either returns a verdict at once or returns nothing and later passes an AuthAnswer to
 * a sink, which Answers collects under a lock. The time is an argument of both, so expiry and
 * token refill are tested by adding to a start time rather than by waiting. HashesComputed tells
 * an answer served from a cache from one that took a hash. The parser, the header helpers and the
 * remote-write credential are tested by direct calls.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/auth.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A hash of `password` with the method of `prefix` at `count` (0: the method's default cost).
std::string Hash(const std::string& prefix, const std::string& password, unsigned long count = 0) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null buffer of random bytes the library draws the salt itself, so two calls with the
  // same password give different hashes. A test that needs the same hash twice has to keep the
  // string.
  EXPECT_NE(crypt_gensalt_rn(prefix.c_str(), count, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_data is tens of kilobytes, hence the heap. make_unique value-initialises it, and crypt_r
  // wants it zeroed before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  EXPECT_NE(out, nullptr);
  // out points into data; the conversion to std::string copies the text before data is freed.
  return out;
}

// Neither part is checked or escaped, so tests can pass control bytes, and the string lengths
// carry embedded NULs through to the encoder.
std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64Encode(user + ":" + password);
}

// The result is a shared pointer to const, the form in which both the Authenticator's constructor
// and Replace take a file. "users" is the label that the parser puts before the line number in its
// errors.
std::shared_ptr<const AuthFile> File(const std::string& text) {
  auto r = AuthFile::Parse(text, "users");
  EXPECT_FALSE(r.error) << r.error.text();
  return std::make_shared<const AuthFile>(std::move(r.value));
}

// Covers the three forms of a line: without a node list a user may write to the node of its own
// name, a comma-separated list takes the place of that default, and * sets anyNode. The comment,
// the empty line and the CRLF ending must leave no trace in the users.
TEST(GatewayAuth, ParsesUsersAndTheirNodes) {
  std::string h = Hash("$6$", "pw");
  auto file = File("# fleet\n\nweb1:" + h + "\r\nops:" + h + ":web1,db-2\nroot:" + h + ":*\n");
  ASSERT_EQ(file->size(), 3u);
  const AuthUser* web1 = file->Find("web1");
  ASSERT_NE(web1, nullptr);
  // The exact match also shows that the carriage return after the hash was stripped.
  EXPECT_EQ(web1->hash, h);
  EXPECT_EQ(web1->nodes, std::vector<std::string>{"web1"});
  EXPECT_FALSE(web1->anyNode);
  EXPECT_EQ(file->Find("ops")->nodes, (std::vector<std::string>{"web1", "db-2"}));
  EXPECT_TRUE(file->Find("root")->anyNode);
  EXPECT_EQ(file->Find("nobody"), nullptr);

  Identity ops{"ops", false, {"web1", "db-2"}};
  EXPECT_TRUE(ops.MayWrite("db-2"));
  // A node list does not include the user's own name by itself.
  EXPECT_FALSE(ops.MayWrite("ops"));
  // Node ids are compared whole: web is only the beginning of web1.
  EXPECT_FALSE(ops.MayWrite("web"));
  EXPECT_TRUE((Identity{"root", true, {}}).MayWrite("anything"));
}

TEST(GatewayAuth, MalformedFilesNameTheLineButNotItsContent) {
  // Made up rather than computed, but it has to pass the parser's look at the hash: the cases that
  // use it must fail for another reason, some of them only on a later line.
  const std::string h = "$y$j9T$abcdefghijklmnop$0123456789012345678901234567890123456789012";
  // Some literals below are split after a \x escape because such an escape takes in every hex
  // digit that follows: written in one piece, \x85b1 would be read as a single number.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a:" + h + "\nsecretuser\n", "users:2: want user:HASH"},
      {"a:" + h + ":x:y\n", "users:1: want user:HASH"},
      {":" + h + "\n", "users:1: bad user name"},
      {"a b:" + h + "\n", "users:1: bad user name"},
      {"a:plaintextpassword\n", "users:1: the hash is not"},
      {"a:$1$md5salt$xxxxxxxxxxxxxxxxxxxxxx\n", "users:1: the hash is not"},
      {"a:abDES0123456\n", "users:1: the hash is not"},
      {"a:\n", "users:1: the hash is not"},
      {"a:" + h + ":web1,,web2\n", "users:1: want a comma-separated"},
      {"a:" + h + ":web1,*\n", "users:1: want a comma-separated"},
      {"a:" + h + ":\n", "users:1: want a comma-separated"},
      {"a:" + h + "\n#\na:" + h + "\n", "users:3: user listed twice"},
      // A name that would break a log line or reorder what follows it on the status page.
      {"a\x01:" + h + "\n", "users:1: the user name holds a control character (U+0001)"},
      {"we\xc2\x85"
       "b1:" +
           h + "\n",
       "users:1: the user name holds a control character (U+0085)"},
      {"\xe2\x80\xae"
       "1bew:" +
           h + "\n",
       "users:1: the user name holds a bidirectional control (U+202E)"},
      {"a:" + h + "\nops:" + h +
           ":web1,we\xe2\x81\xa6"
           "b2\n",
       "users:2: a node id holds a bidirectional control (U+2066)"},
  };
  for (const Case& c : cases) {
    auto r = AuthFile::Parse(c.text, "users");
    ASSERT_TRUE(r.error) << c.text;
    // Position 0 ties down the start of the message; its end is left open, as several cases give
    // only the first words of the reason.
    EXPECT_EQ(r.error.text().find(c.error), 0u) << r.error.text();
    EXPECT_EQ(r.error.text().find("secretuser"), std::string::npos);
    EXPECT_EQ(r.error.text().find("plaintextpassword"), std::string::npos);
  }
  // Load takes a path, and with no line to point at, its error has to name that path.
  auto missing = AuthFile::Load("/nonexistent/users");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error.text().find("/nonexistent/users"), std::string::npos);
}

// Puts yescrypt, bcrypt and SHA-512 hashes, each at its default cost, through the same checks, so
// that the method is seen to be taken from the hash itself.
TEST(GatewayAuth, VerifiesEachHashMethod) {
  for (const std::string prefix : {"$y$", "$2b$", "$6$"}) {
    SCOPED_TRACE(prefix);
    Authenticator auth(File("web1:" + Hash(prefix, "right horse") + "\n"));
    auto now = Clock::now();
    auto id = auth.Check(Basic("web1", "right horse"), now);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->user, "web1");
    // The line has no node list, so web1 may write to web1.
    EXPECT_TRUE(id->MayWrite("web1"));
    // One character missing here and one space too many below: the password has to match exactly,
    // without trimming.
    EXPECT_FALSE(auth.Check(Basic("web1", "right hors"), now));
    EXPECT_FALSE(auth.Check(Basic("web1", "right horse "), now));
    EXPECT_FALSE(auth.Check(Basic("web2", "right horse"), now));
    // The header is well formed here and decodes to a lone colon, so it is the empty user that is
    // refused.
    EXPECT_FALSE(auth.Check(Basic("", ""), now));
  }
}

TEST(GatewayAuth, RefusesMalformedAuthorization) {
  Authenticator auth(File("web1:" + Hash("$6$", "pw") + "\n"));
  auto now = Clock::now();
  // Shows that the user and password are good, so the refusals below are due to the form of the
  // header.
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), now));
  EXPECT_TRUE(auth.Check("basic " + Base64Encode("web1:pw"), now)) << "the scheme has no case";
  // The cases are a missing or empty token, other schemes, a token without its padding, characters
  // outside the Base64 alphabet and a token that decodes to text without a colon.
  for (const std::string& bad :
       std::vector<std::string>{"", "Basic", "Basic ", "Bearer d2ViMTpwdw==", "Basic d2ViMTpwdw",
                                "Basic !!!!", "Basic " + Base64Encode("web1pw"), "Digest x"}) {
    EXPECT_FALSE(auth.Check(bad, now)) << bad;
  }
  // The first colon ends the user name and later ones belong to the password, so a password may
  // hold colons but a user name cannot.
  auto creds = ParseBasicAuthorization("Basic " + Base64Encode("u:p:with:colons"));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "u");
  EXPECT_EQ(creds->password, "p:with:colons");
}

// A null file is a valid argument and means that nobody is known, not that checking is off.
TEST(GatewayAuth, NoFileRefusesEveryone) {
  Authenticator auth(nullptr);
  EXPECT_FALSE(auth.Check(Basic("web1", "pw"), Clock::now()));
}

// Two lifetimes are at work: kCacheFor for an accepted credential, counted from its last use, and
// kFailureCacheFor for a refused one. HashesComputed runs on through the whole test, so each
// expectation is the total so far.
TEST(GatewayAuth, ACredentialInUseStaysCachedAndAFailureForAWhile) {
  Authenticator auth(File("web1:" + Hash("$y$", "pw") + "\n"));
  auto t0 = Clock::now();
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t0));
  EXPECT_EQ(auth.HashesComputed(), 1u);
  // Used every 4 minutes for an hour: each use pushes the expiry on, nothing is hashed again.
  for (auto t = t0 + 4min; t < t0 + 60min; t += 4min) {
    // t takes the values 4, 8 and so on to 56 minutes, which makes 14 checks. The last of them
    // starts the entry's final lifetime, so the check at 60 minutes plus kCacheFor and 1 s comes
    // after its end.
    ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t));
  }
  EXPECT_EQ(auth.HashesComputed(), 1u) << "served from the cache while in use";
  // Unused for longer than the cache holds it: verified again.
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t0 + 60min + Authenticator::kCacheFor + 1s));
  EXPECT_EQ(auth.HashesComputed(), 2u);

  // A wrong password is hashed once, then refused from its own entry, never from the right one's.
  auto t1 = t0 + 2h;
  // The total goes from 2 to 3 here, stays at 3 one second later because the failure is
  // remembered, and reaches 4 once kFailureCacheFor has passed.
  EXPECT_FALSE(auth.Check(Basic("web1", "pW"), t1));
  EXPECT_FALSE(auth.Check(Basic("web1", "pW"), t1 + 1s));
  EXPECT_EQ(auth.HashesComputed(), 3u);
  EXPECT_FALSE(auth.Check(Basic("web1", "pW"), t1 + Authenticator::kFailureCacheFor + 1s));
  EXPECT_EQ(auth.HashesComputed(), 4u) << "a failure is remembered only briefly";
  // Earlier failures do not lock the user out: the right password still passes.
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t1 + 1min));
}

// now stays the same throughout, so no entry can expire. What was accepted before is refused only
// because Replace discards the cached results along with the old file.
TEST(GatewayAuth, ReplacingTheFileDropsTheCache) {
  Authenticator auth(File("web1:" + Hash("$6$", "old") + "\nweb2:" + Hash("$6$", "two") + "\n"));
  auto now = Clock::now();
  // This check and the next put both credentials into the cache; without them the refusals after
  // Replace would say nothing about it.
  ASSERT_TRUE(auth.Check(Basic("web1", "old"), now));
  ASSERT_TRUE(auth.Check(Basic("web2", "two"), now));
  // web1's password changes, web2 is removed, web3 gets every node.
  auth.Replace(File("web1:" + Hash("$6$", "new") + "\nweb3:" + Hash("$6$", "3") + ":*\n"));
  EXPECT_FALSE(auth.Check(Basic("web1", "old"), now));
  EXPECT_FALSE(auth.Check(Basic("web2", "two"), now));
  EXPECT_TRUE(auth.Check(Basic("web1", "new"), now));
  auto web3 = auth.Check(Basic("web3", "3"), now);
  ASSERT_TRUE(web3);
  EXPECT_TRUE(web3->MayWrite("web1"));
  // Replace takes null as the constructor does, and even the credential accepted a moment ago
  // stops working.
  auth.Replace(nullptr);
  EXPECT_FALSE(auth.Check(Basic("web1", "new"), now));
}

// Collects the answers the pool hands back.
class Answers {
 public:
  // The function holds a bare pointer to this object, which must therefore outlive every answer
  // still to come. The tests declare it after the Authenticator, so it is destroyed first; each of
  // them waits for its last answer, or calls Stop, before it ends.
  std::function<void(AuthAnswer)> Sink() {
    return [this](AuthAnswer a) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(std::move(a));
      // Notifying under the lock keeps a waiter from returning, and perhaps destroying cv_, while
      // the call is still running.
      cv_.notify_all();
    };
  }
  // The answers once `n` have come, waiting at most 20 s.
  std::vector<AuthAnswer> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // On a timeout the wait just ends, so callers compare the size of what they get. With n of 0
    // the condition holds at once and Wait gives a snapshot.
    cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
    // A copy made under the lock. got_ is never cleared, so n counts from the start of the test
    // and not from the previous Wait.
    return got_;
  }

 private:
  // Guards got_, which pool threads append to while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AuthAnswer> got_;
};

TEST(GatewayAuth, CheckAsyncHashesOnThePoolThenAnswersFromTheCaches) {
  Authenticator auth(File("web1:" + Hash("$y$", "pw") + "\n"));
  auto now = Clock::now();
  Answers answers;
  // An empty return means that the answer will come through the sink; a returned value is final
  // and the sink is not called.
  EXPECT_FALSE(auth.CheckAsync(Basic("web1", "pw"), "10.0.0.1", now, answers.Sink()));
  EXPECT_FALSE(auth.CheckAsync(Basic("web1", "bad"), "10.0.0.1", now, answers.Sink()));
  std::vector<AuthAnswer> got = answers.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  int allowed = 0;
  // The two answers may come in either order, so the loop counts verdicts and does not rely on
  // positions.
  for (const AuthAnswer& a : got) {
    if (a.verdict == AuthVerdict::kAllowed) {
      ++allowed;
      ASSERT_TRUE(a.who);
      EXPECT_EQ(a.who->user, "web1");
    } else {
      EXPECT_EQ(a.verdict, AuthVerdict::kDenied);
      EXPECT_FALSE(a.who);
    }
  }
  EXPECT_EQ(allowed, 1);
  EXPECT_EQ(auth.HashesComputed(), 2u);

  // Serves as the sink wherever a cache must give the answer: being called at all is the failure.
  auto fail = [](AuthAnswer) { ADD_FAILURE() << "answered from the pool, not at once"; };
  // The address differs from the one that had the credential hashed: a cached result holds for
  // every address.
  auto hit = auth.CheckAsync(Basic("web1", "pw"), "10.0.0.2", now + 1s, fail);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->verdict, AuthVerdict::kAllowed);
  ASSERT_TRUE(hit->who);
  EXPECT_EQ(hit->who->user, "web1");
  auto miss = auth.CheckAsync(Basic("web1", "bad"), "10.0.0.2", now + 1s, fail);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->verdict, AuthVerdict::kDenied);
  EXPECT_EQ(auth.HashesComputed(), 2u);
  // The synchronous check shares the caches.
  EXPECT_TRUE(auth.Check(Basic("web1", "pw"), now + 2s));
  EXPECT_EQ(auth.HashesComputed(), 2u);
}

TEST(GatewayAuth, ControlBytesInUserOrPasswordAreRefusedWithoutAHash) {
  // What follows a NUL used to be ignored by the hash, so "pw\0anything" passed as "pw".
  Authenticator auth(File("web1:" + Hash("$6$", "pw") + "\n"));
  auto now = Clock::now();
  // With "pw" cached as good, a password cut short at its NUL would be let in by the cache as well
  // as by the hash.
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), now));
  // The explicit lengths keep what follows a NUL, which a plain literal would lose on conversion:
  // "pw\0anything" is 2 + 1 + 8 = 11 bytes. The multi-byte sequences are U+009F, U+202E and
  // U+2069, so characters have to be judged and not just single bytes below 0x20.
  const std::string bad[] = {
      Basic("web1", std::string("pw\0anything", 11)),
      Basic("web1", std::string("pw\0", 3)),
      Basic(std::string("web1\0x", 6), "pw"),
      Basic("web1", "pw\t"),
      Basic("web1", "p\nw"),
      Basic("web1\x1b", "pw"),
      Basic("web1", "pw\x7f"),
      Basic("web1\xc2\x9f", "pw"),
      Basic("\xe2\x80\xaeweb1", "pw"),
      Basic("web\xe2\x81\xa9"
            "1",
            "pw"),
  };
  // Read after the good check, so that only hashes caused by the bad headers would show as a
  // difference.
  const uint64_t before = auth.HashesComputed();
  for (const std::string& header : bad) {
    EXPECT_FALSE(auth.Check(header, now)) << header;
    // The refusal must be immediate and final: kDenied rather than kBusy, with a sink that fails
    // the test if it is ever called.
    auto a = auth.CheckAsync(header, "10.0.0.1", now, [](AuthAnswer) { ADD_FAILURE(); });
    ASSERT_TRUE(a) << header;
    EXPECT_EQ(a->verdict, AuthVerdict::kDenied);
  }
  EXPECT_EQ(auth.HashesComputed(), before);
  // Bytes past ASCII are not control bytes: UTF-8 passwords work.
  Authenticator utf8(File("w:" + Hash("$6$", "p\xc3\xa4ss") + "\n"));
  // The bytes c3 a4 encode a letter, U+00E4, whereas c2 9f above encodes a control character.
  EXPECT_TRUE(utf8.Check(Basic("w", "p\xc3\xa4ss"), now));
}

// Said in the 400 such credentials get: the name, never the password.
TEST(GatewayAuth, UserNameFaultSaysWhyAUserNameCannotBeAnyones) {
  struct Case {
    std::string header;
    // Empty when there is nothing to say about the name. That includes headers which are not
    // readable Basic credentials: the Bearer case holds a bidirectional control and still yields
    // no fault.
    std::string fault;
  } cases[] = {
      {Basic("web1", "pw"), ""},
      {Basic("\xc3\xbc-user.example", "pw\x01"), ""},  // the password is the hash's business
      {Basic("ops\x1b[31m", "pw"), "the user name holds a control character (U+001B)"},
      {Basic("ops\xc2\x80", "pw"), "the user name holds a control character (U+0080)"},
      {Basic("we\xe2\x80\xaa"
             "b1",
             "pw"),
       "the user name holds a bidirectional control (U+202A)"},
      {"Bearer \xe2\x80\xae", ""},
      {"Basic !!!", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UserNameFault(c.header), c.fault) << c.header;
}

TEST(GatewayAuth, AFullQueueAnswersBusyAtOnce) {
  AuthPoolOptions pool;
  // One worker and two waiting places mean that at most three checks can be taken on before the
  // first is finished.
  pool.threads = 1;
  pool.queue = 2;
  // A yescrypt hash takes tens of milliseconds; ten checks are asked for in far less.
  Authenticator auth(File("web1:" + Hash("$y$", "pw") + "\n"), pool);
  auto now = Clock::now();
  Answers answers;
  size_t queued = 0, busy = 0;
  for (int i = 0; i < 10; ++i) {
    // Each password is different, so no check can join one under way or be answered from a
    // remembered failure.
    auto a = auth.CheckAsync(Basic("web1", "wrong" + std::to_string(i)), "", now, answers.Sink());
    if (!a) {
      ++queued;
    } else {
      EXPECT_EQ(a->verdict, AuthVerdict::kBusy);
      ++busy;
    }
  }
  // One may already be hashing, two wait: the rest are turned away.
  EXPECT_GE(queued, 2u);
  // The number is 2 if the worker takes nothing off the queue before the last call of the loop,
  // and 3 if it takes one and so frees a place.
  EXPECT_LE(queued, 3u);
  // BusyAnswers counts exactly the checks turned away, 7 or 8 of the ten.
  EXPECT_EQ(auth.BusyAnswers(), busy);
  std::vector<AuthAnswer> got = answers.Wait(queued);
  EXPECT_EQ(got.size(), queued);
  for (const AuthAnswer& a : got) EXPECT_EQ(a.verdict, AuthVerdict::kDenied);
  // With the queue drained, the right password is checked again.
  EXPECT_FALSE(auth.CheckAsync(Basic("web1", "pw"), "", now, answers.Sink()));
  // Answers keeps the earlier results, so the total to wait for is queued + 1 and the new answer
  // is the last one.
  got = answers.Wait(queued + 1);
  ASSERT_EQ(got.size(), queued + 1);
  EXPECT_EQ(got.back().verdict, AuthVerdict::kAllowed);
}

// Follows the tokens of 192.0.2.7. It starts with 3, and the allowed check leaves it with 3; the
// three wrong passwords use them up, and as now does not move, none come back until the step of 2
// s at the end.
TEST(GatewayAuth, AnAddressThatKeepsFailingIsHeldOffButNotItsNeighbours) {
  AuthPoolOptions pool;
  pool.peerBurst = 3;
  pool.peerRate = 1;  // a token a second
  Authenticator auth(File("web1:" + Hash("$6$", "pw") + "\nweb2:" + Hash("$6$", "two") + "\n"),
                     pool);
  auto now = Clock::now();
  Answers answers;
  ASSERT_FALSE(auth.CheckAsync(Basic("web1", "pw"), "192.0.2.7", now, answers.Sink()));
  // The success has to be settled first, so that the failures below start from the full burst of 3
  // whatever that check held while it was under way.
  answers.Wait(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(
        auth.CheckAsync(Basic("web1", "x" + std::to_string(i)), "192.0.2.7", now, answers.Sink()));
  }
  // The password is right but not cached, so it would need a hash, and the address has no token
  // for one. The verdict is kBusy and not kDenied because the password was never judged.
  auto held = auth.CheckAsync(Basic("web2", "two"), "192.0.2.7", now, answers.Sink());
  ASSERT_TRUE(held) << "the address spent its tokens on failures";
  EXPECT_EQ(held->verdict, AuthVerdict::kBusy);
  // Its cached credential still passes, and another address is checked as usual.
  auto cached = auth.CheckAsync(Basic("web1", "pw"), "192.0.2.7", now, answers.Sink());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->verdict, AuthVerdict::kAllowed);
  EXPECT_FALSE(auth.CheckAsync(Basic("web2", "two"), "192.0.2.8", now, answers.Sink()));
  // Five answers come through the sink: the first success, three failures and web2 from the other
  // address. The held and the cached check were answered by their return value.
  std::vector<AuthAnswer> got = answers.Wait(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const AuthAnswer& a) { return a.verdict == AuthVerdict::kAllowed; }),
            2);
  // Two seconds later the address has two tokens again.
  EXPECT_FALSE(auth.CheckAsync(Basic("web1", "y1"), "192.0.2.7", now + 2s, answers.Sink()));
  EXPECT_FALSE(auth.CheckAsync(Basic("web1", "y2"), "192.0.2.7", now + 2s, answers.Sink()));
  // y1 and y2 used the two tokens that came back, so nothing is left for y3.
  auto again = auth.CheckAsync(Basic("web1", "y3"), "192.0.2.7", now + 2s, answers.Sink());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->verdict, AuthVerdict::kBusy);
  // The five answers from before plus those to y1 and y2.
  answers.Wait(7);
}

// A repeated call finds the same check still under way and joins it, or finds its result in the
// failure cache. Which of the two happens depends on timing, so both are counted, and either way
// there is one hash.
TEST(GatewayAuth, ChecksOfOneCredentialUnderWayShareOneHash) {
  Authenticator auth(File("web1:" + Hash("$y$", "pw") + "\n"));
  auto now = Clock::now();
  Answers answers;
  size_t pending = 0, denied = 0;
  for (int i = 0; i < 5; ++i) {
    auto a = auth.CheckAsync(Basic("web1", "guess"), "10.0.0.1", now, answers.Sink());
    if (!a) {
      ++pending;
    } else {
      EXPECT_EQ(a->verdict, AuthVerdict::kDenied);
      ++denied;
    }
  }
  // Sharing a hash does not merge the answers: each call that returned nothing gets its own.
  std::vector<AuthAnswer> got = answers.Wait(pending);
  EXPECT_EQ(got.size(), pending);
  for (const AuthAnswer& a : got) EXPECT_EQ(a.verdict, AuthVerdict::kDenied);
  EXPECT_EQ(auth.HashesComputed(), 1u);
}

TEST(GatewayAuth, ReplacingTheFileDropsBothCaches) {
  // Kept so that Replace is given the very same salt and hash. Only the replacement itself can
  // then be the reason for hashing again.
  const std::string text = "web1:" + Hash("$6$", "pw") + "\n";
  Authenticator auth(File(text));
  auto now = Clock::now();
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), now));
  ASSERT_FALSE(auth.Check(Basic("web1", "nope"), now));
  // This second round is served from the two caches, one for the accepted and one for the refused
  // credential, so the total stays at 2.
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), now));
  ASSERT_FALSE(auth.Check(Basic("web1", "nope"), now));
  ASSERT_EQ(auth.HashesComputed(), 2u);
  auth.Replace(File(text));
  const uint64_t after_replace = auth.HashesComputed();  // the new dummy hash is not counted
  Answers answers;
  EXPECT_FALSE(auth.CheckAsync(Basic("web1", "pw"), "10.0.0.1", now, answers.Sink()));
  EXPECT_FALSE(auth.CheckAsync(Basic("web1", "nope"), "10.0.0.1", now, answers.Sink()));
  answers.Wait(2);
  // One hash for each credential; a smaller number would mean that one of the caches outlived the
  // replacement.
  EXPECT_EQ(auth.HashesComputed(), after_replace + 2);
}

// If an unknown name were refused without a hash, the quick answer would tell that the name does
// not exist. HashesByCost counts the hashes under their method and cost, so the work is compared
// without measuring time.
TEST(GatewayAuth, AnUnknownUserCostsTheSameHashAsAWrongPassword) {
  struct Case {
    std::string prefix;
    unsigned long count;
    std::string cost;  // the method and cost both checks must be counted under
  } cases[] = {
      {"$y$", 3, ""},  // filled in from the hash: yescrypt's cost is an encoded field
      {"$2b$", 6, "$2b$06"},
      {"$6$", 2000, "$6$rounds=2000"},
      {"$6$", 0, "$6"},
  };
  for (Case& c : cases) {
    std::string hash = Hash(c.prefix, "pw", c.count);
    // The search starts at index 3, past the two dollar signs of the prefix, and finds the one
    // that ends the cost field: a hash beginning with $y$j9T$ gives $y$j9T.
    if (c.cost.empty()) c.cost = hash.substr(0, hash.find('$', 3));
    SCOPED_TRACE(hash);
    // A second user of another method must not change what an unknown user costs.
    Authenticator auth(File("web1:" + hash + "\nweb2:" + Hash("$y$", "x") + "\n"));
    auto now = Clock::now();
    EXPECT_FALSE(auth.Check(Basic("ghost", "pw"), now));
    std::map<std::string, uint64_t> unknown = auth.HashesByCost();
    // The whole map is compared, so a hash counted under any other cost, or one made while the
    // Authenticator was set up, would fail here.
    EXPECT_EQ(unknown, (std::map<std::string, uint64_t>{{c.cost, 1}}));
    EXPECT_FALSE(auth.Check(Basic("web1", "wrong"), now));
    EXPECT_EQ(auth.HashesByCost(), (std::map<std::string, uint64_t>{{c.cost, 2}}));
    Answers answers;
    // A name not used before, since a remembered refusal of ghost would be answered without a
    // third hash.
    EXPECT_FALSE(auth.CheckAsync(Basic("nobody", "pw"), "10.0.0.1", now, answers.Sink()));
    answers.Wait(1);
    EXPECT_EQ(auth.HashesByCost(), (std::map<std::string, uint64_t>{{c.cost, 3}}));
  }
}

TEST(GatewayAuth, StopDropsQueuedChecksAndAnswersNoMore) {
  AuthPoolOptions pool;
  // With a single thread at most one check can be under way when Stop is called.
  pool.threads = 1;
  Authenticator auth(File("web1:" + Hash("$y$", "pw") + "\n"), pool);
  auto now = Clock::now();
  // Puts the right password into the cache for the check made after Stop.
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), now));
  Answers answers;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(auth.CheckAsync(Basic("web1", "w" + std::to_string(i)), "", now, answers.Sink()));
  }
  auth.Stop();
  // At most the check under way was answered; the rest never will be.
  const size_t answered = answers.Wait(0).size();
  EXPECT_LE(answered, 1u);
  // After Stop a check that needs a hash is turned away at once and does not wait for a thread
  // that will not come. A cached credential needs no thread and is still accepted.
  auto late = auth.CheckAsync(Basic("web1", "later"), "", now, answers.Sink());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->verdict, AuthVerdict::kBusy);
  auto cached = auth.CheckAsync(Basic("web1", "pw"), "", now, answers.Sink());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->verdict, AuthVerdict::kAllowed);
  // Leaves time for a late answer to arrive before the count is compared again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answers.Wait(0).size(), answered);
}

// The first line of the text becomes the value of an Authorization header: user:password is
// encoded as Basic, and a Bearer line is passed on as it is. The line ending is dropped, later
// lines are ignored, and a password may hold colons.
TEST(GatewayAuth, RemoteWriteAuthorization) {
  struct Case {
    std::string file;
    std::string value;  // empty: refused
  } cases[] = {
      {"prom:s3cret\n", "Basic " + Base64Encode("prom:s3cret")},
      {"prom:pass:with:colons\r\nignored\n", "Basic " + Base64Encode("prom:pass:with:colons")},
      {"Bearer abc.def-ghi\n", "Bearer abc.def-ghi"},
      {"Bearer abc", "Bearer abc"},
      {"Bearer \n", ""},
      {"Bearer a b\n", ""},
      {"nocolon\n", ""},
      {":hunter22\n", ""},
      {"prom:pa\x01ss\n", ""},
      {std::string("prom:pa\0ss\n", 10), ""},
      {"prom:\xff\xfe\x80junk\n", ""},
      {"Bearer abc\x7f\n", ""},
      {"prom:p\xc3\xa4ss\n", "Basic " + Base64Encode("prom:p\xc3\xa4ss")},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = RemoteWriteAuthorization(c.file);
    if (c.value.empty()) {
      EXPECT_TRUE(r.error) << c.file;
      std::string line = c.file.substr(0, c.file.find('\n'));
      // Short lines are left out because they can turn up in a message as ordinary words, as
      // "Bearer " with its 7 characters could, and because an empty line is found in any text.
      if (line.size() > 7) {
        EXPECT_EQ(r.error.text().find(line), std::string::npos);
      }
    } else {
      ASSERT_FALSE(r.error) << c.file;
      EXPECT_EQ(r.value, c.value);
    }
  }
}

// Lengths 0 to 4 cover each kind of padding: one byte left over gives ==, two give = and none
// gives nothing. The bytes ff fe 00 split into the 6-bit values 63, 63, 56 and 0, which are //4A,
// so high bytes and NUL are encoded like any others.
TEST(GatewayAuth, Base64) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out);
    if (c.in.find(':') == std::string::npos) {
      EXPECT_FALSE(ParseBasicAuthorization("Basic " + c.out)) << "no colon: " << c.out;
    }
  }
  // Parsing keeps NUL and high bytes as they are; it is Check that refuses control bytes. The 6
  // bytes are a, NUL, b, the colon, c and ff.
  auto round = ParseBasicAuthorization("Basic " + Base64Encode(std::string("a\0b:c\xff", 6)));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->user, std::string("a\0b", 3));
  EXPECT_EQ(round->password, "c\xff");
}

}  // namespace
}  // namespace gateway
