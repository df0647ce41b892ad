#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/store_url.h"

namespace {

TEST(UrlWithoutCredentials, RemovesOnlyTheUserPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:9090/api/v1/write", "http://127.0.0.1:9090/api/v1/write"},
      {"https://user:secret@store.example/api/v1/write", "https://store.example/api/v1/write"},
      {"http://user@host:1/x", "http://host:1/x"},
      {"http://u:p@ss@host/x?y=a@b", "http://host/x?y=a@b"},
      {"http://host/path@not-user", "http://host/path@not-user"},
      {"http://u:p@[::1]:9/w", "http://[::1]:9/w"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gateway::UrlWithoutCredentials(in), want) << in;
}

TEST(QueueDirName, TellsTheStoreAndNeverJoinsTwo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8428/api/v1/write", "127.0.0.1_8428_api_v1_write-"},
      {"https://user:secret@store.example/api/v1/write?x=1", "store.example_api_v1_write_x_1-"},
      {"http://[::1]:9090/api/v1/write", "1_9090_api_v1_write-"},
      {"http://../../etc", "store.._.._etc-"},
  };
  std::set<std::string> names;
  for (const auto& [url, prefix] : cases) {
    const std::string name = gateway::QueueDirName(url);
    EXPECT_TRUE(name.starts_with(prefix)) << url << " -> " << name;
    EXPECT_EQ(name.size(), prefix.size() + 8) << name;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find("secret"), std::string::npos);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), cases.size());
  // Credentials do not change it; a different path does.
  EXPECT_EQ(gateway::QueueDirName("http://a:b@h:1/w"), gateway::QueueDirName("http://h:1/w"));
  EXPECT_NE(gateway::QueueDirName("http://h:1/w_x"), gateway::QueueDirName("http://h:1/w/x"));
}

}  // namespace
