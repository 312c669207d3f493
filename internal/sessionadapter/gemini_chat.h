#pragma once
// Gemini CLI's chat files read as a stream, in pieces: a chat of any size is
// read in bounded memory, keeping only what the reader uses of each record
// (its id, names and the kinds and ids of its messages) and passing over
// message contents unkept. Syntax, escapes, numbers and the depth limit are
// checked as base::json's decoder checks them, so a chat this reader refuses
// is one that the decoder refuses too.
//
// Texts that are kept are cut after 64 KiB; keys longer than 64 bytes name
// no member that the reader uses.

#include <string>

#include "internal/base/errors.h"

namespace tavrin::sessionadapter::internal {

struct ChatMetadata {
  std::string id, name;
  bool resumable = false;
};

// The whole chat: a stream of records, only a content valid to its end
// counting (anything else gives empty metadata). Errors are the reading's
// ("read <path>: ...").
base::Result<ChatMetadata> read_chat_metadata(int fd, const std::string& path);

// The session id that the chat was created with: the first id-pattern
// `sessionId` (of a record or its `$set`) in document order. Reading stops
// there, so only the start of a chat is read; "" when none comes before the
// end or the first fault.
std::string read_chat_id(int fd);

}  // namespace tavrin::sessionadapter::internal
