#pragma once
// One page of the session list: a text filter over five fields, a
// self-contained cursor key that names the last record of the previous page
// (so paging stays stable while sessions are added in front), and the page
// answer with its keys in alphabetical order. Pure functions over the list
// refresh_sessions answered; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/terminal_sessions/session_record.h"

namespace tavrin::terminal_sessions {

struct SessionPageCursor {
  std::int64_t timestamp = 0;
  std::string sessionId;
};

// {"timestamp":…,"sessionId":…} in unpadded URL-safe base64.
std::string encode_session_page_cursor(const SessionRecord& record);
std::string encode_cursor(const SessionPageCursor& cursor);
// None for an empty text, anything that is not unpadded URL-safe base64,
// or bytes that are not an object with an integer timestamp and a text
// sessionId.
std::optional<SessionPageCursor> decode_session_page_cursor(std::string_view key);

struct PageRequest {
  std::uint64_t cursor = 0;
  std::string cursorKey;
  std::uint64_t pageSize = 0;
  std::string query;
};

// The page answer: hasMore, nextCursor, nextCursorKey, sessions (records
// with sorted keys).
nlohmann::ordered_json session_page(const std::vector<SessionRecord>& records,
                                    const PageRequest& request);

// Full Unicode lower case, as the filter compares texts.
std::string lower_for_filter(std::string_view s);

// Full Unicode lower case of the trimmed query matched against sessionName,
// agentId, workingDirectory, nativeSessionId and status.
bool record_matches(const SessionRecord& record, const std::string& lowered_query);

}  // namespace tavrin::terminal_sessions
