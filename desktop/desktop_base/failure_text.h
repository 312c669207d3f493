#pragma once
// The desktop's failure-text helpers: they turn what a failed child printed
// into one short line for the interface, free of credentials, led by a
// Chinese summary a user understands. Used by every desktop subsystem that
// runs children (daemon requests, Agent actions, sessions, checks) and by
// the diagnostics recorder.
//
// Texts are UTF-8. "Lower-cased" means ASCII letters only; white space is
// Unicode White_Space; limits count code points. Lines are the pieces
// between line feeds, a carriage return before a line feed belonging to the
// line end; a final line feed opens no further line.
//
// All functions are pure and never fail: any thread, any input.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::desktop_base {

// What a redacted line becomes.
inline constexpr std::string_view kRedactedLine = "[敏感字段已隐藏]";
// The summary when no keyword group matches.
inline constexpr std::string_view kDefaultFailureSummary = "安装程序返回错误";

inline constexpr std::size_t kCombinedDetailLimit = 32768;
inline constexpr std::size_t kCompactDetailLimit = 6000;
inline constexpr std::size_t kCompactDetailLines = 8;

// kRedactedLine when the lower-cased line holds a credential marker
// ("authorization: bearer", "proxy-authorization", "\"credential\"",
// "\"token\"", "--token", "api_key", "apikey", "access_token", "token=",
// "secret="); otherwise the line with URL user information masked
// (base::redact_url_credentials).
std::string sanitize_line(std::string_view line);

// Every line of `text` (untrimmed, empty ones included) through
// sanitize_line, in order; an empty text gives no line.
std::vector<std::string> sanitize_lines(std::string_view text);

// Standard output and standard error decoded (invalid UTF-8 becomes
// U+FFFD), each trimmed, the non-empty ones joined by "\n" (output first),
// cut to kCombinedDetailLimit characters. Reads only the start of each
// stream, so its cost does not grow with the output.
std::string combined_detail(std::string_view out, std::string_view err);

// The last kCompactDetailLines error-looking lines of `text` (trimmed,
// redacted, empty ones dropped; all lines when none looks like an error),
// joined by "\n" and cut to kCompactDetailLimit characters. A line looks
// like an error when it holds one of the error keywords ("error",
// "failed", "timeout", ...; ASCII case ignored) other than as the start of
// a camelCase name: "timeoutSeconds=30" is an attribute, not a time-out.
std::string compact_error_detail(std::string_view text);

// What a background task's log says of its failure, the text its summary
// is taken from. A job log is JSON records, one a line, and its other
// records (the install session, the install network, requests) hold words
// that are no part of the failure: from such a log only the failure's own
// lines count, the output of the script that was running (its `line`
// texts) and the failing record's message and `error` (the last of level
// ERROR, else the last "workflow action method failed"), without any
// attribute names; without such a record, only its lines that look like
// errors. A log without JSON records is taken whole. The result is
// compact_error_detail of those lines.
std::string task_failure_detail(std::string_view log);

// The fixed Chinese summary of the first keyword group the lower-cased text
// holds, else kDefaultFailureSummary.
std::string_view failure_summary(std::string_view text);

// An Agent id as a display name: split at white space, "-" and "_", each
// word's first letter upper-cased and the rest lower-cased (full Unicode
// case mapping), joined by single spaces; "Agent" when nothing remains.
std::string agent_display_name(std::string_view agent_id);

}  // namespace tavrin::desktop_base
