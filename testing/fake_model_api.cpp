/*
 * Answers model API requests with canned replies. A single route hands each request to answer,
 * which copies the settings under the mutex, deals with the failing modes, and otherwise picks a
 * builder by the request's path. In kServe mode the builders give a fixed text or a set number of
 * numbered stream pieces. In kAgents mode the turn builders read the conversation from its end
 * into an Ask, then choose between a schema object, a file-writing tool call and a plain text. A
 * builder only describes its Reply, including delays and hooks.
 */
#include "testing/fake_model_api.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace tavrin::testing {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Bodies past this size are not decoded (tests send huge ones only to
// check size limits).
constexpr std::size_t kDecodeLimit = 1u << 20;

// A body that is too long, is not a JSON object or has no string under "model" yields the stock
// name, so a reply can still be built.
std::string body_model(const RecordedRequest& req) {
  if (req.body.size() > kDecodeLimit) return "fake-model";
  auto v = base::json::decode(req.body);
  if (!v || !v->value.is_object()) return "fake-model";
  auto it = v->value.find("model");
  if (it == v->value.end() || !it->is_string()) return "fake-model";
  return it->get<std::string>();
}

// Gemini asks for a stream in the path, so that is tested before the body and works even with an
// undecodable one. Only a JSON boolean counts: "stream": "true" gives false.
bool wants_stream(const RecordedRequest& req) {
  if (contains(req.path, ":streamGenerateContent")) return true;
  if (req.body.size() > kDecodeLimit) return false;
  auto v = base::json::decode(req.body);
  if (!v || !v->value.is_object()) return false;
  auto it = v->value.find("stream");
  return it != v->value.end() && it->is_boolean() && it->get<bool>();
}

std::string path_model(const std::string& path) {
  auto at = path.rfind("/models/");
  if (at == std::string::npos) return "fake-model";
  // The 8 is the length of "/models/". From /v1beta/models/abc:countTokens this leaves
  // abc:countTokens, and the next line cuts it to abc. Without a colon, find returns npos and the
  // whole rest is kept.
  std::string rest = path.substr(at + 8);
  return rest.substr(0, rest.find(':'));
}

Reply stream_reply(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.framing = Reply::Framing::kChunked;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The first piece has no delay and each later one waits gap, so 5 pieces with a gap of 100 ms
    // take about 400 ms.
    r.chunks.push_back({std::move(pieces[i]), i == 0 ? std::chrono::milliseconds(0) : gap});
  }
  return r;
}

// The blank line is what ends an event in the event stream format; without it a client would keep
// waiting for more of the same event.
std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
std::string event(const std::string& name, const std::string& json) {
  return "event: " + name + "\ndata: " + json + "\n\n";
}

Reply chat(const RecordedRequest& req, bool stream, int events, std::chrono::milliseconds gap) {
  std::string model = body_model(req);
  if (!stream) {
    return Reply::json(
        200,
        R"({"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":")" +
            model +
            R"(","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the fake upstream."},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":7,"total_tokens":16}})");
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < events; ++i) {
    pieces.push_back(data(R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","model":")" +
                          model + R"(","choices":[{"index":0,"delta":{"content":"tok)" +
                          std::to_string(i) + R"("}}]})"));
  }
  // The end mark joins the last piece instead of becoming one of its own, so the number of chunks
  // equals events and no extra gap or gate call arises. back() needs at least one piece, which
  // set_stream ensures by raising the count to 1.
  pieces.back() += data("[DONE]");
  return stream_reply(std::move(pieces), gap);
}

Reply responses(const RecordedRequest& req, bool stream, int events,
                std::chrono::milliseconds gap) {
  std::string model = body_model(req);
  if (!stream) {
    return Reply::json(
        200,
        R"({"id":"resp_fake","object":"response","status":"completed","model":")" + model +
            R"(","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello from the fake upstream."}]}]})");
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < events; ++i) {
    pieces.push_back(event(
        "response.output_text.delta",
        R"({"type":"response.output_text.delta","delta":"tok)" + std::to_string(i) + R"("})"));
  }
  // As in chat, the closing event travels with the last delta, which keeps one chunk for each
  // content event.
  pieces.back() += event(
      "response.completed",
      R"({"type":"response.completed","response":{"id":"resp_fake","model":")" + model + R"("}})");
  return stream_reply(std::move(pieces), gap);
}

