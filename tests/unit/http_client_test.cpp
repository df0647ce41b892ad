#include "agent/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace agent {
namespace {

TEST(ValidateUrl, Table) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://collector.example.com/sr/agent/v1/add", true},
      {"http://127.0.0.1:8080/sr/agent/v1/add", true},
      {"https://[::1]:8443/sr/agent/v1/add", true},
      {"https://h%C3%A9st/sr/agent/v1/add", true},
      // No host: left for the client to refuse.
      {"https:///sr/agent/v1/add", true},
      {"https://bad%20host/sr/agent/v1/add", false},
      {"https://a%2Fb/sr/agent/v1/add", false},
      {"https://h:-5/sr/agent/v1/add", false},
      {"https://h:99999999/sr/agent/v1/add", false},
      {"http://::1/sr/agent/v1/add", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    common::Error e = ValidateUrl(c.url);
    EXPECT_EQ(e.ok(), c.ok) << e.text();
  }
}

// libcurl reads "http:///localhost:1/x" as the host "localhost"; the client must not send it
// anywhere.
TEST(HttpClient, RefusesUrlWithoutHost) {
  HttpClient client(std::chrono::seconds(2));
  for (std::string url : {"http:///localhost:1/sr/agent/v1/add", "http://:1/sr/agent/v1/add",
                          "https://user:secret@/x"}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    HttpResult r = client.Do(req);
    EXPECT_EQ(r.response.status, 0);
    EXPECT_NE(r.error.text().find("no host"), std::string::npos) << r.error.text();
    EXPECT_EQ(r.error.text().find("secret"), std::string::npos) << r.error.text();
  }
}

}  // namespace
}  // namespace agent
