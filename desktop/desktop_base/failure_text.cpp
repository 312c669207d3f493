/*
 * Turns raw process output and task logs into short texts fit to show a user. Two paths meet in
 * compact_error_detail, which redacts each line, prefers lines that look like errors and limits
 * the length: combined_detail prepares a child's two streams for it, and task_failure_detail picks
 * the relevant records of a structured log. failure_summary maps a text to one fixed sentence by
 * keyword, and agent_display_name makes a title from an id. The functions share only constant
 * tables, and keyword matching is done on an ASCII-lowercased copy of the text.
 */
#include "desktop/desktop_base/failure_text.h"

#include <array>
#include <deque>
#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace tavrin::desktop_base {
namespace {

// The part of a stream that can reach the cut of combined_detail: the
// blanks that trimming drops, then at most four bytes a character. A
// child's flood of output is never decoded whole.
std::string_view detail_head(std::string_view stream) {
  std::size_t lead = 0;
  while (lead < stream.size() && std::string_view(" \t\n\r\v\f").find(stream[lead]) !=
                                     std::string_view::npos) {
    ++lead;
  }
  // The extra 4 bytes push a character split by this cut past the limit. With a limit of 10
  // characters, 44 bytes are taken, which hold more than 10 whole characters even at 4 bytes each.
  // substr shortens the count at the end of the stream, and an all-blank stream gives an empty
  // view.
  return stream.substr(0, lead + 4 * kCombinedDetailLimit + 4);
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  for (auto n : needles) {
    if (contains(hay, n)) return true;
  }
  return false;
}

// Searched for in a lowercased line, so each entry must be written in lower case or it would never
// match.
constexpr std::array<std::string_view, 10> kSensitiveMarkers = {"authorization: bearer",
                                                                "proxy-authorization",
                                                                "\"credential\"",
                                                                "\"token\"",
                                                                "--token",
                                                                "api_key",
                                                                "apikey",
                                                                "access_token",
                                                                "token=",
                                                                "secret="};

// Lower case for the same reason as the markers above. A match counts only if holds_error_keyword
// does not take it for the start of a camelCase name.
constexpr std::array<std::string_view, 11> kErrorKeywords = {
    "error",   "failed",    "failure",  "npm err",     "exited", "denied",
    "timeout", "timed out", "mismatch", "unavailable", "refused"};

struct SummaryGroup {
  std::vector<std::string_view> keywords;
  std::string_view summary;
};

// The order is part of the meaning, since failure_summary returns the first group that matches.
// "node.js installer sha mismatch" also contains "installer sha mismatch", so the Node.js download
// group has to stand before the installer script group. Keywords must be lower case.
const std::vector<SummaryGroup>& summary_groups() {
  static const std::vector<SummaryGroup> groups = {
      {{"insufficient disk space"}, "磁盘可用空间不足"},
      {{"session_inactive", "authorization heartbeat failed", "invalid_session_credential"},
       "安装授权已过期或失效"},
      {{"download node archive", "node archive", "download node.js installer",
        "node.js installer sha mismatch"},
       "Node.js 下载或校验失败"},
      {{"installer sha mismatch"}, "官方安装脚本已更新，安装配置待同步"},
      {{"node.js system installer", "compatible node.js/npm installation is still unavailable"},
       "Node.js 系统安装未完成"},
      {{"worker websocket", "workerhost", "cloudflare", "egress", "install network", "relay",
        "install tunnel", "local install proxy"},
       "服务连接失败，请重试"},
      {{"npm exited", "npm err"}, "软件包下载或安装失败"},
      {{"access is denied", "permission denied", "eacces", "eperm",
        "being used by another process"},
       "权限不足或文件被占用"},
      {{"verification", "agent probe", "executable not found"}, "安装后验证失败"},
      {{"load offering", "create install authorization", "redeem install authorization",
        "platform api"},
       "安装服务连接或授权失败"},
  };
  return groups;
}

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Whether the line holds an error keyword that is not merely the start of
// a camelCase name such as an attribute's (timeoutSeconds=, errorClass):
// the structured logs of the Agent program put those on every line.
bool holds_error_keyword(std::string_view line) {
  // Lowercasing ASCII keeps the length, so offsets found in the copy are valid in the original
  // line, whose case is needed below.
  const std::string lower = base::ascii_lower(line);
  for (std::string_view keyword : kErrorKeywords) {
    // Goes on past a rejected match, since a later one may count: in "timeoutSeconds=5 failed" the
    // first keyword is skipped and "failed" decides.
    for (auto at = lower.find(keyword); at != std::string::npos;
         at = lower.find(keyword, at + 1)) {
      const std::size_t end = at + keyword.size();
      // For "timeoutSeconds=" the keyword ends at 7, between 't' and 'S', so it is part of a name.
      // "timeout=5" has '=' there and counts, and so does a keyword at the end of the line.
      const bool inside_name =
          end < line.size() && is_ascii_lower(line[end - 1]) && is_ascii_upper(line[end]);
      if (!inside_name) return true;
    }
  }
  return false;
}

bool is_word_separator(base::Rune r) {
  if (r.value == U'-' || r.value == U'_') return true;
  // The blank test takes text, so the character is encoded again to ask it.
  std::string one;
  base::append_rune(one, r.value);
  return base::is_blank(one);
}

// One line of a task log: a job record's texts, or the line itself.
struct LogRecord {
  // True only for a JSON object with a "msg" member. The fields below stay empty otherwise, and
  // also when the member is missing or not a string.
  bool structured = false;
  std::string level;
  std::string msg;
  std::string text;  // what the record says: its script line, else msg and error
};

// A missing member and one that is not a string both give an empty text, so a null "error" counts
// as no error.
std::string member_text(const base::json::Value& obj, std::string_view name) {
  const base::json::Value* m = base::json::find_member(obj, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

LogRecord read_log_line(std::string_view line) {
  LogRecord r;
  r.text = std::string(line);
  std::string_view trimmed = base::trim_space(line);
  // Spares ordinary output lines the JSON parse.
  if (!trimmed.starts_with('{')) return r;
  auto doc = base::json::decode_all(trimmed);
  // Script output can be JSON too; without a "msg" member it stays a plain line with its text
  // unchanged.
  if (!doc || !doc->is_object() || base::json::find_member(*doc, "msg") == nullptr) return r;
  r.structured = true;
  r.level = member_text(*doc, "level");
  r.msg = member_text(*doc, "msg");
  // Script output wins over the error, and the error over the bare message. A record with msg
  // "step" and error "disk full" but no "line" reads "step: disk full".
  if (const std::string out = member_text(*doc, "line"); !out.empty()) {
    r.text = out;
  } else if (const std::string err = member_text(*doc, "error"); !err.empty()) {
    r.text = r.msg + ": " + err;
  } else {
    r.text = r.msg;
  }
  return r;
}

// These three are compared with the whole msg, so they must equal the logged text exactly; a
// change of wording there would silently lose the match.
constexpr std::string_view kScriptStarted = "published lifecycle script started";
constexpr std::string_view kScriptOutput = "published script output";
constexpr std::string_view kMethodFailed = "workflow action method failed";

}  // namespace

// Finds the record that tells the failure, puts the output of the script that led to it in front,
// and has compact_error_detail redact and shorten the result. A log without a single structured
// record is compacted as it is.
std::string task_failure_detail(std::string_view log) {
  std::vector<LogRecord> records;
  bool structured = false;
  for (auto line : base::split_lines(log)) {
    records.push_back(read_log_line(line));
    structured = structured || records.back().structured;
  }
  if (!structured) return compact_error_detail(log);

  std::optional<std::size_t> failure;
  // Searches backwards, so the last ERROR record wins. Only when there is none does the second
  // loop accept a failed-method record of another level.
  for (std::size_t i = records.size(); i-- > 0 && !failure;) {
    if (records[i].structured && records[i].level == "ERROR") failure = i;
  }
  for (std::size_t i = records.size(); i-- > 0 && !failure;) {
    if (records[i].structured && records[i].msg == kMethodFailed) failure = i;
  }
  std::string text;
  auto add = [&text](const std::string& line) {
    if (!text.empty()) text += '\n';
    text += line;
  };
  if (!failure) {
    // No record tells the failure (an interrupted job): only lines that look
    // like errors, never the job's ordinary steps.
    for (const auto& r : records) {
      if (holds_error_keyword(r.text)) add(r.text);
    }
    return compact_error_detail(text);
  }
  std::size_t from = *failure;
  // Walks back to just after the nearest script start, leaving out the output of earlier scripts.
  // With a start at 0, output at 1 and 2 and the failure at 3, from stops at 1. Without a start
  // record it reaches 0.
  while (from > 0 && !(records[from - 1].structured && records[from - 1].msg == kScriptStarted)) {
    --from;
  }
  for (std::size_t i = from; i < *failure; ++i) {
    if (records[i].structured && records[i].msg == kScriptOutput) add(records[i].text);
  }
  // Goes last because compaction keeps the last lines when there are too many.
  add(records[*failure].text);
  return compact_error_detail(text);
}

// A marker replaces the whole line, as the extent of the secret is unknown: "retry with token=abc"
// becomes kRedactedLine. Other lines lose only the credentials inside URLs.
std::string sanitize_line(std::string_view line) {
  if (contains_any(base::ascii_lower(line), kSensitiveMarkers)) return std::string(kRedactedLine);
  return base::redact_url_credentials(line);
}

// Gives one result for each line of the split, blank ones included; unlike compact_error_detail it
// neither trims, selects nor shortens.
std::vector<std::string> sanitize_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : base::split_lines(text)) lines.push_back(sanitize_line(line));
  return lines;
}

