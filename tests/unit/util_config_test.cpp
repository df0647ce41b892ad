/*
 * Checks how configuration text becomes a map from key to value and how the getters read that map.
 * The line rules sit in one table of whole files, each loaded twice, from disk and straight from
 * memory, and both results must match. A malformed line is dropped without an error, while a file
 * that cannot be read sets one and leaves the map empty. The getter tests skip the disk and parse
 * short texts in memory.
 */
#include "common/util_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "tests/support/test_support.h"

namespace common {
namespace {

using namespace std::string_literals;
using Map = std::map<std::string, std::string>;

// Copies the values into an ordered map, so that comparison with a row's `want` does not depend on
// the container type that Values() returns.
Map AsMap(const Config& c) { return Map(c.Values().begin(), c.Values().end()); }

// Each case is a whole file; the map it loads must be exactly `want`.
TEST(Config, LineForms) {
  // An accepted line is: optional blanks, a key of letters and underscores, at most one colon
  // directly after it, white space, one value without white space, optional blanks. In "node_id :
  // abc123" the colon is not attached to the key, so ":" would be the value and "abc123" a second
  // one, and the line is dropped.
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one row holds a NUL byte, which would end a C
    // string early; that row's `s` suffix keeps the bytes after it.
    std::string file;
    // An empty map means that no line was accepted. A carriage return counts as white space, which
    // is why CRLF ends vanish, but in "node_id n1\rserver_addr a" it falls inside the value and
    // spoils the line.
    Map want;
  } cases[] = {
      {"blank between", "node_id abc123\n", {{"node_id", "abc123"}}},
      {"tab between", "node_id\tabc123\n", {{"node_id", "abc123"}}},
      {"several blanks and tabs", "node_id \t  \tabc123\n", {{"node_id", "abc123"}}},
      {"form feed between", "node_id\fabc123\n", {{"node_id", "abc123"}}},
      {"leading and trailing blanks", "  \t node_id abc123 \t \n", {{"node_id", "abc123"}}},
      {"colon and blank", "node_id: abc123\n", {{"node_id", "abc123"}}},
      {"colon and tab", "node_id:\tabc123\n", {{"node_id", "abc123"}}},
      {"colon without blank", "node_id:abc123\n", {}},
      {"blank before colon", "node_id : abc123\n", {}},
      {"two colons", "node_id:: abc123\n", {}},
      {"equals", "node_id=abc123\n", {}},
      {"equals with blanks", "node_id = abc123\n", {}},
      {"equals then blank", "node_id= abc123\n", {}},
      // The value is one run of non-blank bytes, taken literally, "=" included.
      {"blank then equals", "node_id =abc123\n", {{"node_id", "=abc123"}}},
      {"value with blank inside", "auth_password pass word\n", {}},
      {"value with blank inside after colon", "auth_password: pass word\n", {}},
      {"trailing comment", "node_id abc123 # the host\n", {}},
      {"trailing comment without blank", "node_id abc123#host\n", {{"node_id", "abc123#host"}}},
      {"value keeps quotes, colon, hash and equals",
       "auth_password \"p#:=w'\"\n",
       {{"auth_password", "\"p#:=w'\""}}},
      {"comment", "# node_id abc123\n", {}},
      {"comment after blanks", "   # node_id abc123\n", {}},
      {"comment after tab", "\t#node_id abc123\n", {}},
      {"hash alone", "#\n", {}},
      {"key with digit", "node1 abc\n", {}},
      {"key starting with digit", "1node abc\n", {}},
      {"key with hyphen", "node-id abc\n", {}},
      {"key with dot", "node.id abc\n", {}},
      {"underscores and capitals", "_Mixed_Case_ v\n", {{"_Mixed_Case_", "v"}}},
      {"keys keep their letter case", "Key 1\nkey 2\n", {{"Key", "1"}, {"key", "2"}}},
      {"key without value", "node_id\n", {}},
      {"key and blank without value", "node_id   \n", {}},
      {"key and colon without value", "node_id:\n", {}},
      {"value only", "  abc123\n", {}},
      // A vertical tab is not white space here, so it cannot separate key and value.
      {"vertical tab between", "node_id\vabc123\n", {}},
      {"vertical tab ends value", "node_id abc\v\n", {{"node_id", "abc\v"}}},
      {"same key twice, later wins", "node_id first\nnode_id second\n", {{"node_id", "second"}}},
      {"later malformed line keeps earlier value",
       "node_id first\nnode_id sec ond\n",
       {{"node_id", "first"}}},
      {"bad lines do not stop reading",
       "server_addr a.example\nthis is bad\n= x\nnode_id n1\n",
       {{"server_addr", "a.example"}, {"node_id", "n1"}}},
      {"CRLF line ends",
       "server_addr a.example:8443\r\nnode_id n1\r\n",
       {{"server_addr", "a.example:8443"}, {"node_id", "n1"}}},
      {"CRLF comment", "# c\r\nnode_id n1\r\n", {{"node_id", "n1"}}},
      // Only a line feed ends a line: a lone carriage return leaves one malformed line.
      {"carriage return alone", "node_id n1\rserver_addr a\n", {}},
      {"no line feed at the end", "node_id n1", {{"node_id", "n1"}}},
      {"blank and empty lines", "\n   \n\t\r\nnode_id n1\n\n", {{"node_id", "n1"}}},
      {"byte-order mark skips the first line",
       "\xEF\xBB\xBFserver_addr a\nnode_id n1\n",
       {{"node_id", "n1"}}},
      {"byte-order mark on a later line is not special",
       "node_id n1\n\xEF\xBB\xBFkey v\n",
       {{"node_id", "n1"}}},
      {"empty file", "", {}},
      // Values are bytes, whatever their encoding.
      {"non-ASCII value",
       "auth_password p\xC3\xA4ss\xFF\xFE\n",
       {{"auth_password", "p\xC3\xA4ss\xFF\xFE"}}},
      {"NUL inside value", "auth_password a\0b\n"s, {{"auth_password", "a\0b"s}}},
      {"all keys",
       "server_addr collect.example:443\nnode_id n-1\nauth_username u\nauth_password p\n"
       "apache_location http://127.0.0.1/server-status?auto\n"
       "nginx_location http://127.0.0.1/nginx_status\n"
       "mysql_enabled yes\nmysql_username mu\nmysql_password mp\n"
       "pgsql_enabled true\npgsql_username pu\npgsql_password pp\n",
       {{"server_addr", "collect.example:443"},
        {"node_id", "n-1"},
        {"auth_username", "u"},
        {"auth_password", "p"},
        {"apache_location", "http://127.0.0.1/server-status?auto"},
        {"nginx_location", "http://127.0.0.1/nginx_status"},
        {"mysql_enabled", "yes"},
        {"mysql_username", "mu"},
        {"mysql_password", "mp"},
        {"pgsql_enabled", "true"},
        {"pgsql_username", "pu"},
        {"pgsql_password", "pp"}}},
  };
  testsupport::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.Write("case" + std::to_string(n++) + ".conf", c.file);
    Config cfg = ReadDefaultConfigFile(path);
    // Rows full of malformed lines must pass this too: bad content is not an error.
    EXPECT_FALSE(cfg.GetError()) << c.name << ": " << cfg.GetError().text();
    EXPECT_EQ(AsMap(cfg), c.want) << c.name;

