/*
 * Checks a client's proxy credentials and rewrites its plain request for the tunnel. The target is
 * split first, since the rebuilt head takes its request line and Host from that split, and the
 * body framing it announces decides whether pieces need chunk framing.
 */
#include "internal/installproxy/proxy_head.h"

#include <cctype>
#include <cstdio>

#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace tavrin::installproxy::head {

bool authorized(const Request& req, std::string_view user_pass) {
  auto it = req.find(http::field::proxy_authorization);
  if (it == req.end()) return false;
  std::string_view value = it->value();
  // The space is part of the match, so a bare "Basic" is refused.
  if (value.size() < 6 || !base::equal_fold_ascii(value.substr(0, 6), "basic ")) return false;
  auto decoded = base::base64_decode(base::trim_space(value.substr(6)));
  return decoded && base::constant_time_equal(*decoded, user_pass);
}

std::optional<PlainTarget> plain_target(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(target.substr(0, sep));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http") return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  PlainTarget out;
  out.path = path_at == std::string_view::npos ? "" : std::string(rest.substr(path_at));
  if (auto frag = out.path.find('#'); frag != std::string::npos) out.path.erase(frag);
  if (out.path.empty() || out.path[0] == '?') out.path = "/" + out.path;
  // The last '@' ends the user information, so "u@x@h:80" gives "h:80". Host and port are not
  // validated here.
  auto at = authority.rfind('@');
  out.hostport = std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
  return out;
}

std::string upstream_head(const RequestParser& p, const PlainTarget& target) {
  const Request& req = p.get();
  std::string head = std::string(req.method_string()) + " " + target.path +
                     " HTTP/1.1\r\nHost: " + target.hostport + "\r\n";
  for (const auto& f : req) {
    auto name = f.name();
    // Host, Connection and the framing are written afresh, so copies would duplicate or contradict
    // them; forwarding Proxy-Authorization would hand the local secret to the upstream host.
    if (name == http::field::host || name == http::field::proxy_authorization ||
        name == http::field::proxy_connection || name == http::field::connection ||
        name == http::field::content_length || name == http::field::transfer_encoding ||
        base::equal_fold_ascii(f.name_string(), "Proxy-Connection")) {
      continue;
    }
    head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  if (p.chunked()) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (auto length = p.content_length()) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

bool is_interim(int status) { return status >= 100 && status < 200 && status != 101; }

std::string chunk(std::string_view data) {
  char size[32];
  // The size is bare hex: 26 bytes give "1a". Empty data gives "0" and a blank line, which ends
  // the body, so an empty piece must not be sent midway.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

}  // namespace tavrin::installproxy::head
