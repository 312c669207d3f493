/*
 * Checks parse_url and resolve_url against tables of inputs and expected results. Each test loops
 * over its table under SCOPED_TRACE, so a failure names the input it belongs to. Successful
 * results are compared by normalised text or by single fields, refusals only by the start of the
 * error message, so the wording of a reason can change without touching these tests.
 */
#include "internal/httpclient/url.h"

#include <gtest/gtest.h>

namespace tavrin::httpclient {
namespace {

TEST(ParseUrl, NormalisesAsTheTransferLibraryDoes) {
  struct Case {
    const char* in;
    const char* text;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"http://Example.COM", "http://Example.COM/", "Example.COM", ""},
      {"HTTP://a.b:80", "http://a.b:80/", "a.b", "80"},
      {"http://a.b:/x", "http://a.b/x", "a.b", ""},
      {"http://h:08/", "http://h:8/", "h", "8"},
      {"http://a/b/../c/./d?x=1#f", "http://a/c/d?x=1#f", "a", ""},
      {"http://h/a/../../b", "http://h/b", "h", ""},
      {"http://h/a/..%2f", "http://h/a/..%2f", "h", ""},
      {"http://u:p@h/x", "http://u:p@h/x", "h", ""},
      {"http://h?x", "http://h/?x", "h", ""},
      {"http://h#x", "http://h/#x", "h", ""},
      {"https://h/?", "https://h/", "h", ""},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", ""},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1", ""},
      {"http://1.2.3/", "http://1.2.0.3/", "1.2.0.3", ""},
      {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255", ""},
      {"http://4294967296/", "http://4294967296/", "4294967296", ""},
      {"http://09.1/", "http://09.1/", "09.1", ""},
      {"http://h%41/", "http://hA/", "hA", ""},
      {"http://[::1]/", "http://[::1]/", "::1", ""},
      {"http://[fe80::1%25eth0]:9/", "http://[fe80::1%25eth0]:9/", "fe80::1", "9"},
      {"foo://h", "foo://h/", "h", ""},
      {"http://h/\xc3\xa4", "http://h/\xc3\xa4", "h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->text, c.text);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

// An empty name before @ still counts as user information, while an @ after the first slash
// belongs to the path.
TEST(ParseUrl, UserInformationIsToldApart) {
  for (auto [text, want] : {std::pair{"https://@h/", true}, std::pair{"https://u@h/", true},
                            std::pair{"https://:p@h/", true}, std::pair{"https://h/a@b", false},
                            std::pair{"https://h/", false}}) {
    SCOPED_TRACE(text);
    auto u = parse_url(text);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->has_user_info, want);
    EXPECT_EQ(u->host, "h");
  }
}

TEST(ParseUrl, RefusesWhatNamesNoHostOrHidesBytes) {
  for (const char* bad :
       {"not a url", "  http://h/", "http://:80/x", "http://a b/", "http://h/a b", "http://h/x?a b",
        "http://h/\r\nX: 1", "http://h:99999/", "http://h:1x/", "http://h:80:80/",
        "http://[1.2.3.4]/", "http://[::1/", "http://h\\x/", "http://%20/", "h:80"}) {
    SCOPED_TRACE(bad);
    auto u = parse_url(bad);
    ASSERT_FALSE(u.has_value()) << u->text;
    EXPECT_TRUE(u.error().message().starts_with("invalid URL: ")) << u.error().message();
  }
}

TEST(ResolveUrl, References) {
  // The base has a port, query and fragment so that the cases show what survives: the port stays
  // for references without a host, the query only for an empty or # reference, and the fragment
  // for none.
  auto base = *parse_url("https://h:8443/a/b/c?q=1#frag");
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"d", "https://h:8443/a/b/d"},
      {"../d?x", "https://h:8443/a/d?x"},
      {"/d", "https://h:8443/d"},
      {"?y=2", "https://h:8443/a/b/c?y=2"},
      {"#top", "https://h:8443/a/b/c?q=1#top"},
      {"", "https://h:8443/a/b/c?q=1"},
      {"//other/x", "https://other/x"},
      {"HTTP://Other:80/", "http://Other:80/"},
      {"../../../../z", "https://h:8443/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto u = resolve_url(base, c.ref);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->text, c.want);
  }
  // A failing absolute reference must carry the redirect prefix in place of parse_url's own.
  auto bad = resolve_url(base, "http://a b/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid redirect URL: "));
}

}  // namespace
}  // namespace tavrin::httpclient