Reply messages(const RecordedRequest& req, bool stream, int events, std::chrono::milliseconds gap) {
  std::string model = body_model(req);
  if (!stream) {
    return Reply::json(
        200,
        R"({"id":"msg_fake","type":"message","role":"assistant","model":")" + model +
            R"(","content":[{"type":"text","text":"Hello from the fake upstream."}],"stop_reason":"end_turn","usage":{"input_tokens":9,"output_tokens":7}})");
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < events; ++i) {
    std::string piece;
    // The opening event shares the first piece, and message_stop is added to the last. With events
    // at 1, a single chunk holds the start, the delta and the stop.
    if (i == 0) {
      piece =
          event("message_start", R"({"type":"message_start","message":{"id":"msg_fake","model":")" +
                                     model + R"("}})");
    }
    piece += event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tok)" +
            std::to_string(i) + R"("}})");
    pieces.push_back(std::move(piece));
  }
  pieces.back() += event("message_stop", R"({"type":"message_stop"})");
  return stream_reply(std::move(pieces), gap);
}

Reply gemini(const RecordedRequest& req, bool stream, int events, std::chrono::milliseconds gap) {
  // This protocol names the model in the path, not in the body. Its stream also has no closing
  // event: the pieces simply end.
  std::string model = path_model(req.path);
  auto candidate = [&](const std::string& text) {
    return R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + text +
           R"("}]}}],"modelVersion":")" + model + R"("})";
  };
  if (!stream) return Reply::json(200, candidate("Hello from the fake upstream."));
  std::vector<std::string> pieces;
  for (int i = 0; i < events; ++i) pieces.push_back(data(candidate("tok" + std::to_string(i))));
  return stream_reply(std::move(pieces), gap);
}


// ---- Whole turns for the real Agents ----

using nlohmann::json;

// Neither failure throws: an oversized body gives null and a malformed one a discarded value.
// member finds nothing in either, so a turn builder ends up with its plain answer.
json parse_body(const RecordedRequest& req) {
  if (req.body.size() > kDecodeLimit) return json();
  return json::parse(req.body, nullptr, false);
}

// The pointer leads into v itself, so v must outlive it; the turn builders keep the parsed body in
// a local for that reason. nullptr means that v is no object or lacks the key, while a key holding
// JSON null still gives a pointer.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Takes content written as a plain string or as a list of parts. Parts without a string "text" add
// nothing. The newline after each part keeps a path at the end of one from running into the next:
// parts a and b give "a\nb\n".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& part : v) {
      if (const json* t = member(part, "text"); t && t->is_string()) out += t->get<std::string>() + "\n";
    }
  }
  return out;
}

// What the last turn of the conversation asks for.
struct Ask {
  bool after_tool = false;  // the last thing sent is a tool's result
  std::string prompt;       // the last user text
};

// Whether the request offers a tool of that name.
bool offers_tool(const json& body, std::string_view name) {
  // The name may sit in three places: on the tool itself, inside its "function" object, or in an
  // entry of its "functionDeclarations" list. Looking in all three lets every turn builder share
  // this check.
  const json* tools = member(body, "tools");
  if (!tools || !tools->is_array()) return false;
  for (const auto& t : *tools) {
    if (const json* n = member(t, "name"); n && n->is_string() && *n == name) return true;
    if (const json* f = member(t, "function"))
      if (const json* n = member(*f, "name"); n && n->is_string() && *n == name) return true;
    if (const json* decls = member(t, "functionDeclarations"); decls && decls->is_array())
      for (const auto& d : *decls)
        if (const json* n = member(d, "name"); n && n->is_string() && *n == name) return true;
  }
  return false;
}

