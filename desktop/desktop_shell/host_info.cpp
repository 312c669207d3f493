#include "desktop/desktop_shell/host_info.h"

#include <pthread.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/text.h"
#include "internal/platform/wire_words.h"

namespace tavrin::desktop_shell {
namespace {

constexpr std::string_view kSep = "：";

// The scheme of an absolute URL (ASCII letter, then letters, digits, "+",
// "-", "."; then ":"), lower-cased; empty when the text has none.
std::string url_scheme(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return base::ascii_lower(text.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    ++i;
  }
  return {};
}

// An http(s) URL split and normalised as the URL standard does for its
// special schemes: any run of "/" or "\" after the scheme, user
// information before the last "@" of the authority, a lower-cased host, the
// default port dropped, "/" for an empty path, and the characters the
// standard escapes in path, query and fragment percent-encoded.
struct SpecialUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::string port;
  std::string rest;  // path, query and fragment
};

std::string percent_encode(std::string_view text, std::string_view also) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || also.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<SpecialUrl> parse_special_url(std::string_view text, std::string scheme) {
  // The standard drops tabs and line breaks anywhere in the input.
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest(input);
  rest.remove_prefix(scheme.size() + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

  SpecialUrl url;
  url.scheme = std::move(scheme);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (std::string_view(" #%/<>?@\\^|").find(c) != std::string_view::npos) return std::nullopt;
  }
  url.host = base::ascii_lower(host);
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (!port.empty()) {
    std::string digits(port);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 5 || std::stoul(digits) > 65535) return std::nullopt;
    const std::string_view default_port = url.scheme == "https" ? "443" : "80";
    if (digits != default_port) url.port = digits;
  }

  std::string path(tail.substr(0, tail.find_first_of("?#")));
  std::string after(tail.substr(path.size()));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty()) path.push_back('/');
  std::string fragment;
  const auto hash = after.find('#');
  if (hash != std::string::npos) {
    fragment = after.substr(hash + 1);
    after.resize(hash);
  }
  url.rest = percent_encode(path, "\"<>`{}^|");
  url.rest += percent_encode(after, "\"<>'");
  if (hash != std::string::npos) {
    url.rest += '#';
    url.rest += percent_encode(fragment, "\"<>`");
  }
  return url;
}

void reap_in_background(std::shared_ptr<base::Child> child) {
  pthread_setname_np(pthread_self(), "tavrin-child-reaper");
  (void)child->wait();
}

}  // namespace

Outcome<std::filesystem::path> tavrin_data_dir(const App& app) {
  const auto& data = app.dirs().data;
  if (!data) return std::unexpected("无法确定 Tavrin 数据目录：" + data.error());
  return *data;
}

uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string canonical_runtime_path(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical.string();
}

Outcome<std::string> current_os_version(const App& app) {
  if (!app.services().os_version) return std::unexpected(std::string("无法读取 macOS 版本"));
  auto version = app.services().os_version();
  if (!version) return std::unexpected("无法读取 macOS 版本：" + version.error().message());
  std::string trimmed(base::trim_space(base::to_valid_utf8_lossy(*version)));
  if (trimmed.empty()) return std::unexpected(std::string("macOS 版本为空"));
  return trimmed;
}

Outcome<nlohmann::ordered_json> host_system_info(const App& app) {
  auto version = current_os_version(app);
  if (!version) return std::unexpected(version.error());
  nlohmann::ordered_json info;
  info["platform"] = std::string(platform::kPlatformWord);
  info["osVersion"] = *version;
  info["architecture"] = std::string(platform::kArchWord);
  return info;
}

Outcome<std::string> normalize_external_url(std::string_view url) {
  const std::string_view text = base::trim_space(url);
  std::string scheme = url_scheme(text);
  if (scheme.empty()) return std::unexpected(std::string("外部链接格式无效"));
  const std::string refused = "只能打开有效的 HTTP 或 HTTPS 网页链接";
  if (scheme != "http" && scheme != "https") return std::unexpected(refused);
  auto parsed = parse_special_url(text, std::move(scheme));
  if (!parsed) return std::unexpected(std::string("外部链接格式无效"));
  if (!parsed->username.empty() || !parsed->password.empty()) return std::unexpected(refused);
  return parsed->scheme + "://" + parsed->host + (parsed->port.empty() ? "" : ":" + parsed->port) +
         parsed->rest;
}

Outcome<void> open_external_url(const App& app, std::string_view url) {
  auto normalized = normalize_external_url(url);
  if (!normalized) return std::unexpected(normalized.error());
  base::SpawnOptions options;
  options.argv = app.services().open_command;
  options.argv.push_back(*normalized);
  return spawn_and_reap(options, "无法打开页面");
}

Outcome<void> open_directory(const App& app, const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec) || ec) {
    return std::unexpected(std::string("工作目录不存在或无法访问"));
  }
  base::SpawnOptions options;
  options.argv = app.services().open_command;
  options.argv.push_back(canonical.string());
  return spawn_and_reap(options, "无法打开工作目录");
}

Outcome<void> spawn_and_reap(const base::SpawnOptions& options, std::string_view context) {
  if (options.argv.empty()) {
    return std::unexpected(std::string(context) + std::string(kSep) + "no program to run");
  }
  auto child = base::spawn(options);
  if (!child) return std::unexpected(std::string(context) + std::string(kSep) + child.error().message());
  auto shared = std::make_shared<base::Child>(std::move(*child));
  try {
    std::thread(reap_in_background, shared).detach();
  } catch (const std::system_error& e) {
    (void)shared->terminate(std::chrono::milliseconds(150));
    return std::unexpected(std::string(context) + std::string(kSep) + "无法回收子进程：" + e.what());
  }
  return {};
}

}  // namespace tavrin::desktop_shell
