/*
 * Builds the content security policy and checks built-in command names against the allowed list,
 * both purely from the constants in app_config.h.
 */
#include "desktop/desktop_shell/app_config.h"

#include <algorithm>

namespace tavrin::desktop_shell {

std::string content_security_policy() {
  const std::string dev(kDevServerUrl);
  const std::string loopback_any_port = "http://127.0.0.1:*";
  std::string csp;
  // The separator goes before each directive but the first, giving "default-src 'self'; base-uri
  // 'self'" with none at the end.
  auto add = [&](std::string_view directive, const std::string& sources) {
    if (!csp.empty()) csp += "; ";
    csp += directive;
    csp += ' ';
    csp += sources;
  };
  add("default-src", "'self'");
  add("base-uri", "'self'");
  add("object-src", "'none'");
  add("script-src", "'self' 'unsafe-inline' " + dev);
  add("style-src", "'self' 'unsafe-inline' " + dev + " " + std::string(kWebFontStyleHost));
  add("img-src", "'self' data: blob: https: " + dev);
  add("font-src", "'self' data: " + std::string(kWebFontFileHost));
  add("frame-src", "'self' https: " + loopback_any_port);
  add("child-src", "'self' https: " + loopback_any_port);
  add("worker-src", "'self' https: " + loopback_any_port);
  add("connect-src", "'self' https: " + loopback_any_port + " " + std::string(kDevServerWebSocket));
  return csp;
}

bool is_allowed_builtin_command(std::string_view name) {
  // The comparison is exact and case-sensitive: "center" is allowed, "Center" and an empty name
  // are refused.
  return std::ranges::find(kAllowedBuiltinCommands, name) != kAllowedBuiltinCommands.end();
}

}  // namespace tavrin::desktop_shell
