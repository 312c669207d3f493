#include "desktop/toolkit/bridge_scripts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tavrin::toolkit {
namespace {

// What the JSON library writes for `s` with every non-ASCII character
// escaped and invalid UTF-8 replaced: a JavaScript string literal.
std::string library_literal(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The push script quotes each push exactly as the JSON library would.
TEST(PushScript, QuotesEveryPushAsTheJsonLibraryDoes) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::vector<std::string> cases = {
      "",
      every_ascii,
      R"({"channel":7,"message":{"type":"data","data":"QUJD+/=="}})",
      R"(quote " backslash \ slash / end)",
      "\b\f\n\r\t\x01\x1f\x7f",
      "会话连接已断开",
      "line \u2028 paragraph \u2029 emoji 🙂",
      "ascii then \xc3\xa9",
      "not UTF-8: \xff\xfe, cut short: \xe4\xbc",
      "\xc0\x80 overlong",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(push_script("n0", {text}),
              "window.__tavrinPush(\"n0\", [" + library_literal(text) + "]);")
        << library_literal(text);
  }
  std::string joined;
  for (std::size_t i = 0; i < cases.size(); ++i)
    joined += (i ? "," : "") + library_literal(cases[i]);
  EXPECT_EQ(push_script("a\"b", cases),
            "window.__tavrinPush(" + library_literal("a\"b") + ", [" + joined + "]);");
}

}  // namespace
}  // namespace tavrin::toolkit
