/*
 * Filters a list of session records and cuts one page out of it. session_page lowers the trimmed
 * query, keeps the matching records, drops those up to the cursor key's position, and then slices
 * by size. A key encodes the recency and id of a page's last record, so the next request finds its
 * place by comparing values, not by counting. This relies on the records arriving newest first,
 * with equal times ordered by ascending id.
 */
#include "desktop/terminal_sessions/session_listing.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <limits>

#include "internal/base/strict_json.h"
#include "internal/base/text.h"

namespace tavrin::terminal_sessions {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Full Unicode lower case (special casing: "İ" gives "i̇", a final sigma
// "ς"), as ICU's root locale gives it; invalid bytes become U+FFFD.
std::string full_lower(std::string_view s) {
  std::vector<UChar> in;
  in.reserve(s.size());
  for (std::string_view rest = s; !rest.empty();) {
    base::Rune r = base::decode_rune(rest);
    const char32_t c = r.value;
    // ICU works on UTF-16, so larger code points are split into a surrogate pair. 0xd7c0 is 0xd800
    // less 0x40, which takes off the 0x10000 offset in the same addition: U+1F600 gives 0xd83d and
    // 0xde00.
    if (c > 0xffff) {
      in.push_back(static_cast<UChar>(0xd7c0 + (c >> 10)));
      in.push_back(static_cast<UChar>(0xdc00 | (c & 0x3ff)));
    } else {
      in.push_back(static_cast<UChar>(c));
    }
    rest.remove_prefix(r.width);
  }
  std::vector<UChar> out(in.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                           static_cast<int32_t>(in.size()), "", &status);
  // Lower-casing can lengthen a text beyond the 16 spare units. ICU then reports the length it
  // needs, and status must be reset because ICU calls do nothing when entered with a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                     static_cast<int32_t>(in.size()), "", &status);
  }
  if (U_FAILURE(status)) return base::unicode_lower(s);
  std::string result;
  result.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    char32_t c = out[i];
    // Joins a surrogate pair back into one code point and skips its second half, so the result
    // holds proper UTF-8 for characters above U+FFFF.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < static_cast<std::size_t>(n) && out[i + 1] >= 0xdc00 &&
        out[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (out[i + 1] - 0xdc00);
      ++i;
    }
    base::append_rune(result, c);
  }
  return result;
}

}  // namespace

std::string lower_for_filter(std::string_view s) { return full_lower(s); }

std::string encode_cursor(const SessionPageCursor& cursor) {
  // The ordered type keeps timestamp before sessionId; plain json would sort them the other way
  // and change the key's bytes.
  ordered_json v = ordered_json::object();
  v["timestamp"] = cursor.timestamp;
  v["sessionId"] = cursor.sessionId;
  return base::base64url_encode(base::strict::write(v));
}

std::string encode_session_page_cursor(const SessionRecord& record) {
  return encode_cursor({record_recency(record), record.sessionId});
}

std::optional<SessionPageCursor> decode_session_page_cursor(std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto bytes = base::base64url_decode(key);
  if (!bytes) return std::nullopt;
  // Parsing without exceptions yields a discarded value for bad input, which the object check
  // below turns into none.
  json v = json::parse(*bytes, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto ts = v.find("timestamp");
  auto id = v.find("sessionId");
  if (ts == v.end() || id == v.end() || !id->is_string()) return std::nullopt;
  SessionPageCursor c;
  // The parser stores non-negative integers as unsigned, so they are range-checked before the
  // cast; is_number_integer is true for them too, hence this test comes first. 5 and -5 are
  // accepted, 1.5 and 9223372036854775808 are not.
  if (ts->is_number_unsigned()) {
    if (ts->get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    c.timestamp = static_cast<std::int64_t>(ts->get<std::uint64_t>());
  } else if (ts->is_number_integer()) {
    c.timestamp = ts->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  c.sessionId = id->get<std::string>();
  return c;
}

// Expects q already lowered by the same function. Fields are searched one by one, so a match
// cannot span two of them.
bool record_matches(const SessionRecord& r, const std::string& q) {
  for (const std::string* field : {&r.sessionName, &r.agentId, &r.workingDirectory}) {
    if (full_lower(*field).find(q) != std::string::npos) return true;
  }
  if (full_lower(r.nativeSessionId.value_or("")).find(q) != std::string::npos) {
    return true;
  }
  return full_lower(r.status).find(q) != std::string::npos;
}

ordered_json session_page(const std::vector<SessionRecord>& records, const PageRequest& request) {
  const std::string query = full_lower(base::trim_space(request.query));
  std::vector<const SessionRecord*> remaining;
  for (const auto& r : records) {
    if (query.empty() || record_matches(r, query)) remaining.push_back(&r);
  }
  if (auto cursor = decode_session_page_cursor(request.cursorKey)) {
    std::erase_if(remaining, [&](const SessionRecord* r) {
      const std::int64_t t = record_recency(*r);
      // After a cursor of time 50 and id "b", a record at 49 stays, "c" at 50 stays, and "b"
      // itself goes.
      const bool after =
          t < cursor->timestamp || (t == cursor->timestamp && r->sessionId > cursor->sessionId);
      return !after;
    });
  }
  const std::uint64_t size = std::clamp<std::uint64_t>(request.pageSize, 1, 100);
  const std::uint64_t total = remaining.size();
  // Any non-empty key sets the start to 0, even one that did not decode, so an unreadable key
  // shows the first page.
  const std::uint64_t start = request.cursorKey.empty() ? std::min(request.cursor, total) : 0;
  const std::uint64_t end = start + size;
  const std::uint64_t stop = std::min(end, total);
  const bool has_more = end < total;

  ordered_json sessions = ordered_json::array();
  for (std::uint64_t i = start; i < stop; ++i)
    sessions.push_back(record_to_sorted_json(*remaining[i]));
  const std::uint64_t count = stop - start;
  // Adds to the cursor the caller sent, not to `start`, so it counts records already shown while
  // paging by key: 20 plus a page of 20 gives 40. The sum stops at the maximum instead of
  // wrapping.
  const std::uint64_t next = request.cursor > std::numeric_limits<std::uint64_t>::max() - count
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : request.cursor + count;

  ordered_json page = ordered_json::object();
  page["hasMore"] = has_more;
  page["nextCursor"] = next;
  page["nextCursorKey"] =
      has_more && count > 0 ? encode_session_page_cursor(*remaining[stop - 1]) : std::string();
  page["sessions"] = std::move(sessions);
  return page;
}

}  // namespace tavrin::terminal_sessions
