/*
 * Turns the daemon's loosely typed session JSON into typed records, refreshes known records from
 * it, writes them as JSON and orders them by time. Fields are read through small member readers
 * that answer "absent" for a wrong type, so a malformed member falls back to a default or to the
 * known value. session_record_from_daemon builds a record from scratch, while merge_daemon_session
 * overwrites parts of an existing one; both hand the native fields to apply_native_fields. Sorting
 * runs from sort_records through record_recency to parse_session_timestamp, whose calendar
 * arithmetic wraps in 64 bits. The functions share no mutable state.
 */
#include "desktop/terminal_sessions/session_record.h"

#include <algorithm>
#include <charconv>

#include "internal/base/text.h"

namespace tavrin::terminal_sessions {

namespace strict = base::strict;
using nlohmann::json;
using nlohmann::ordered_json;

std::string default_native_session_state() { return std::string(kNativeUnavailable); }
std::string default_resumability_state() { return std::string(kResumabilityUnknown); }

ordered_json record_to_json(const SessionRecord& record) { return strict::to_value(record); }

// ordered_json keeps keys in insertion order, so each object is rebuilt by inserting its keys
// already sorted. Array elements keep their positions: {"b":1,"a":[{"d":2,"c":3}]} becomes
// {"a":[{"c":3,"d":2}],"b":1}.
ordered_json sorted_json(const ordered_json& v) {
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(sorted_json(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::ranges::sort(keys);
  ordered_json out = ordered_json::object();
  for (const auto& k : keys) out[k] = sorted_json(v.at(k));
  return out;
}

ordered_json record_to_sorted_json(const SessionRecord& record) {
  return sorted_json(record_to_json(record));
}

std::optional<std::vector<SessionRecord>> read_legacy_records(std::string_view text) {
  auto records = strict::read<std::vector<SessionRecord>>(text);
  if (!records) return std::nullopt;
  return std::move(*records);
}

// An empty string counts as present here; fields for which empty means "none" go through
// nonempty_text_member instead.
std::optional<std::string> text_member(const json& session, std::string_view key) {
  if (!session.is_object()) return std::nullopt;
  auto it = session.find(key);
  if (it == session.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> nonempty_text_member(const json& session, std::string_view key) {
  auto text = text_member(session, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

namespace {

// Absent, non-boolean and false all read as false, so the number 1 or the text "true" does not
// switch a flag on.
bool bool_member(const json& session, std::string_view key) {
  if (!session.is_object()) return false;
  auto it = session.find(key);
  return it != session.end() && it->is_boolean() && it->get<bool>();
}

bool one_of(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, std::string_view(word)) != words.end();
}

}  // namespace

std::optional<std::uint32_t> daemon_pid(const json& session) {
  if (!session.is_object()) return std::nullopt;
  auto it = session.find("pid");
  if (it == session.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above the signed 64-bit maximum would turn negative if read as int64. The cast keeps the
  // low 32 bits: 4294967297 (2^32 + 1) becomes 1.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string native_state_of(const json& session) {
  auto word = text_member(session, "nativeSessionState");
  // The match is exact and case-sensitive, so "Confirmed" falls back to the default just as a
  // missing word does.
  if (word && one_of(*word, {"unavailable", "confirmed", "pending"})) return *word;
  return default_native_session_state();
}

std::string resumability_of(const json& session) {
  auto word = text_member(session, "resumabilityState");
  if (word && one_of(*word, {"not-resumable", "resumable", "unknown"})) return *word;
  return default_resumability_state();
}

// All three fields are assigned unconditionally: a session that leaves them out resets the record
// to no id and the default states rather than keeping the old values.
void apply_native_fields(SessionRecord& record, const json& session) {
  record.nativeSessionId = nonempty_text_member(session, "nativeSessionId");
  record.nativeSessionState = native_state_of(session);
  record.resumabilityState = resumability_of(session);
}

// Only a missing or non-text id or agent rejects the session; an empty sessionId is accepted.
// Every other field has a fallback.
std::optional<SessionRecord> session_record_from_daemon(const json& session) {
  auto id = text_member(session, "sessionId");
  auto agent = text_member(session, "agentId");
  if (!id || !agent) return std::nullopt;
  SessionRecord r;
  r.sessionId = *id;
  r.agentId = *agent;
  auto name = text_member(session, "name");
  // A name of nothing but blanks is replaced by the agent id, so a new record does not start with
  // an invisible name.
  r.sessionName = name && !base::is_blank(*name) ? *name : *agent;
  r.nameCustomized = bool_member(session, "nameCustomized");
  r.accountId = text_member(session, "accountId");
  r.deviceId = text_member(session, "deviceId");
  r.workingDirectory = text_member(session, "workingDirectory").value_or("");
  r.permissionProfile = text_member(session, "permissionProfile").value_or("default");
  r.processId = daemon_pid(session);
  r.startedAt = text_member(session, "startedAt").value_or("");
  // An empty lastOpenedAt becomes null, whereas stoppedAt below keeps an empty text as it is.
  r.lastOpenedAt = nonempty_text_member(session, "lastOpenedAt");
  r.stoppedAt = text_member(session, "stoppedAt");
  r.status = text_member(session, "status").value_or("unknown");
  r.logPath.reset();
  apply_native_fields(r, session);
  r.resumeSupported = bool_member(session, "resumeSupported");
  r.resumeMode = nonempty_text_member(session, "resumeMode");
  r.attached = bool_member(session, "attached");
  r.attachmentKind = nonempty_text_member(session, "attachmentKind");
  r.exitStatus = nonempty_text_member(session, "exitStatus");
  r.routingWarning = nonempty_text_member(session, "routingWarning");
  return r;
}

// Fields fall into two groups. Name, directory, status, lastOpenedAt and stoppedAt keep their
// known value when the daemon leaves them out; the flags, process id, attachment kind, exit
// status, routing warning and native fields describe the present moment and are cleared or reset
// when absent. Identity, startedAt, permission profile and the resume support and mode are not
// touched.
void merge_daemon_session(SessionRecord& r, const json& session) {
  // Only an empty name is ignored here; a name of blanks does replace the known one, unlike in
  // session_record_from_daemon.
  if (auto name = nonempty_text_member(session, "name")) r.sessionName = *name;
  r.nameCustomized = bool_member(session, "nameCustomized");
  if (auto dir = text_member(session, "workingDirectory")) r.workingDirectory = *dir;
  if (auto status = text_member(session, "status")) r.status = *status;
  r.processId = daemon_pid(session);
  if (auto opened = nonempty_text_member(session, "lastOpenedAt")) r.lastOpenedAt = *opened;
  if (auto stopped = text_member(session, "stoppedAt")) r.stoppedAt = *stopped;
  r.attached = bool_member(session, "attached");
  r.attachmentKind = nonempty_text_member(session, "attachmentKind");
  r.exitStatus = nonempty_text_member(session, "exitStatus");
  r.routingWarning = nonempty_text_member(session, "routingWarning");
  r.logPath.reset();
  apply_native_fields(r, session);
}

namespace {

// An optional sign and one or more digits, the whole text, fitting 64 bits.
std::optional<std::int64_t> read_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing the end pointer rejects trailing text such as "12x", and the error code catches
  // values that overflow 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result has at least one piece, even for empty input, so callers may read index 0 unchecked.
// Pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Two's-complement arithmetic: out-of-range inputs wrap instead of being
// undefined.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Days since 1970-01-01, proleptic Gregorian (days from civil).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  y = wrap_add(y, m <= 2 ? -1 : 0);
  const std::int64_t era = (y >= 0 ? y : wrap_add(y, -399)) / 400;
  const std::int64_t yoe = wrap_add(y, wrap_mul(era, -400));
  // Counts days since 1 March. For 1970-01-01 the year is 1969, so era is 4, yoe 369 and doy
  // (153*10+2)/5 = 306; doe is then 135080, and 4*146097 + 135080 - 719468 gives 0.
  const std::int64_t doy =
      wrap_add(wrap_add(wrap_mul(153, wrap_add(m, m > 2 ? -3 : 9)), 2) / 5, wrap_add(d, -1));
  const std::int64_t doe = wrap_add(wrap_add(wrap_mul(yoe, 365), yoe / 4 - yoe / 100), doy);
  return wrap_add(wrap_add(wrap_mul(era, 146097), doe), -719468);
}

}  // namespace

std::int64_t parse_session_timestamp(std::string_view text) {
  const std::string_view s = base::trim_space(text);
  // Plain integers are taken as milliseconds before any date parsing, so a negative number passes
  // through as well.
  if (auto ms = read_int(s)) return *ms;

  const auto t = s.find('T');
  if (t == std::string_view::npos) return 0;
  std::vector<std::int64_t> date;
  for (auto piece : split(s.substr(0, t), '-')) {
    if (auto v = read_int(piece)) date.push_back(*v);
    if (date.size() == 3) break;
  }
  if (date.size() < 3) return 0;

  const std::string_view rest = s.substr(t + 1);
  // Searching only after the 'T' keeps the hyphens of the date from being taken for the start of a
  // zone.
  const auto zone_at = rest.find_first_of("Z+-");
  const std::string_view time = rest.substr(0, zone_at);
  const std::string_view zone =
      zone_at == std::string_view::npos ? std::string_view() : rest.substr(zone_at);

  const auto parts = split(time, ':');
  // Seconds are required: "10:30" splits into two pieces and makes the whole time unreadable.
  if (parts.size() < 3) return 0;
  auto hour = read_int(parts[0]);
  auto minute = read_int(parts[1]);
  if (!hour || !minute) return 0;
  const auto dot = parts[2].find('.');
  auto seconds = read_int(parts[2].substr(0, dot));
  if (!seconds) return 0;
  // The fraction is padded with zeros and then cut to three digits, without rounding: "5" gives
  // 500 and "123999999" gives 123.
  std::string fraction(dot == std::string_view::npos ? std::string_view()
                                                     : parts[2].substr(dot + 1));
  while (base::count_runes(fraction) < 3) fraction.push_back('0');
  const std::int64_t millis = read_int(base::cut_runes(fraction, 3)).value_or(0);

  std::int64_t offset = 0;
  if (!zone.empty() && zone != "Z") {
    const auto pieces = split(zone.substr(1), ':');
    const std::int64_t h = read_int(pieces[0]).value_or(0);
    const std::int64_t m = pieces.size() > 1 ? read_int(pieces[1]).value_or(0) : 0;
    offset = wrap_add(wrap_mul(h, 60), m);
    // The offset holds the minutes to add to reach UTC, so zones east of it are negated: +08:00
    // gives -480 and -05:00 gives 300.
    if (zone.front() != '-') offset = wrap_mul(offset, -1);
  }

  // Builds up from days to hours, minutes, seconds and milliseconds, adding the offset while the
  // value is in minutes. 2024-01-01 is day 19723, which becomes 473352 hours, 28401120 minutes and
  // 1704067200000 ms.
  std::int64_t v = days_from_civil(date[0], date[1], date[2]);
  v = wrap_add(wrap_mul(v, 24), *hour);
  v = wrap_add(wrap_add(wrap_mul(v, 60), *minute), offset);
  v = wrap_add(wrap_mul(v, 60), *seconds);
  return wrap_add(wrap_mul(v, 1000), millis);
}

// Unreadable times count as 0, so such a record sorts as if from 1970 instead of failing the list.
std::int64_t record_recency(const SessionRecord& record) {
  const std::int64_t started = parse_session_timestamp(record.startedAt);
  const std::int64_t stopped = record.stoppedAt ? parse_session_timestamp(*record.stoppedAt) : 0;
  return std::max(started, stopped);
}

void sort_records(std::vector<SessionRecord>& records) {
  // Each record's times are read once: with years of sessions, reading them
  // at every comparison cost more than everything else in a list request.
  struct Key {
    std::int64_t recency;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.push_back({record_recency(records[i]), i});
  // The comparison reads session ids through the indexes, so the records must stay in place until
  // sorting is done; only then are they moved out.
  std::ranges::stable_sort(keys, [&](const Key& a, const Key& b) {
    if (a.recency != b.recency) return a.recency > b.recency;
    return records[a.index].sessionId < records[b.index].sessionId;
  });
  std::vector<SessionRecord> sorted;
  sorted.reserve(records.size());
  for (const Key& k : keys) sorted.push_back(std::move(records[k.index]));
  records = std::move(sorted);
}

}  // namespace tavrin::terminal_sessions