// The absolute path after the marker in the prompt; "" when none.
std::string write_target(const Ask& ask) {
  auto at = ask.prompt.find(FakeModelApi::kWriteFileMarker);
  // Once a tool result is in, there is no target any more. Otherwise the same prompt would ask for
  // the write again on each turn and the conversation would not end.
  if (ask.after_tool || at == std::string::npos) return "";
  std::string path = ask.prompt.substr(at + FakeModelApi::kWriteFileMarker.size());
  // The path stops at the first blank, quote or angle bracket: "write-file:/tmp/a.txt now" gives
  // /tmp/a.txt. A space right after the marker leaves an empty path, which the next line rejects
  // along with relative ones.
  path = path.substr(0, path.find_first_of(" \t\r\n\"'<>"));
  return path.starts_with("/") ? path : "";
}

// An object of the schema: strings kTitleText, numbers 1, booleans false.
json schema_example(const json& schema, int depth = 0) {
  const json* type = member(schema, "type");
  // A missing type, or one that is not a single string, is treated as an object.
  std::string t = type && type->is_string() ? type->get<std::string>() : "object";
  // Gemini schemas may write their types in capitals, such as OBJECT, so the comparison is made in
  // lower case.
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Objects at depths 0 to 7 are filled in. One at depth 8 falls through to the last lines and
  // becomes a string or an enum value, which bounds the recursion.
  if (t == "object" && depth < 8) {
    json out = json::object();
    if (const json* props = member(schema, "properties"); props && props->is_object())
      for (const auto& [k, v] : props->items()) out[k] = schema_example(v, depth + 1);
    return out;
  }
  if (t == "array") return json::array();
  if (t == "integer" || t == "number") return 1;
  if (t == "boolean") return false;
  // An enum limits the allowed values, so its first entry is used in place of the title text.
  if (const json* e = member(schema, "enum"); e && e->is_array() && !e->empty()) return (*e)[0];
  return std::string(FakeModelApi::kTitleText);
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  // A single-quoted shell word cannot contain a single quote, so each one closes the word, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Reply agent_stream(const std::vector<std::string>& events) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.framing = Reply::Framing::kChunked;
  // All events go out as one chunk, so an Agent's turn has no pauses between them.
  Chunk all;
  for (const auto& e : events) all.data += e;
  r.chunks.push_back(std::move(all));
  return r;
}

Reply anthropic_turn(const RecordedRequest& req) {
  const json body = parse_body(req);
  Ask ask;
  if (const json* msgs = member(body, "messages"); msgs && msgs->is_array()) {
    // Walking backwards, the first user message found is the latest one, and the loop stops there.
    // Tool results arrive inside user messages in this protocol, so the same message decides both
    // after_tool and the prompt.
    for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
      const json* role = member(*it, "role");
      if (!role || *role != "user") continue;
      const json* content = member(*it, "content");
      if (content && content->is_array())
        for (const auto& part : *content)
          if (const json* t = member(part, "type"); t && *t == "tool_result") ask.after_tool = true;
      ask.prompt = content ? text_of(*content) : "";
      break;
    }
  }
  std::string model = body_model(req);
  const json* format = member(body, "output_config");
  // Each step passes a missing parent on as nullptr, so a request without output_config ends with
  // no schema.
  format = format ? member(*format, "format") : nullptr;
  const json* schema = format ? member(*format, "schema") : nullptr;
  const std::string target = write_target(ask);
  json block, delta;
  std::string stop = "end_turn";
  // The schema is tested first: a request for a title may quote a prompt that holds the marker,
  // and it must still get JSON. A tool call needs both a target and an offered Write tool;
  // otherwise the plain text is sent.
  if (schema) {
    block = {{"type", "text"}, {"text", ""}};
    delta = {{"type", "text_delta"}, {"text", schema_example(*schema).dump()}};
  } else if (!target.empty() && offers_tool(body, "Write")) {
    block = {{"type", "tool_use"}, {"id", "toolu_fake_write"}, {"name", "Write"}, {"input", json::object()}};
    // Streamed tool input travels as JSON text in partial_json, while the block that opens it
    // carries an empty input object. Hence the dump into a string here.
    delta = {{"type", "input_json_delta"},
             {"partial_json", json{{"file_path", target}, {"content", FakeModelApi::kWrittenText}}.dump()}};
    stop = "tool_use";
  } else {
    block = {{"type", "text"}, {"text", ""}};
    delta = {{"type", "text_delta"}, {"text", FakeModelApi::kAnswerText}};
  }
  const json usage = {{"input_tokens", 12}, {"output_tokens", 6}};
  if (!wants_stream(req)) {
    // Without a stream, the opening block and its delta are folded into one finished block. The
    // tool input is parsed back, because here it must be an object and not a string.
    json content = block;
    if (block["type"] == "text") content["text"] = delta["text"];
    else content["input"] = json::parse(delta["partial_json"].get<std::string>());
    return Reply::json(200, json{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                 {"model", model}, {"content", json::array({content})},
                                 {"stop_reason", stop}, {"stop_sequence", nullptr}, {"usage", usage}}
                                .dump());
  }
  return agent_stream({
      event("message_start",
            json{{"type", "message_start"},
                 {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                              {"model", model}, {"content", json::array()}, {"stop_reason", nullptr},
                              {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}}
                .dump()),
      event("content_block_start",
            json{{"type", "content_block_start"}, {"index", 0}, {"content_block", block}}.dump()),
      event("content_block_delta",
            json{{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}.dump()),
      event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}}.dump()),
      event("message_delta", json{{"type", "message_delta"},
                                  {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", 6}}}}
                                 .dump()),
      event("message_stop", json{{"type", "message_stop"}}.dump()),
  });
}

