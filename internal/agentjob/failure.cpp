#include "internal/agentjob/failure.h"

#include <array>
#include <variant>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::agentjob {

namespace pc = platformclient;

namespace {

std::string attr_text(const base::Attr::Value& v) {
  struct Visit {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return base::json::format_float(d); }
  };
  return std::visit(Visit{}, v);
}

bool is_detail_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"error",      "host",     "targetHost",
                                               "workerHost", "status",   "package",
                                               "action",     "methodId", "scriptId"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Masks user information in http, https, ws and wss addresses: each
// "<scheme>://<userinfo>@" where userinfo holds no white space, "/" or "@".
std::string mask_url_credentials(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t k = s.find("://"); k != std::string_view::npos; k = s.find("://", k + 1)) {
    std::size_t scheme_len = 0;
    for (std::string_view scheme : {"https", "http", "wss", "ws"}) {
      if (k >= copied + scheme.size() &&
          ascii_iequal(s.substr(k - scheme.size(), scheme.size()), scheme)) {
        scheme_len = scheme.size();
        break;
      }
    }
    if (scheme_len == 0) continue;
    std::size_t j = k + 3, e = j;
    while (e < s.size() && !ascii_space(s[e]) && s[e] != '/' && s[e] != '@') ++e;
    if (e == j || e >= s.size() || s[e] != '@') continue;
    const std::size_t begin = k - scheme_len;
    out.append(s.substr(copied, begin - copied));
    out.append(s.substr(begin, scheme_len));
    out += "://***@";
    copied = e + 1;
    k = e;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

void DiagnosticCollector::add(pc::DiagnosticEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  while (events_.size() > kMaxDiagnosticEvents) events_.pop_front();
}

std::vector<pc::DiagnosticEvent> DiagnosticCollector::snapshot() const {
  std::lock_guard lock(mu_);
  return {events_.begin(), events_.end()};
}

bool FailureCaptureHandler::enabled(base::Level level) const {
  return (wrapped_ && wrapped_->enabled(level)) || level >= base::Level::kWarn;
}

void FailureCaptureHandler::handle(const base::Record& r) {
  if (r.level >= base::Level::kWarn && collector_) {
    std::string component, detail;
    for (const auto& a : r.attrs) {
      std::string v = attr_text(a.value);
      if (a.key == "component") component = v;
      if (is_detail_key(a.key)) {
        if (!detail.empty()) detail += ' ';
        detail += a.key + "=" + v;
      }
    }
    pc::DiagnosticEvent e;
    e.time = base::format_rfc3339_local(r.time);
    e.level = std::string(base::level_name(r.level));
    e.component = redactDiagnostic(component, kComponentLimit);
    e.message = redactDiagnostic(r.message, kMessageLimit);
    e.detail = redactDiagnostic(detail, kDetailLimit);
    collector_->add(std::move(e));
  }
  if (wrapped_ && wrapped_->enabled(r.level)) wrapped_->handle(r);
}

std::string redactDiagnostic(std::string_view text, std::size_t limit) {
  std::string_view t = base::trim_space(text);
  std::string lower = base::unicode_lower(t);
  for (std::string_view marker :
       {"authorization: bearer", "proxy-authorization", "token=", "secret=", "\"credential\""}) {
    if (lower.find(marker) != std::string::npos) return "[redacted]";
  }
  std::string out = mask_url_credentials(t);
  if (base::count_runes(out) > limit) out = std::string(base::cut_runes(out, limit)) + "...";
  return out;
}

std::pair<std::string, std::string> classifyInstallFailure(
    const base::Error& err, std::span<const pc::DiagnosticEvent> events) {
  if (err.message().empty()) return {};
  std::string text = err.message();
  for (const auto& e : events) {
    text += "\n" + e.message;
    text += "\n" + e.detail;
  }
  text = base::unicode_lower(text);
  struct Row {
    std::array<std::string_view, 3> phrases;
    const char* klass;
    const char* stage;
  };
  static constexpr Row kRows[] = {
      {{"insufficient disk space"}, "disk_space", "preflight"},
      {{"websocket handshake", "install tunnel", "relay"},
       "tunnel_connection_failed",
       "install_proxy"},
      {{"download node archive", "node archive", "node.js installer"},
       "node_download_failed",
       "node_setup"},
      {{"npm exited", "npm error", "npm err"}, "npm_install_failed", "package_install"},
      {{"verification", "executable not found", "agent probe"},
       "verification_failed",
       "verification"},
      {{"authorization", "session_inactive"}, "authorization_failed", "install_session"},
  };
  for (const auto& row : kRows) {
    for (auto p : row.phrases) {
      if (!p.empty() && text.find(p) != std::string::npos) return {row.klass, row.stage};
    }
  }
  return {"runner_error", "installer"};
}

}  // namespace tavrin::agentjob
