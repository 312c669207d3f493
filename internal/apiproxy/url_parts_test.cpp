/*
 * Runs parse_url_parts over two tables, one of inputs it must split and one of inputs it must
 * refuse with an exact message. Each row runs under a SCOPED_TRACE of its name, so a failure says
 * which input broke.
 */
#include "internal/apiproxy/url_parts.h"

#include <gtest/gtest.h>

namespace tavrin::apiproxy {
namespace {

// Where the scheme ends and what is left for the host and path, as Go's
// net/url reads them.
TEST(UrlParts, SchemeHostAndPath) {
  struct Case {
    const char* name;
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* hostname;
  };
  const Case cases[] = {
      {"http", "http://127.0.0.1:8080/v1", "http", "127.0.0.1:8080", "/v1", "127.0.0.1"},
      {"scheme in capitals", "HTTPS://Api.Example.com", "https", "Api.Example.com", "",
       "Api.Example.com"},
      {"scheme signs", "a+b-c.d://h/p", "a+b-c.d", "h", "/p", "h"},
      {"digit first is no scheme", "1http://h/p", "", "", "1http://h/p", ""},
      {"no colon is no scheme", "example.com/v1", "", "", "example.com/v1", ""},
      {"other sign is no scheme", "a_b://h", "", "", "a_b://h", ""},
      {"bracketed IPv6 with port", "http://[::1]:9/x", "http", "[::1]:9", "/x", "::1"},
      {"port split at the last colon", "http://a:b:c/", "http", "a:b:c", "/", "a:b"},
      {"user information", "https://u:p@h/", "https", "h", "/", "h"},
      {"without an authority", "mailto:a@b", "mailto", "", "a@b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = parse_url_parts(c.in);
    // ASSERT, not EXPECT, because the checks below dereference u.
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->hostname(), c.hostname);
  }
}

TEST(UrlParts, Refusals) {
  struct Case {
    const char* name;
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"colon first", "://h", "invalid URL: missing protocol scheme"},
      {"control character", "http://h/\n",
       "invalid URL: net/url: invalid control character in URL"},
      {"bad escape in the host", "http://h%zz/", "invalid URL: invalid URL escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = parse_url_parts(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::apiproxy