// Puts stdout before stderr, separated by a newline only when both have text, and cuts the result
// by characters. It redacts nothing itself; with child output that happens in
// compact_error_detail.
std::string combined_detail(std::string_view out, std::string_view err) {
  std::string joined;
  for (auto stream : {detail_head(out), detail_head(err)}) {
    const std::string text = base::to_valid_utf8_lossy(stream);
    std::string_view trimmed = base::trim_space(text);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined.append(trimmed);
  }
  return std::string(base::cut_runes(joined, kCombinedDetailLimit));
}

std::string compact_error_detail(std::string_view text) {
  std::vector<std::string> candidates;
  for (auto line : base::split_lines(text)) {
    std::string_view trimmed = base::trim_space(line);
    // Redaction comes before selection, so the keyword test and the final cut see only the
    // redacted text.
    if (!trimmed.empty()) candidates.push_back(sanitize_line(trimmed));
  }
  // Points into candidates, which must not grow from here on.
  std::vector<const std::string*> kept;
  for (const auto& line : candidates) {
    if (holds_error_keyword(line)) kept.push_back(&line);
  }
  // Without a line that looks like an error, all non-blank lines compete, so some detail survives.
  // Blank input gives an empty result.
  if (kept.empty()) {
    for (const auto& line : candidates) kept.push_back(&line);
  }
  // Keeps the last lines: with 5 kept and a limit of 3, it starts at index 2. The comparison stops
  // the unsigned subtraction from wrapping when there are fewer.
  std::size_t first = kept.size() > kCompactDetailLines ? kept.size() - kCompactDetailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) joined += '\n';
    joined += *kept[i];
  }
  return std::string(base::cut_runes(joined, kCompactDetailLimit));
}

