#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/auth.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A hash of `password` with the method of `prefix`, the cheapest cost that method allows.
std::string Hash(const std::string& prefix, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix.c_str(), 0, nullptr, 0, setting, sizeof setting), nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  EXPECT_NE(out, nullptr);
  return out;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64Encode(user + ":" + password);
}

std::shared_ptr<const AuthFile> File(const std::string& text) {
  auto r = AuthFile::Parse(text, "users");
  EXPECT_FALSE(r.error) << r.error.text();
  return std::make_shared<const AuthFile>(std::move(r.value));
}

TEST(GatewayAuth, ParsesUsersAndTheirNodes) {
  std::string h = Hash("$6$", "pw");
  auto file = File("# fleet\n\nweb1:" + h + "\r\nops:" + h + ":web1,db-2\nroot:" + h + ":*\n");
  ASSERT_EQ(file->size(), 3u);
  const AuthUser* web1 = file->Find("web1");
  ASSERT_NE(web1, nullptr);
  EXPECT_EQ(web1->hash, h);
  EXPECT_EQ(web1->nodes, std::vector<std::string>{"web1"});
  EXPECT_FALSE(web1->any_node);
  EXPECT_EQ(file->Find("ops")->nodes, (std::vector<std::string>{"web1", "db-2"}));
  EXPECT_TRUE(file->Find("root")->any_node);
  EXPECT_EQ(file->Find("nobody"), nullptr);

  Identity ops{"ops", false, {"web1", "db-2"}};
  EXPECT_TRUE(ops.MayWrite("db-2"));
  EXPECT_FALSE(ops.MayWrite("ops"));
  EXPECT_FALSE(ops.MayWrite("web"));
  EXPECT_TRUE((Identity{"root", true, {}}).MayWrite("anything"));
}

TEST(GatewayAuth, MalformedFilesNameTheLineButNotItsContent) {
  const std::string h = "$y$j9T$abcdefghijklmnop$0123456789012345678901234567890123456789012";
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
  };
  for (const Case& c : cases) {
    auto r = AuthFile::Parse(c.text, "users");
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error.text().find(c.error), 0u) << r.error.text();
    EXPECT_EQ(r.error.text().find("secretuser"), std::string::npos);
    EXPECT_EQ(r.error.text().find("plaintextpassword"), std::string::npos);
  }
  auto missing = AuthFile::Load("/nonexistent/users");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error.text().find("/nonexistent/users"), std::string::npos);
}

TEST(GatewayAuth, VerifiesEachHashMethod) {
  for (const std::string prefix : {"$y$", "$2b$", "$6$"}) {
    SCOPED_TRACE(prefix);
    Authenticator auth(File("web1:" + Hash(prefix, "right horse") + "\n"));
    auto now = Clock::now();
    auto id = auth.Check(Basic("web1", "right horse"), now);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->user, "web1");
    EXPECT_TRUE(id->MayWrite("web1"));
    EXPECT_FALSE(auth.Check(Basic("web1", "right hors"), now));
    EXPECT_FALSE(auth.Check(Basic("web1", "right horse "), now));
    EXPECT_FALSE(auth.Check(Basic("web2", "right horse"), now));
    EXPECT_FALSE(auth.Check(Basic("", ""), now));
  }
}

TEST(GatewayAuth, RefusesMalformedAuthorization) {
  Authenticator auth(File("web1:" + Hash("$6$", "pw") + "\n"));
  auto now = Clock::now();
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), now));
  EXPECT_TRUE(auth.Check("basic " + Base64Encode("web1:pw"), now)) << "the scheme has no case";
  for (const std::string& bad :
       std::vector<std::string>{"", "Basic", "Basic ", "Bearer d2ViMTpwdw==", "Basic d2ViMTpwdw",
                                "Basic !!!!", "Basic " + Base64Encode("web1pw"), "Digest x"}) {
    EXPECT_FALSE(auth.Check(bad, now)) << bad;
  }
  auto creds = ParseBasicAuthorization("Basic " + Base64Encode("u:p:with:colons"));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "u");
  EXPECT_EQ(creds->password, "p:with:colons");
}

TEST(GatewayAuth, NoFileRefusesEveryone) {
  Authenticator auth(nullptr);
  EXPECT_FALSE(auth.Check(Basic("web1", "pw"), Clock::now()));
}

TEST(GatewayAuth, ACredentialInUseStaysCachedAndAFailureForAWhile) {
  Authenticator auth(File("web1:" + Hash("$y$", "pw") + "\n"));
  auto t0 = Clock::now();
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t0));
  EXPECT_EQ(auth.HashesComputed(), 1u);
  // Used every 4 minutes for an hour: each use pushes the expiry on, nothing is hashed again.
  for (auto t = t0 + 4min; t < t0 + 60min; t += 4min) {
    ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t));
  }
  EXPECT_EQ(auth.HashesComputed(), 1u) << "served from the cache while in use";
  // Unused for longer than the cache holds it: verified again.
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t0 + 60min + Authenticator::kCacheFor + 1s));
  EXPECT_EQ(auth.HashesComputed(), 2u);

  // A wrong password is hashed once, then refused from its own entry, never from the right one's.
  auto t1 = t0 + 2h;
  EXPECT_FALSE(auth.Check(Basic("web1", "pW"), t1));
  EXPECT_FALSE(auth.Check(Basic("web1", "pW"), t1 + 1s));
  EXPECT_EQ(auth.HashesComputed(), 3u);
  EXPECT_FALSE(auth.Check(Basic("web1", "pW"), t1 + Authenticator::kFailureCacheFor + 1s));
  EXPECT_EQ(auth.HashesComputed(), 4u) << "a failure is remembered only briefly";
  ASSERT_TRUE(auth.Check(Basic("web1", "pw"), t1 + 1min));
}

TEST(GatewayAuth, ReplacingTheFileDropsTheCache) {
  Authenticator auth(File("web1:" + Hash("$6$", "old") + "\nweb2:" + Hash("$6$", "two") + "\n"));
  auto now = Clock::now();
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
  auth.Replace(nullptr);
  EXPECT_FALSE(auth.Check(Basic("web1", "new"), now));
}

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
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = RemoteWriteAuthorization(c.file);
    if (c.value.empty()) {
      EXPECT_TRUE(r.error) << c.file;
      std::string line = c.file.substr(0, c.file.find('\n'));
      if (line.size() > 7) {
        EXPECT_EQ(r.error.text().find(line), std::string::npos);
      }
    } else {
      ASSERT_FALSE(r.error) << c.file;
      EXPECT_EQ(r.value, c.value);
    }
  }
}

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
  auto round = ParseBasicAuthorization("Basic " + Base64Encode(std::string("a\0b:c\xff", 6)));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->user, std::string("a\0b", 3));
  EXPECT_EQ(round->password, "c\xff");
}

}  // namespace
}  // namespace gateway
