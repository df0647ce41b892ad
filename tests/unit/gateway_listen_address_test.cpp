/*
 * Runs ParseListen over a table of addresses and checks that it splits host from port, dropping
 * IPv6 brackets, or sets an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/listen_address.h"

namespace gateway {
namespace {

TEST(ListenAddress, ParsesHostAndPort) {
  struct Case {
    std::string text;
    std::string host;
    // Refusal needs a negative mark because 0 is a port that must parse.
    int port;  // -1: refused
  } cases[] = {{"127.0.0.1:8480", "127.0.0.1", 8480},
               {"[::1]:0", "::1", 0},
               {":9000", "", 9000},
               {"0.0.0.0:1", "0.0.0.0", 1},
               {"[::]:80", "::", 80},
               {"[::1]", "", -1},
               {"host:80", "", -1},
               {"1.2.3.4:", "", -1},
               {"[zz]:80", "", -1}};
  for (const Case& c : cases) {
    auto r = ParseListen(c.text);
    if (c.port < 0) {
      EXPECT_TRUE(r.error) << c.text;
    } else {
      // Ends the test here on an error, before value is read.
      ASSERT_FALSE(r.error) << c.text;
      EXPECT_EQ(r.value.host, c.host) << c.text;
      EXPECT_EQ(r.value.port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace gateway