Reply responses_turn(const RecordedRequest& req) {
  const json body = parse_body(req);
  Ask ask;
  if (const json* input = member(body, "input"); input && input->is_array()) {
    // The input is a flat list of items, read from the end until a tool output or a user message
    // turns up; whichever is later wins. A new user message after an old tool output thus counts
    // as a fresh prompt, and calls or assistant messages in between are passed over.
    for (auto it = input->rbegin(); it != input->rend(); ++it) {
      const json* type = member(*it, "type");
      const std::string t = type && type->is_string() ? type->get<std::string>() : "";
      // Matching the ending covers function_call_output as well as other tools' outputs named in
      // the same way.
      if (t.ends_with("_call_output")) {
        ask.after_tool = true;
        break;
      }
      const json* role = member(*it, "role");
      if (t == "message" && role && *role == "user") {
        if (const json* c = member(*it, "content")) ask.prompt = text_of(*c);
        break;
      }
    }
  } else if (input && input->is_string()) {
    // The protocol also allows the input to be a bare string, which is then the prompt itself.
    ask.prompt = input->get<std::string>();
  }
  const std::string model = body_model(req);
  const std::string target = write_target(ask);
  json item;
  if (!target.empty() && offers_tool(body, "exec_command")) {
    // The file is written through a shell command here. With %s, printf copies the text as it is,
    // adding no newline and reading no escapes, and both the text and the path are quoted for the
    // shell.
    const std::string cmd = "printf %s " + shell_quote(FakeModelApi::kWrittenText) + " > " + shell_quote(target);
    item = {{"type", "function_call"}, {"id", "fc_fake_write"}, {"call_id", "call_fake_write"},
            {"name", "exec_command"}, {"arguments", json{{"cmd", cmd}}.dump()}, {"status", "completed"}};
  } else {
    item = {{"type", "message"}, {"id", "msg_fake"}, {"role", "assistant"}, {"status", "completed"},
            {"content", json::array({{{"type", "output_text"}, {"text", FakeModelApi::kAnswerText},
                                      {"annotations", json::array()}}})}};
  }
  json response = {{"id", "resp_fake"}, {"object", "response"}, {"created_at", 1700000000},
                   {"status", "in_progress"}, {"model", model}, {"output", json::array()}};
  // response stays the opening state, with an empty output, for response.created. The copy becomes
  // the final state, used for response.completed and as the whole body when not streaming. Its
  // total of 18 is 12 input plus 6 output tokens.
  json done = response;
  done["status"] = "completed";
  done["output"] = json::array({item});
  done["usage"] = {{"input_tokens", 12}, {"input_tokens_details", {{"cached_tokens", 0}}},
                   {"output_tokens", 6}, {"output_tokens_details", {{"reasoning_tokens", 0}}},
                   {"total_tokens", 18}};
  if (!wants_stream(req)) return Reply::json(200, done.dump());
  std::vector<std::string> events = {
      event("response.created", json{{"type", "response.created"}, {"response", response}}.dump()),
      event("response.output_item.added",
            json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}}.dump())};
  // Only a text message gets a delta event. A function call goes straight from added to done, with
  // its arguments inside the item.
  if (item["type"] == "message") {
    events.push_back(event("response.output_text.delta",
                           json{{"type", "response.output_text.delta"}, {"item_id", "msg_fake"},
                                {"output_index", 0}, {"content_index", 0},
                                {"delta", FakeModelApi::kAnswerText}}
                               .dump()));
  }
  events.push_back(event("response.output_item.done",
                         json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}.dump()));
  events.push_back(event("response.completed", json{{"type", "response.completed"}, {"response", done}}.dump()));
  return agent_stream(events);
}

