/*
 * Runs ParseConfig and SecretsFromEnvironment on JSON documents put together in place. Two
 * builders supply a valid document with one part open to change, so a failure case can break a
 * single rule and the exact message shows which check answered. The remaining tests cover
 * defaults, canonical edge lists, loopback addresses and the minimum lengths of the credentials.
 */
#include "internal/installproxy/config.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace tavrin::installproxy {
namespace {

// The label a to r has exactly 18 characters, the one length the host check accepts.
constexpr const char* kUrl = "wss://abcdefghijklmnopqr.maldrix.com/v1/tunnel";

// A valid document with `extra` members spliced into its top level and
// `worker` members into its worker object.
std::string doc(const std::string& extra = "", const std::string& worker = "") {
  // Both arguments are bare members without braces or a leading comma; the comma is added only
  // when there is something to splice. An `extra` with localAuth repeats a key already in the
  // document, and the username case relies on the repeated object being read.
  return std::string(R"({"worker":{"webSocketUrl":")") + kUrl + R"(","tokenEnv":"TOK")" +
         (worker.empty() ? "" : "," + worker) + R"(},"localAuth":{"secretEnv":"SEC"})" +
         (extra.empty() ? "" : "," + extra) + "}";
}

std::string url_doc(const std::string& url) {
  return R"({"worker":{"webSocketUrl":")" + url +
         R"(","tokenEnv":"T"},"localAuth":{"secretEnv":"S"}})";
}

TEST(ParseConfig, DefaultsAndNormalisation) {
  auto c = ParseConfig(doc(
      R"("workspace":{"any":[1,2]})",
      R"("edgeAddresses":[" 8.8.8.8","::ffff:8.8.8.8"],"edgePolicy":{"prefixes":["1.1.1.9/24"]})"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->listenAddress, "127.0.0.1:17890");
  EXPECT_EQ(c->localAuth.username, "job");
  EXPECT_EQ(c->timeouts.heartbeat, "10s");
  EXPECT_EQ(c->heartbeat_interval, std::chrono::seconds(10));
  EXPECT_EQ(c->dial_timeout, std::chrono::seconds(20));
  EXPECT_EQ(c->shutdown_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->worker.edgeAddresses, std::vector<std::string>{"8.8.8.8"});
  ASSERT_TRUE(c->worker.edgePolicy);
  EXPECT_EQ(c->worker.edgePolicy->prefixes, std::vector<std::string>{"1.1.1.0/24"});

  // Covers key matching without regard to case at two levels, the second URL path, and port 0,
  // which is a valid listen port.
  auto keys_any_case = ParseConfig(
      R"({"WORKER":{"websocketurl":"wss://abcdefghijklmnopqr.maldrix.com/v1/temp_tunnel","TokenEnv":"T"},"localauth":{"SecretEnv":"S"},"listenAddress":"[::1]:0"})");
  ASSERT_TRUE(keys_any_case) << keys_any_case.error().message();
  // A policy that was not in the document must stay absent rather than turn into an empty one.
  EXPECT_FALSE(keys_any_case->worker.edgePolicy);
}

TEST(ParseConfig, Failures) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The message of the strict host stage, reached only by names that are right apart from a port
  // or a trailing dot. The next constant belongs to the stage before it, for a wrong length or
  // domain.
  const std::string letters =
      "worker.webSocketUrl host must be <18 lowercase letters or digits>.maldrix.com";
  const std::string alnum =
      "worker.webSocketUrl host must be <18 lowercase alphanumeric characters>.maldrix.com";
  // The order of checks shows in the expected texts. `{}` gets as far as the URL, because the
  // listen address has a default by then and the URL has none.
  const Case cases[] = {
      {"empty object", "{}", kBadWorkerUrl},
      {"no json", "nope", "decode JSON: invalid character 'o' in literal null (expecting 'u')"},
      {"extra key", doc(R"("proxyPort":1)"), "decode JSON: json: unknown field \"proxyPort\""},
      {"extra worker key", doc("", R"("port":1)"), "decode JSON: json: unknown field \"port\""},
      {"extra policy key", doc("", R"("edgePolicy":{"other":[]})"),
       "decode JSON: json: unknown field \"other\""},
      {"wrong type", doc(R"("listenAddress":5)"),
       "decode JSON: json: cannot unmarshal number into Go struct field Config.listenAddress of "
       "type string"},
      {"localhost", doc(R"("listenAddress":"localhost:8080")"), kListenNotLoopback},
      {"not loopback", doc(R"("listenAddress":"10.0.0.1:80")"), kListenNotLoopback},
      {"no port", doc(R"("listenAddress":"127.0.0.1")"), kListenNoPort},
      {"empty port", doc(R"("listenAddress":"127.0.0.1:")"), kListenNoPort},
      {"trailing slash", url_doc("wss://abcdefghijklmnopqr.maldrix.com/v1/tunnel/"), kBadWorkerUrl},
      {"query", url_doc("wss://abcdefghijklmnopqr.maldrix.com/v1/tunnel?x=1"), kBadWorkerUrl},
      {"fragment", url_doc("wss://abcdefghijklmnopqr.maldrix.com/v1/tunnel#f"), kBadWorkerUrl},
      {"https", url_doc("https://abcdefghijklmnopqr.maldrix.com/v1/tunnel"), kBadWorkerUrl},
      {"credentials", url_doc("wss://u:p@abcdefghijklmnopqr.maldrix.com/v1/tunnel"), kBadWorkerUrl},
      {"17 characters", url_doc("wss://abcdefghijklmnopq.maldrix.com/v1/tunnel"), alnum},
      {"19 characters", url_doc("wss://abcdefghijklmnopqrs.maldrix.com/v1/tunnel"), alnum},
      {"other domain", url_doc("wss://abcdefghijklmnopqr.example.com/v1/tunnel"), alnum},
      {"trailing dot", url_doc("wss://abcdefghijklmnopqr.maldrix.com./v1/tunnel"), letters},
      {"port", url_doc("wss://abcdefghijklmnopqr.maldrix.com:443/v1/tunnel"), letters},
      {"bad edge", doc("", R"("edgeAddresses":["10.0.0.1"])"), installedge::kNotPublicAddress},
      {"bad policy", doc("", R"("edgePolicy":{"excluded":["10.0.0.0/8"]})"),
       installedge::kNotPublicAddress},
      {"no env names",
       std::string(R"({"worker":{"webSocketUrl":")") + kUrl +
           R"("},"localAuth":{"secretEnv":"S"}})",
       kMissingEnvNames},
      {"username colon", doc(R"("localAuth":{"secretEnv":"S","username":"a:b"})"), kBadUsername},
      {"heartbeat 30s", doc(R"("timeouts":{"heartbeat":"30s"})"), kBadHeartbeat},
      {"dial 0s", doc(R"("timeouts":{"dial":"0s"})"), kBadDial},
      {"dial no unit", doc(R"("timeouts":{"dial":"20"})"), kBadDial},
      {"shutdown negative", doc(R"("timeouts":{"shutdown":"-5s"})"), kBadShutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The first document must parse and the second must not: its heartbeat of 1m0s is 60 seconds,
  // over the limit, while its dial time of 2m30s is acceptable. The first lies one nanosecond
  // below 30s.
  for (const char* ok : {R"("timeouts":{"heartbeat":"29.999999999s"})",
                         R"("timeouts":{"heartbeat":"1m0s","dial":"2m30s"})"}) {
    SCOPED_TRACE(ok);
    // The expected outcome is taken from the text itself: success unless it contains 1m0s.
    EXPECT_EQ(ParseConfig(doc(ok)).has_value(), std::string(ok).find("1m0s") == std::string::npos);
  }
  // Scheme and host are compared in lower case, the path exactly as written, so only the first two
  // are in capitals here.
  EXPECT_TRUE(ParseConfig(url_doc("WSS://ABCDEFGHIJKLMNOPQR.MALDRIX.COM/v1/tunnel")));
}

