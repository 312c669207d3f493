/*
 * Checks the edge policy functions by exact text: what an accepted input becomes, or which message
 * refuses it. Single addresses and networks go through tables that share one runner, while lists,
 * whole policies, membership questions and random picks have tests of their own. Because messages
 * are compared too, a case also pins down which rule caught the input, and in places which rule
 * runs first.
 */
#include "internal/installedge/policy.h"

#include <set>

#include <gtest/gtest.h>

namespace tavrin::installedge {
namespace {

struct Case {
  const char* name;
  const char* in;
  const char* want;  // canonical text, or the error message
  // Needed beside `want`, which holds text for both outcomes and so cannot tell an accepted input
  // from a refused one.
  bool ok;
};

void run_cases(const std::vector<Case>& cases, base::Result<std::string> (*fn)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fn(c.in);
    // A wrong outcome leaves run_cases at once: the rest of that table is skipped, but the calling
    // test goes on with its next statement.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(Address, Cases) {
  // Only the leftmost of two equally long zero runs is shortened: 2600:0:0:1:0:0:1:1 becomes
  // 2600::1:0:0:1:1. A lone zero group stays written out.
  run_cases(
      {
          {"blanks trimmed", " 203.0.0.9 ", "203.0.0.9", true},
          {"test-net-3", "203.0.113.9", kNotPublicAddress, false},
          {"port", "8.8.8.8:53", kNotAnAddress, false},
          {"host name", "example.com", kNotAnAddress, false},
          {"zone", "fe80::1%en0", kNotAnAddress, false},
          {"brackets", "[2001:4860::1]", kNotAnAddress, false},
          {"leading zero", "08.8.8.8", kNotAnAddress, false},
          {"mapped", "::ffff:8.8.8.8", "8.8.8.8", true},
          {"mapped private", "::ffff:10.0.0.1", kNotPublicAddress, false},
          {"rfc 5952", "2001:4860:4860:0:0:0:0:8888", "2001:4860:4860::8888", true},
          {"rfc 5952 leftmost run", "2600:0:0:1:0:0:1:1", "2600::1:0:0:1:1", true},
          {"rfc 5952 upper case", "2600:ABCD::1", "2600:abcd::1", true},
          {"single zero group kept", "2600:1:0:1:1:1:1:1", "2600:1:0:1:1:1:1:1", true},
          {"unspecified", "0.0.0.0", kNotPublicAddress, false},
          {"unspecified v6", "::", kNotPublicAddress, false},
          {"broadcast", "255.255.255.255", kNotPublicAddress, false},
          {"loopback", "127.1.2.3", kNotPublicAddress, false},
          {"loopback v6", "::1", kNotPublicAddress, false},
          {"multicast", "239.1.1.1", kNotPublicAddress, false},
          {"link local", "169.254.1.1", kNotPublicAddress, false},
          {"private 172", "172.31.255.255", kNotPublicAddress, false},
          {"172.32 is public", "172.32.0.1", "172.32.0.1", true},
          {"ula", "fd00::1", kNotPublicAddress, false},
          {"cgnat", "100.64.0.1", kNotPublicAddress, false},
          {"benchmarking", "198.19.0.1", kNotPublicAddress, false},
          {"class e", "250.0.0.1", kNotPublicAddress, false},
          {"documentation v6", "2001:db8::1", kNotPublicAddress, false},
          {"teredo", "2001:0:1::1", kNotPublicAddress, false},
          {"6to4", "2002::1", kNotPublicAddress, false},
          {"nat64", "64:ff9b::808:808", kNotPublicAddress, false},
          {"public v6", "2606:4700::1111", "2606:4700::1111", true},
      },
      Address);
}

TEST(Prefix, Cases) {
  run_cases(
      {
          {"masked", "8.8.8.8/24", "8.8.8.0/24", true},
          {"mapped", "::ffff:8.8.8.0/120", kNotANetwork, false},
          {"overlaps cgnat", "100.0.0.0/8", kNetworkNotPublic, false},
          {"everything", "0.0.0.0/0", kNotPublicAddress, false},
          {"no length", "8.8.8.8", kNotANetwork, false},
          {"length too long", "8.8.8.8/33", kNotANetwork, false},
          {"leading zero length", "8.8.8.0/024", kNotANetwork, false},
          {"v6", "2606:4700::/32", "2606:4700::/32", true},
          {"v6 covering ula", "f000::/4", kNetworkNotPublic, false},
          {"private address", "10.1.0.0/16", kNotPublicAddress, false},
          {"host route", " 8.8.8.8/32 ", "8.8.8.8/32", true},
      },
      Prefix);
  run_cases({{"network", "8.8.8.1/24", "8.8.8.0/24", true},
             {"address", "8.8.8.1", "8.8.8.1", true},
             {"bad network", "8.8.8.1/x", kNotANetwork, false}},
            Source);
}

TEST(Addresses, DropsDuplicatesAfterCanonicalisation) {
  auto got = Addresses({"8.8.8.8", " 8.8.8.8", "::ffff:8.8.8.8"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"8.8.8.8"});
  EXPECT_EQ(Addresses({"1.1.1.1", "10.0.0.1"}).error().message(), kNotPublicAddress);
}

TEST(Normalize, LimitsOrderAndFailures) {
  Policy big;
  // 4000 addresses and 97 exclusions make 4097, one over the limit. No entry here would parse, so
  // getting the limit's message shows that counting comes before parsing.
  big.addresses.assign(4000, "not even an address");
  big.excluded.assign(97, "x");
  EXPECT_EQ(Normalize(big).error().message(), "入口配置最多 4096 条");

  Policy bad_exclusion{{"8.8.8.8"}, {}, {"10.0.0.0/8"}};
  EXPECT_EQ(Normalize(bad_exclusion).error().message(), kNotPublicAddress);

  // addresses are examined before prefixes
  Policy both_bad{{"host"}, {"10.0.0.0/8"}, {}};
  EXPECT_EQ(Normalize(both_bad).error().message(), kNotAnAddress);

  Policy p{{"1.1.1.1", "1.1.1.1"}, {"8.8.8.9/24", "8.8.8.0/24"}, {"9.9.9.9", "9.9.9.0/24"}};
  auto got = Normalize(p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Policy{{"1.1.1.1"}, {"8.8.8.0/24"}, {"9.9.9.9", "9.9.9.0/24"}}));
}

TEST(Policy, ExcludesAndAllows) {
  Policy p{{"8.8.8.8", "1.1.1.1"}, {"9.9.0.0/16"}, {"8.8.8.0/24", "9.9.9.9"}};
  EXPECT_TRUE(p.Excludes("8.8.8.8"));
  EXPECT_FALSE(p.Allows("8.8.8.8"));
  EXPECT_TRUE(p.Allows("1.1.1.1"));
  EXPECT_TRUE(p.Allows("9.9.1.1"));
  EXPECT_FALSE(p.Allows("9.9.9.9"));
  EXPECT_FALSE(p.Allows("9.10.0.1"));
  EXPECT_TRUE(p.Excludes("no address"));
  EXPECT_TRUE(p.Excludes(" 9.9.9.9"));  // not trimmed: no address, so excluded
  EXPECT_FALSE(p.Allows(""));
  // An empty policy neither allows nor excludes an address, so Allows is not simply the opposite
  // of Excludes.
  EXPECT_FALSE(Policy{}.Allows("1.1.1.1"));
  EXPECT_FALSE(Policy{}.Excludes("1.1.1.1"));
}

TEST(Sample, StaysInsideTheNetwork) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto got = Sample("8.8.8.0/24");
    // A pick may be refused as not public even in this network; such a draw is skipped, but no
    // other error is accepted.
    if (!got) {
      EXPECT_EQ(got.error().message(), kNotPublicAddress);
      continue;
    }
    EXPECT_TRUE(got->starts_with("8.8.8.")) << *got;
    seen.insert(*got);
  }
  // With 64 draws from 256 addresses, more than eight different results show that the picks vary.
  EXPECT_GT(seen.size(), 8u);
  // A full-length prefix holds one address, so the random pick has a certain answer.
  EXPECT_EQ(*Sample("8.8.8.8/32"), "8.8.8.8");
  EXPECT_EQ(*Sample("2606:4700::1/128"), "2606:4700::1");
  auto v6 = Sample("2606:4700::/96");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->starts_with("2606:4700:")) << *v6;
  EXPECT_FALSE(Sample("bogus"));
}

}  // namespace
}  // namespace tavrin::installedge
