#pragma once
// One command invocation's arguments and their reader, shared by the
// desktop's command table and the toolkit's built-in window commands.
//
// Readers of one command's JSON arguments. A reader is made per invocation;
// each read takes one key of the top-level argument object and decodes it
// as its kind. The first read that fails records the argument error
//   invalid args `<key>` for command `<name>`: <cause>
// and every later read is skipped (answers a default), so a handler reads
// its arguments in table order and then checks the reader once.
//
// Causes: a missing required key gives "command <name> missing required key
// <key>"; a value of the wrong type "invalid type: <what>, expected <kind>";
// a number out of the kind's range "invalid value: integer `<n>`, expected
// <kind>"; a bytes payload "command <name> expected a value for key <key>
// but the IPC call used a bytes payload". An optional argument whose key is
// missing or null is absent. Keys that no read names are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::desktop_shell {

// The text of the last member `key` of the JSON object text `object`, as
// it stands there; nullopt when the text is no object or has no such member.
std::optional<std::string_view> json_member_text(std::string_view object, std::string_view key);

// One invocation's arguments as the toolkit received them.
struct CommandArgs {
  // The top-level JSON object of the invocation; null when the page sent
  // none (commands without arguments accept that).
  nlohmann::json value;
  // The page sent raw bytes instead of a JSON object: every JSON argument
  // then fails with the bytes-payload cause.
  bool bytes_payload = false;
  // The page load the call came from; channel arguments are bound to it.
  uint64_t page_load = 0;
  // The JSON text `value` was read from, when the call arrived as text
  // (empty otherwise): a record's strict reader sees it as it was sent,
  // a key given twice included, which `value` no longer shows.
  std::string text = {};
};

class ArgReader {
 public:
  // `args` must outlive the reader.
  ArgReader(std::string_view command, const CommandArgs& args) : command_(command), args_(args) {}
  ArgReader(std::string_view command, CommandArgs&& args) = delete;

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  bool boolean(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);
  // Unsigned machine word (64 bits here).
  uint64_t usize(std::string_view key);
  uint16_t u16(std::string_view key);
  uint64_t u64(std::string_view key);
  std::optional<uint64_t> optional_u64(std::string_view key);
  // Any finite JSON number.
  double number(std::string_view key);
  // Any JSON value; null is a value.
  nlohmann::json value(std::string_view key);
  std::vector<std::string> text_list(std::string_view key);
  std::map<std::string, std::string> text_map(std::string_view key);
  // A record argument: a JSON object, kept whole for its owner to decode.
  // `record` names the record in the cause ("struct <record>").
  nlohmann::json record(std::string_view key, std::string_view record);
  std::optional<nlohmann::json> optional_record(std::string_view key, std::string_view record);
  // The same record argument as JSON text for its owner's strict reader:
  // the text the caller sent (the last of the key's members, as `value`
  // holds it) when the call came as text, else `value`'s own text. Empty
  // after a failed read.
  std::string record_text(std::string_view key, std::string_view record);
  // A list of strict records, each read with base::strict::read<T>, so in
  // every form T takes (an array form included), and kept as given; the
  // records as read go to `read` when it is given. The first element that
  // does not read fails the argument with the strict reader's message as
  // the cause.
  template <class T>
  std::vector<nlohmann::json> record_list(std::string_view key, std::vector<T>* read = nullptr) {
    std::vector<nlohmann::json> items = list(key);
    for (const auto& item : items) {
      auto record = base::strict::read<T>(
          item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      if (!record) {
        fail(key, record.error().message());
        if (read) read->clear();
        return {};
      }
      if (read) read->push_back(std::move(*record));
    }
    return items;
  }
  ChannelRef channel(std::string_view key);

  // Refuses a value that was read but is not allowed: records the argument
  // error with `cause` (unless an earlier read failed).
  void refuse(std::string_view key, std::string_view cause) { fail(key, cause); }

  const std::string& command() const { return command_; }
  explicit operator bool() const { return !failure_; }
  // REQUIRES: a read failed.
  std::unexpected<base::Error> failure() const { return base::error(*failure_); }

 private:
  // The present value under `key`, or null after recording why there is
  // none. `optional`: a missing key or null value is absent, not an error.
  const nlohmann::json* lookup(std::string_view key, bool optional);
  // The elements of a required list argument; none after a failure.
  std::vector<nlohmann::json> list(std::string_view key);
  void fail(std::string_view key, std::string_view cause);

  std::string command_;
  const CommandArgs& args_;
  std::optional<std::string> failure_;
};

// The strict reader's descriptions used in the causes ("string \"x\"", "integer `5`").
std::string describe_json_value(const nlohmann::json& value);

}  // namespace tavrin::desktop_shell
