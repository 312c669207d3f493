/*
 * Runs a single table of host texts through the four loopback rules, so that a change to the
 * shared parser shows its effect on each rule at once.
 */
#include "internal/base/netaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::base {
namespace {

// One row per host text, one column per rule: where the columns differ is
// what each rule is for.
TEST(Loopback, FourRulesSideBySide) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that the rows with an embedded NUL keep their
    // full length.
    std::string host;
    // The rows fill these four flags by position; swapping two of them would still compile and
    // test the wrong rule.
    bool ip;         // is_loopback_ip
    bool host_rule;  // is_loopback_host
    bool exact;      // is_localhost_or_loopback_ip
    bool unmapped;   // is_loopback_host_unmapped
  };
  const Case cases[] = {
      {"localhost", "localhost", false, true, true, true},
      {"localhost in capitals", "LOCALHOST", false, true, false, true},
      {"localhost mixed case", "LocalHost", false, true, false, true},
      {"localhost with a final dot", "localhost.", false, false, false, false},
      {"IPv4 loopback", "127.0.0.1", true, true, true, true},
      {"any 127/8 address", "127.255.255.254", true, true, true, true},
      {"IPv6 loopback", "::1", true, true, true, true},
      {"IPv6 loopback written out", "0:0:0:0:0:0:0:1", true, true, true, true},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", true, true, true, false},
      {"IPv4-mapped loopback in hex", "::FFFF:7F00:1", true, true, true, false},
      {"IPv4-mapped other address", "::ffff:10.0.0.1", false, false, false, false},
      {"IPv4-compatible form", "::127.0.0.1", false, false, false, false},
      {"private IPv4", "10.0.0.1", false, false, false, false},
      {"next to 127/8", "128.0.0.1", false, false, false, false},
      {"unspecified", "0.0.0.0", false, false, false, false},
      {"IPv6 unspecified", "::", false, false, false, false},
      {"link-local IPv6", "fe80::1", false, false, false, false},
      {"short IPv4 form", "127.1", false, false, false, false},
      {"leading zero", "127.0.0.01", false, false, false, false},
      {"decimal number", "2130706433", false, false, false, false},
      {"brackets", "[::1]", false, false, false, false},
      {"zone", "::1%lo", false, false, false, false},
      {"space before", " 127.0.0.1", false, false, false, false},
      {"a name", "example.com", false, false, false, false},
      {"empty", "", false, false, false, false},
      {"NUL after an address", std::string("127.0.0.1\0.example.com", 23), false, false, false,
       false},
      {"NUL after localhost", std::string("localhost\0x", 11), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the other rules and the later rows still run after a mismatch.
    EXPECT_EQ(is_loopback_ip(c.host), c.ip);
    EXPECT_EQ(is_loopback_host(c.host), c.host_rule);
    EXPECT_EQ(is_localhost_or_loopback_ip(c.host), c.exact);
    EXPECT_EQ(is_loopback_host_unmapped(c.host), c.unmapped);
  }
}

}  // namespace
}  // namespace tavrin::base
