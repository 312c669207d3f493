/*
 * Runs a table of Host header values through is_loopback_host_header and compares each answer with
 * the expected one, without starting a server.
 */
#include "internal/apiproxy/server.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::apiproxy {
namespace {

// The Host header forms the router serves, and the near misses it refuses.
TEST(LoopbackHostHeader, Forms) {
  struct Case {
    const char* name;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", "localhost", true},
      {"localhost in capitals with a port", "LOCALHOST:60011", true},
      {"any 127/8 address", "127.5.6.7", true},
      {"IPv4 with a port", "127.0.0.1:80", true},
      {"bracketed IPv6", "[::1]", true},
      {"bracketed IPv6 with a port", "[::1]:60011", true},
      {"IPv6 written out", "[0:0:0:0:0:0:0:1]:1", true},
      {"five-digit port", "127.0.0.1:65535", true},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]", false},
      {"bracketed IPv4", "[127.0.0.1]", false},
      {"bracketed localhost", "[localhost]", false},
      {"IPv6 without brackets", "::1", false},
      {"unclosed bracket", "[::1", false},
      {"text after the bracket", "[::1]x", false},
      {"empty port", "127.0.0.1:", false},
      {"six-digit port", "127.0.0.1:123456", false},
      {"port with a letter", "localhost:8o", false},
      {"second colon", "localhost:1:2", false},
      {"a name", "evil.example", false},
      {"loopback as a label", "127.0.0.1.evil.example", false},
      {"localhost with a final dot", "localhost.", false},
      {"empty", "", false},
      {"NUL inside the host", std::string("127.0.0.1\0.evil", 15), false},
  };
  for (const auto& c : cases) {
    // Puts the case's name in a failure message; EXPECT_EQ does not stop the loop, so later cases
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_loopback_host_header(c.host), c.ok);
  }
}

}  // namespace
}  // namespace tavrin::apiproxy
