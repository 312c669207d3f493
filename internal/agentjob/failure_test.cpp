// Failure capture, redaction and classification.

#include "internal/agentjob/failure.h"

#include <gtest/gtest.h>

namespace tavrin::agentjob {
namespace {

namespace pc = platformclient;

TEST(FailureCapture, KeepsWarningsAndErrorsAsRedactedEvents) {
  auto collector = std::make_shared<DiagnosticCollector>();
  auto inner = std::make_shared<base::CaptureHandler>(base::Level::kInfo);
  base::Logger log(std::make_shared<FailureCaptureHandler>(inner, collector));
  base::Logger scoped = log.with({{"component", "install"}, {"scriptId", "s1"}});

  scoped.info("not captured");
  scoped.warn("step failed", {{"error", base::Error("boom")}, {"attempt", 2}, {"methodId", "m"}});
  log.error(std::string(600, 'x'));
  auto events = collector->snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, "WARN");
  EXPECT_EQ(events[0].component, "install");
  EXPECT_EQ(events[0].message, "step failed");
  EXPECT_EQ(events[0].detail, "scriptId=s1 error=boom methodId=m");
  EXPECT_FALSE(events[0].time.empty());
  EXPECT_EQ(events[1].level, "ERROR");
  EXPECT_EQ(events[1].message, std::string(512, 'x') + "...");
  EXPECT_EQ(events[1].detail, "");
  EXPECT_EQ(inner->records().size(), 3u);  // every record passes on unchanged

  for (int i = 0; i < 70; ++i) log.warn("w" + std::to_string(i));
  events = collector->snapshot();
  ASSERT_EQ(events.size(), kMaxDiagnosticEvents);
  EXPECT_EQ(events.front().message, "w6");
  EXPECT_EQ(events.back().message, "w69");
}

TEST(FailureCapture, Redaction) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"trimmed", "  plain  ", 100, "plain"},
      {"url credentials", "fetch https://user:pass@example.com/x failed", 100,
       "fetch https://***@example.com/x failed"},
      {"scheme kept as written", "WSS://a@h and http://b:@h2", 100,
       "WSS://***@h and http://***@h2"},
      {"no user info", "see https://example.com/a@b", 100, "see https://example.com/a@b"},
      {"token anywhere", "url?token=abc", 100, "[redacted]"},
      {"bearer", "Authorization: Bearer x", 100, "[redacted]"},
      {"credential key", R"({"credential":"x"})", 100, "[redacted]"},
      {"cut by characters", "ééééé", 3, "ééé..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactDiagnostic(c.in, c.limit), c.want);
  }
}

TEST(FailureCapture, Classification) {
  struct Case {
    const char* name;
    std::string error;
    std::string event_detail;
    std::string klass, stage;
  };
  const Case cases[] = {
      {"none", "", "", "", ""},
      {"disk", "Insufficient disk space", "", "disk_space", "preflight"},
      {"npm and relay: rows in order", "npm error while relay closed", "",
       "tunnel_connection_failed", "install_proxy"},
      {"npm", "npm ERR! code 1", "", "npm_install_failed", "package_install"},
      {"from an event", "step failed", "error=node archive missing", "node_download_failed",
       "node_setup"},
      {"verification", "executable not found", "", "verification_failed", "verification"},
      {"session", "session_inactive", "", "authorization_failed", "install_session"},
      {"other", "something else", "", "runner_error", "installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pc::DiagnosticEvent> events;
    if (!c.event_detail.empty()) events.push_back({"", "WARN", "", "m", c.event_detail});
    auto [klass, stage] = classifyInstallFailure(base::Error(c.error), events);
    EXPECT_EQ(klass, c.klass);
    EXPECT_EQ(stage, c.stage);
  }
}

}  // namespace
}  // namespace tavrin::agentjob