// "npm ERR! EACCES: permission denied" fits both the npm and the permission group and gets the npm
// summary, as that group is listed first.
std::string_view failure_summary(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  for (const auto& group : summary_groups()) {
    for (auto keyword : group.keywords) {
      if (contains(lower, keyword)) return group.summary;
    }
  }
  return kDefaultFailureSummary;
}

// Splits the id at '-', '_' and blanks and writes each word with a capital first letter and the
// rest in lower case: "my_cool-AGENT" becomes "My Cool Agent". An id that is empty or only
// separators gives "Agent".
std::string agent_display_name(std::string_view agent_id) {
  // Starts with one empty word so that back() is valid from the first character.
  std::vector<std::string> words(1);
  std::string_view rest = agent_id;
  while (!rest.empty()) {
    base::Rune r = base::decode_rune(rest);
    std::string_view piece = rest.substr(0, r.width);
    rest.remove_prefix(r.width);
    if (is_word_separator(r)) {
      // Opens a new word only after a filled one, so repeated or leading separators add nothing. A
      // trailing separator leaves an empty word, which the loop below skips.
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    words.back().append(piece);
  }
  std::string name;
  for (auto& word : words) {
    if (word.empty()) continue;
    base::Rune head = base::decode_rune(word);
    std::string first = base::unicode_upper(std::string_view(word).substr(0, head.width));
    if (!name.empty()) name += ' ';
    name += first;
    name += base::unicode_lower(std::string_view(word).substr(head.width));
  }
  return name.empty() ? std::string("Agent") : name;
}

}  // namespace tavrin::desktop_base
