#pragma once
// A request sent by another user of the machine: curl run under
// `setpriv --reuid 65534` (tests run as root), without any proxy.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace tavrin::testing {

inline constexpr int kOtherUid = 65534;

// The status code curl saw for a POST of `body` to `url` as uid 65534,
// "000" when no answer came (curl's own form); its stderr after a space.
inline std::string post_as_other_user(const std::string& url, const std::string& body) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/setpriv",
            "--reuid",
            std::to_string(kOtherUid),
            "--regid",
            std::to_string(kOtherUid),
            "--clear-groups",
            "/usr/bin/curl",
            "-sS",
            "--noproxy",
            "*",
            "--max-time",
            "20",
            "-o",
            "/dev/null",
            "-w",
            "%{http_code}",
            "-H",
            "Content-Type: application/json",
            "-H",
            "Authorization: Bearer made-up",
            "--data-binary",
            body,
            url};
  auto ran = base::run(o, base::Context::background(), 1u << 16);
  if (!ran) return "spawn failed: " + ran.error().message();
  return ran->out + " " + ran->err;
}

// The status code and body curl got for a POST as uid 65534 ("000" and
// curl's error when no answer came).
struct OtherUserReply {
  std::string code, body;
};
inline OtherUserReply post_reply_as_other_user(const std::string& url, const std::string& body) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(kOtherUid), "--regid",
            std::to_string(kOtherUid), "--clear-groups", "/usr/bin/curl", "-sS", "--noproxy", "*",
            "--max-time", "20", "-w", "\n%{http_code}", "--data-binary", body, url};
  auto ran = base::run(o, base::Context::background(), 1u << 16);
  if (!ran) return {"spawn failed", ran.error().message()};
  const auto nl = ran->out.rfind('\n');
  if (nl == std::string::npos) return {ran->out, ran->err};
  return {ran->out.substr(nl + 1), ran->out.substr(0, nl) + ran->err};
}

}  // namespace tavrin::testing
