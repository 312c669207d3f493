// The API check's request: decoding with Go's rules and texts, and the HTTP
// request it becomes. Requests that reach a server are proved in
// tests/check_api_test.cpp.

#include "internal/apicheck/api_check.h"

#include <gtest/gtest.h>

namespace tavrin::apicheck {
namespace {

// The texts are compared whole, so a changed word in an error fails here. "empty input" and "cut
// short" form a pair: no value at all gives "EOF", a value that starts and does not finish gives
// "unexpected EOF".
TEST(ApiCheckDecode, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {"plain", R"({"url":"https://a.test","timeoutMs":5})", nullptr},
      {"null is an empty request", "null", nullptr},
      {"first value only", R"({"url":"x"} {"url":)", nullptr},
      {"empty input", "", "EOF"},
      {"cut short", R"({"url":)", "unexpected EOF"},
      {"not an object", "[]",
       "json: cannot unmarshal array into Go value of type main.apiCheckRequest"},
      {"url not text", R"({"url":1})",
       "json: cannot unmarshal number into Go struct field apiCheckRequest.url of type string"},
      {"headers not a map", R"({"headers":[]})",
       "json: cannot unmarshal array into Go struct field apiCheckRequest.headers of type "
       "map[string]string"},
      {"header value not text", R"({"headers":{"a":true}})",
       "json: cannot unmarshal bool into Go struct field apiCheckRequest.headers of type string"},
      {"fractional timeout", R"({"timeoutMs":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field apiCheckRequest.timeoutMs of type "
       "int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_check_request(c.in);
    // An assertion, because the error may be read below only when decoding failed.
    ASSERT_EQ(r.has_value(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // "URL", "Method" and "proxyurl" differ from the declared keys in letter case and still have to
  // land in their members.
  auto r = decode_check_request(R"({"URL":"u","Method":"m","body":"b","proxyurl":"p",)"
                                R"("timeoutMs":7,"headers":{"b":"1","a":null}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->url, "u");
  EXPECT_EQ(r->method, "m");
  EXPECT_EQ(r->body, "b");
  EXPECT_EQ(r->proxyUrl, "p");
  EXPECT_EQ(r->timeoutMs, 7);
  // The order "b", "a" shows that headers keep document order and are not sorted; the null value
  // arrives as an empty string.
  EXPECT_EQ(r->headers, (httpclient::HeaderList{{"b", "1"}, {"a", ""}}));
}

TEST(ApiCheckPrepare, TheHttpRequest) {
  CheckRequest in;
  in.url = "  https://api.test/v1/models  ";
  in.method = " post ";
  // The two spellings of x-api-key share one canonical name, so k2 replaces k1. It stands before
  // Accept in the result because its last occurrence comes before "accept" in this list.
  in.headers = {{"x-api-key", "k1"},
                {"", "dropped"},
                {"host", "evil.test"},
                {"X-API-KEY", "k2"},
                {"accept", "a"}};
  in.proxyUrl = "http://127.0.0.1:3128";
  auto r = prepare_check(in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->url, "https://api.test/v1/models");
  EXPECT_EQ(r->method, "post");
  EXPECT_EQ(r->headers, (httpclient::HeaderList{{"X-Api-Key", "k2"}, {"Accept", "a"}}));
  EXPECT_EQ(r->proxy, httpclient::ProxyMode::kExplicit);
  // The slash at the end is added by URL parsing: the request takes the parsed text, not the input
  // string.
  EXPECT_EQ(r->proxy_url, "http://127.0.0.1:3128/");
  // timeoutMs was left at 0, which selects the default.
  EXPECT_EQ(r->timeout.count(), 8000);
  EXPECT_EQ(r->max_redirects, 10);
  EXPECT_EQ(r->max_body, 4096u);
  EXPECT_TRUE(r->truncate_body);

  CheckRequest plain;
  plain.url = "http://h";
  plain.timeoutMs = 250;
  auto p = prepare_check(plain);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->method, "GET");
  // With no proxy named, prepare_check does not touch the mode, so this is the value a new Request
  // starts with.
  EXPECT_EQ(p->proxy, httpclient::ProxyMode::kEnvironment);
  EXPECT_EQ(p->timeout.count(), 250);
}

// Each row breaks one rule and is otherwise usable up to that point, so the expected text
// identifies the check that stopped it.
TEST(ApiCheckPrepare, UnusableRequests) {
  struct Case {
    const char* name;
    const char* url;
    const char* method;
    const char* proxy;
    const char* error;
  };
  const Case cases[] = {
      {"no url", "", "", "", "invalid API check URL"},
      {"other scheme", "ftp://h/x", "", "", "invalid API check URL"},
      {"no host", "https:///x", "", "", "invalid API check URL"},
      {"bad method", "https://h", "GE T", "",
       "create API check request: net/http: invalid method \"GE T\""},
      {"https proxy", "https://h", "", "https://p:1", "invalid API check proxy"},
      {"proxy without host", "https://h", "", "http://", "invalid API check proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRequest in;
    in.url = c.url;
    in.method = c.method;
    in.proxyUrl = c.proxy;
    auto r = prepare_check(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // run_check prepares the request before it loads the HTTP module or performs anything, so
    // these rows need no network and must give the same text.
    auto run = run_check(in);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::apicheck