TEST(ParseConfig, ListenAddressIsALoopbackLiteral) {
  struct Case {
    const char* name;
    const char* listen;  // as JSON string text
    bool ok;
  };
  const Case cases[] = {
      {"any 127/8 address", "127.9.9.9:0", true},
      {"IPv6 loopback", "[::1]:0", true},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:0", true},
      {"IPv4-mapped other address", "[::ffff:10.0.0.1]:0", false},
      {"localhost in capitals", "LOCALHOST:0", false},
      {"NUL inside the host", "127.0.0.1\\u0000.example.com:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(doc(std::string(R"("listenAddress":")") + c.listen + "\""));
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      // Each refused address has a port, so the failure must come from the loopback check and not
      // from splitting.
      EXPECT_EQ(got.error().message(), kListenNotLoopback);
    }
  }
}

TEST(SecretsFromEnvironment, LengthsAndOrder) {
  auto c = ParseConfig(doc());
  ASSERT_TRUE(c);
  {
    testing::ScopedEnv env;
    // Both values are too short, the token by a single byte at 31. The error must name TOK, which
    // shows that the token is checked first.
    env.set("TOK", std::string(31, 't')).set("SEC", "short");
    EXPECT_EQ(SecretsFromEnvironment(*c).error().message(),
              "environment variable TOK must contain the install token");
  }
  {
    testing::ScopedEnv env;
    // 32 bytes are just enough for the token, so the check moves on to the secret, one byte short
    // at 15.
    env.set("TOK", std::string(32, 't')).set("SEC", std::string(15, 's'));
    EXPECT_EQ(SecretsFromEnvironment(*c).error().message(),
              "environment variable SEC must contain a local secret of at least 16 characters");
  }
  testing::ScopedEnv env;
  // The leading blank counts towards the 16 bytes and must come back in the result: secrets are
  // not trimmed.
  env.set("TOK", std::string(32, 't')).set("SEC", " " + std::string(15, 's'));
  auto got = SecretsFromEnvironment(*c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, " " + std::string(15, 's'));
}

}  // namespace
}  // namespace tavrin::installproxy
