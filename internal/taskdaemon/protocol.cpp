#include "internal/taskdaemon/protocol.h"

#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/text.h"

namespace tavrin::taskdaemon {

namespace json = base::json;
using base::Error;

namespace {

// The members of a Request that `tavrin-agent task` reads on its input,
// under the payload's own record name.
struct TaskPayload : Request {
  static constexpr std::string_view kGoName = "taskPayload";
  static constexpr std::string_view kGoType = "taskdaemon.taskPayload";
  static constexpr auto go_fields() {
    using T = Request;
    return std::tuple{json::field("sessionId", &T::sessionId),
                      json::field("nativeSessionId", &T::nativeSessionId),
                      json::field("recoveryAgentId", &T::recoveryAgentId),
                      json::field("recoveryDirectory", &T::recoveryDirectory),
                      json::field("sessionCursor", &T::sessionCursor),
                      json::field("sessionCursorKey", &T::sessionCursorKey),
                      json::field("sessionPageSize", &T::sessionPageSize),
                      json::field("sessionQuery", &T::sessionQuery),
                      json::field("attachmentId", &T::attachmentId),
                      json::field("attachmentKind", &T::attachmentKind),
                      json::field("sessionName", &T::sessionName),
                      json::field("agentId", &T::agentId),
                      json::field("cursor", &T::cursor),
                      json::field("data", &T::data),
                      json::field("cols", &T::cols),
                      json::field("rows", &T::rows),
                      json::field("proxy", &T::proxy).raw(),
                      json::field("value", &T::value).raw(),
                      json::field("runtime", &T::runtime).raw().go_type("taskdaemon.RuntimeSpec")};
  }
};

}  // namespace

std::string encode_request(const Request& r) { return json::marshal(json::to_value(r)); }

std::string encode_response(const Response& r) { return json::marshal(json::to_value(r)); }

Result<Request> decode_request(std::string_view text) { return json::decode_record<Request>(text); }

Result<Request> decode_task_payload(std::string_view text) {
  auto p = json::decode_record<TaskPayload>(text);
  if (!p) return base::error(p.error());
  return Request(std::move(*p));
}

void apply_task_payload(const Request& p, Request& r) {
  std::apply([&](const auto&... f) { ((r.*(f.ptr) = p.*(f.ptr)), ...); }, TaskPayload::go_fields());
}

Result<Response> decode_response(std::string_view text) {
  return json::decode_record<Response>(text);
}

namespace {

// A scan for JSON text in the exact form the writers give a decoded value:
// compact, keys unique, integers only, and strings escaped just as
// json::append_quoted escapes them. Anything else it refuses, also some
// forms that would come out the same: a refusal only costs the decode.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view s) : s_(s) {}

  bool object() {
    if (!take('{')) return false;
    if (take('}')) return true;
    // This object's keys sit on keys_ above `first`, under those of the
    // objects it is inside.
    const std::size_t first = keys_.size();
    do {
      const std::size_t start = pos_;
      if (!string()) return false;
      const std::string_view key = s_.substr(start, pos_ - start);
      // One spelling per text, so equal spans are equal keys.
      for (std::size_t i = first; i < keys_.size(); ++i)
        if (keys_[i] == key) return false;
      keys_.push_back(key);
      if (!take(':') || !value()) return false;
    } while (take(','));
    keys_.resize(first);
    return take('}');
  }

  bool at_end() const { return pos_ == s_.size(); }
  bool take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

 private:
  bool value() {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return integer();
    }
  }

  bool array() {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!value()) return false;
    } while (take(','));
    return take(']');
  }

  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // -?(0|[1-9][0-9]*), at most 18 digits: an int64 written back as it is.
  bool integer() {
    const bool negative = take('-');
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - start;
    if (digits == 0 || digits > 18) return false;
    if (s_[start] == '0' && (digits > 1 || negative)) return false;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // Bytes a string may hold as they are: printable ASCII but for the
  // quote, the backslash and the three the writer escapes.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
      t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();

  bool string() {
    if (!take('"')) return false;
    while (pos_ < s_.size()) {
      while (pos_ < s_.size() && kPlain[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      if (pos_ >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x80) return false;  // a control byte, < > or &
      if (!utf8()) return false;
    }
    return false;
  }

  // The escapes the writer itself emits: \" \\ \n \r \t, and \u00xx for
  // the other control bytes and < > &, \u2028 and \u2029.
  bool escape() {
    if (pos_ + 1 >= s_.size()) return false;
    const char e = s_[pos_ + 1];
    if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
      pos_ += 2;
      return true;
    }
    if (e != 'u' || pos_ + 6 > s_.size()) return false;
    const std::string_view u = s_.substr(pos_ + 2, 4);
    pos_ += 6;
    if (u == "2028" || u == "2029") return true;
    if (u[0] != '0' || u[1] != '0') return false;
    const int hi = hex(u[2]), lo = hex(u[3]);
    if (hi < 0 || lo < 0) return false;
    const int v = hi * 16 + lo;
    if (v == '<' || v == '>' || v == '&') return true;
    // \b and \f are left to the decode.
    return v < 0x20 && v != '\n' && v != '\r' && v != '\t' && v != '\b' && v != '\f';
  }

  // One well-formed UTF-8 sequence, as the writer reads it, other than
  // U+2028 and U+2029.
  bool utf8() {
    const base::Rune r = base::decode_rune(s_.substr(pos_));
    if (r.value == 0xFFFD && r.width == 1) return false;
    if (r.value == 0x2028 || r.value == 0x2029) return false;
    pos_ += r.width;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> keys_;  // of the objects open now
};

}  // namespace

namespace {
constexpr std::string_view kSessionListHead = R"({"ok":true,"sessions":[)";
}  // namespace

bool is_reencoded_session_list(std::string_view text) {
  constexpr std::string_view kHead = kSessionListHead;
  if (!text.starts_with(kHead) || !text.ends_with("]}")) return false;
  CanonicalScan scan(text.substr(kHead.size(), text.size() - kHead.size() - 2));
  do {
    if (!scan.object()) return false;
  } while (scan.take(','));
  return scan.at_end();
}

std::string encode_session_list(const std::vector<std::string_view>& sessions) {
  if (sessions.empty()) return encode_response(Response::success());
  std::size_t size = kSessionListHead.size() + sessions.size() + 2;
  for (const auto s : sessions) size += s.size();
  std::string out;
  out.reserve(size);
  out.append(kSessionListHead);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(sessions[i]);
  }
  out.append("]}");
  return out;
}

}  // namespace tavrin::taskdaemon