    // Parsing the same bytes directly gives the same map.
    Config direct;
    // readConfigFileImpl takes the file's bytes, not a path, so the disk plays no part here: if
    // just this half passes, the trouble lies in reading the file.
    direct.readConfigFileImpl(c.file);
    EXPECT_EQ(AsMap(direct), c.want) << c.name << " (direct)";
  }
}

TEST(Config, UnreadableFileStoresError) {
  testsupport::TempDir dir;
  // The last path exists but is a directory, so a loader that only tested for existence would not
  // catch it.
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", dir.path() + "/absent.conf"},
      {"missing directory", dir.path() + "/no/such/dir/agent.conf"},
      {"a directory", dir.path()},
  };
  for (const auto& c : cases) {
    Config cfg = ReadDefaultConfigFile(c.path);
    EXPECT_TRUE(cfg.GetError()) << c.name;
    EXPECT_NE(cfg.GetError().text(), "") << c.name;
    EXPECT_TRUE(cfg.Values().empty()) << c.name;
    // The object stays usable after a failed load: Get finds no key and returns an empty string.
    EXPECT_EQ(cfg.Get("node_id"), "") << c.name;
  }
}

// The default stands in for an absent key alone. In each row that has a value, `def` is the
// opposite of `want`, so a lookup that wrongly returned the default would fail.
TEST(Config, GetBoolean) {
  struct Case {
    const char* value;  // nullptr: key absent
    bool def;
    bool want;
  } cases[] = {
      {"yes", false, true},
      {"YES", false, true},
      {"Yes", false, true},
      {"yEs", false, true},
      {"true", false, true},
      {"TRUE", false, true},
      {"True", false, true},
      {"tRuE", false, true},
      // Anything else is false, whatever the default.
      {"1", true, false},
      {"on", true, false},
      {"ON", true, false},
      {"enabled", true, false},
      {"no", true, false},
      {"false", true, false},
      {"y", true, false},
      {"t", true, false},
      {"yess", true, false},
      {"truee", true, false},
      {"\"yes\"", true, false},
      {"yes.", true, false},
      {nullptr, false, false},
      {nullptr, true, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    // A null value leaves the map empty, and must not be appended to a string. The other values go
    // through the parser, so the quotes in "\"yes\"" stay part of the value and it reads as false.
    if (c.value != nullptr) cfg.readConfigFileImpl(std::string("mysql_enabled ") + c.value + "\n");
    EXPECT_EQ(cfg.GetBoolean("mysql_enabled", c.def), c.want)
        << (c.value ? c.value : "(absent)") << " default " << c.def;
  }
}

TEST(Config, GetAndGetOrDefault) {
  Config cfg;
  cfg.readConfigFileImpl("node_id n1\nnginx_location http://127.0.0.1:8080/status\n");
  EXPECT_EQ(cfg.Get("node_id"), "n1");
  EXPECT_EQ(cfg.Get("auth_username"), "");
  // Keys are compared exactly.
  EXPECT_EQ(cfg.Get("Node_id"), "");
  // The argument is not trimmed, so a key with a blank at the end matches nothing.
  EXPECT_EQ(cfg.Get("node_id "), "");
  EXPECT_EQ(cfg.GetOrDefault("nginx_location", "http://127.0.0.1/nginx_status"),
            "http://127.0.0.1:8080/status");
  EXPECT_EQ(cfg.GetOrDefault("apache_location", "http://127.0.0.1/server-status?auto"),
            "http://127.0.0.1/server-status?auto");
  // An absent key with an empty default gives an empty string, while node_id on the next line is
  // set and so ignores its default.
  EXPECT_EQ(cfg.GetOrDefault("server_addr", ""), "");
  EXPECT_EQ(cfg.GetOrDefault("node_id", ""), "n1");
}

}  // namespace
}  // namespace common