Reply gemini_turn(const RecordedRequest& req, bool stream) {
  const json body = parse_body(req);
  Ask ask;
  if (const json* contents = member(body, "contents"); contents && contents->is_array()) {
    for (auto it = contents->rbegin(); it != contents->rend(); ++it) {
      const json* parts = member(*it, "parts");
      if (!parts || !parts->is_array()) continue;
      bool result = false;
      // A functionResponse in any part marks the entry as a tool result, whatever its role, so
      // this is settled before the role is looked at. Entries with another role and no result are
      // passed over.
      for (const auto& p : *parts) result = result || member(p, "functionResponse") != nullptr;
      if (result) {
        ask.after_tool = true;
        break;
      }
      const json* role = member(*it, "role");
      if (role && *role == "user") {
        ask.prompt = text_of(*parts);
        break;
      }
    }
  }
  const json* config = member(body, "generationConfig");
  const json* schema = config ? member(*config, "responseJsonSchema") : nullptr;
  // The schema may come under either key; responseJsonSchema wins when both are present.
  if (!schema && config) schema = member(*config, "responseSchema");
  const std::string target = write_target(ask);
  json part;
  if (schema) {
    part = {{"text", schema_example(*schema).dump()}};
  } else if (!target.empty() && offers_tool(body, "write_file")) {
    part = {{"functionCall", {{"name", "write_file"},
                              {"args", {{"file_path", target}, {"content", FakeModelApi::kWrittenText}}}}}};
  } else {
    part = {{"text", FakeModelApi::kAnswerText}};
  }
  const json answer = {
      {"candidates", json::array({{{"content", {{"role", "model"}, {"parts", json::array({part})}}},
                                   {"finishReason", "STOP"}, {"index", 0}}})},
      {"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 6}, {"totalTokenCount", 18}}},
      {"modelVersion", path_model(req.path)}};
  if (!stream) return Reply::json(200, answer.dump());
  // The stream is a single data event holding the same object that the plain reply has as its
  // body.
  return agent_stream({data(answer.dump())});
}

}  // namespace

FakeModelApi::FakeModelApi(std::unique_ptr<HttpServer> server) : server_(std::move(server)) {}

base::Result<std::unique_ptr<FakeModelApi>> FakeModelApi::start(HttpServerOptions options) {
  auto server = HttpServer::start(std::move(options));
  if (!server) return base::error(server.error());
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<FakeModelApi> api(new FakeModelApi(std::move(*server)));
  // The handler keeps a plain pointer to the object. It sits on the heap, so the pointer stays
  // right when the unique_ptr is moved out to the caller.
  FakeModelApi* raw = api.get();
  api->server_->route("", "*", [raw](const RecordedRequest& req) { return raw->answer(req); });
  return api;
}

// The path is appended as given, so it must bring its own leading slash.
std::string FakeModelApi::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
}

// Only the mode changes; the event count, gap, gate and last status are kept for later use.
void FakeModelApi::serve() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kServe;
}

void FakeModelApi::serve_agents() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kAgents;
}

// Mode and status change under one lock, so answer cannot pair kStatus with an earlier status.
void FakeModelApi::fail_with(int status) {
  std::lock_guard lock(mu_);
  mode_ = Mode::kStatus;
  status_ = status;
}

void FakeModelApi::hang() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kHang;
}

void FakeModelApi::drop() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kDrop;
}

void FakeModelApi::set_stream(int events, std::chrono::milliseconds gap) {
  std::lock_guard lock(mu_);
  // Zero or a negative count becomes 1, because the stream builders add their closing events to
  // the last piece and need one to exist.
  events_ = std::max(1, events);
  gap_ = gap;
}

// An empty function removes the gate. Replies already built keep the copy they were given.
void FakeModelApi::set_stream_gate(std::function<void(int)> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

Reply FakeModelApi::answer(const RecordedRequest& req) {
  Mode mode;
  int status, events;
  std::chrono::milliseconds gap;
  std::function<void(int)> gate;
  {
    // The settings are copied as one consistent set and the mutex is released before a reply is
    // built. The gate later runs without this lock too, so the setters stay usable while it
    // blocks.
    std::lock_guard lock(mu_);
    mode = mode_;
    status = status_;
    events = events_;
    gap = gap_;
    gate = gate_;
  }
  // The failing modes return before the path or body is examined, so they apply to unknown paths
  // as well.
  switch (mode) {
    case Mode::kHang:
      return Reply::hanging();
    case Mode::kDrop: {
      Reply r;
      r.drop = true;
      return r;
    }
    case Mode::kStatus:
      return Reply::json(status, R"({"error":{"message":"fake upstream failure","code":)" +
                                     std::to_string(status) + "}}");
    case Mode::kServe:
    case Mode::kAgents:
      break;
  }
  bool stream = wants_stream(req);
  const std::string& p = req.path;
  Reply r;
  // Token counts are the same in both serving modes. The kAgents branches must stand before the
  // plain ones, since they test for the same path endings. They return at once, so the gate, event
  // count and gap have no effect on them. Chat completions has no turn of its own and is answered
  // alike in both modes.
  if (p.ends_with("/messages/count_tokens")) {
    return Reply::json(200, R"({"input_tokens":12})");
  } else if (contains(p, "/models/") && p.ends_with(":countTokens")) {
    return Reply::json(200, R"({"totalTokens":12})");
  } else if (mode == Mode::kAgents && p.ends_with("/messages")) {
    return anthropic_turn(req);
  } else if (mode == Mode::kAgents && p.ends_with("/responses")) {
    return responses_turn(req);
  } else if (mode == Mode::kAgents && contains(p, "/models/") &&
             (p.ends_with(":generateContent") || p.ends_with(":streamGenerateContent"))) {
    return gemini_turn(req, p.ends_with(":streamGenerateContent"));
  } else if (p.ends_with("/chat/completions")) {
    r = chat(req, stream, events, gap);
  } else if (p.ends_with("/responses")) {
    r = responses(req, stream, events, gap);
  } else if (p.ends_with("/messages")) {
    r = messages(req, stream, events, gap);
  } else if (contains(p, "/models/") &&
             (p.ends_with(":generateContent") || p.ends_with(":streamGenerateContent"))) {
    r = gemini(req, stream, events, gap);
  } else {
    return Reply::text(404, "no route");
  }
  if (gate) {
    // Counting starts at 1 because the first chunk is not held back: 5 chunks give the calls 1, 2,
    // 3 and 4. Each hook captures its own copy of the gate, as the local one is gone by the time
    // the chunks are sent.
    for (std::size_t i = 1; i < r.chunks.size(); ++i) {
      r.chunks[i].before = [gate, i] { gate(static_cast<int>(i)); };
    }
  }
  return r;
}

}  // namespace tavrin::testing
