#include "internal/taskdaemon/protocol.h"

#include <limits>

#include "internal/base/json.h"

namespace tavrin::taskdaemon {

namespace json = base::json;
using base::Error;

namespace {

// Builds one compact object member by member.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}
  void text(std::string_view key, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    member(key);
    out_ += json::quote(v);
  }
  void integer(std::string_view key, std::int64_t v, bool always = false) {
    if (v == 0 && !always) return;
    member(key);
    out_ += std::to_string(v);
  }
  void unsigned_integer(std::string_view key, std::uint64_t v) {
    if (v == 0) return;
    member(key);
    out_ += std::to_string(v);
  }
  void boolean(std::string_view key, bool v, bool always = false) {
    if (!v && !always) return;
    member(key);
    out_ += v ? "true" : "false";
  }
  void raw(std::string_view key, const std::optional<std::string>& v) {
    if (!v || v->empty()) return;
    member(key);
    out_ += compact_or_null(*v);
  }
  void raw_list(std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    member(key);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      out_ += compact_or_null(items[i]);
    }
    out_ += ']';
  }
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  static std::string compact_or_null(const std::string& raw) {
    auto c = json::compact_go(raw);
    return c ? std::move(*c) : std::string("null");
  }
  void member(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    out_ += json::quote(key);
    out_ += ':';
  }
  std::string out_;
};

// Typed member readers over one decoded object, in Go's wording.
class ObjectReader {
 public:
  ObjectReader(const json::Value& obj, const std::vector<json::RawMember>& raw,
               std::string_view type)
      : obj_(obj), raw_(raw), type_(type) {}

  Result<void> text(std::string_view name, std::string& out) {
    auto v = json::get_string(obj_, name, field(name));
    if (!v) return base::error(v.error());
    if (*v) out = std::move(**v);
    return {};
  }
  Result<void> int64(std::string_view name, std::int64_t& out) {
    auto v = json::get_int64(obj_, name, field(name));
    if (!v) return base::error(v.error());
    if (*v) out = **v;
    return {};
  }
  Result<void> uint64(std::string_view name, std::uint64_t& out) {
    auto v = json::get_uint64(obj_, name, field(name));
    if (!v) return base::error(v.error());
    if (*v) out = **v;
    return {};
  }
  Result<void> uint16(std::string_view name, std::uint16_t& out) {
    auto v = json::get_uint64(obj_, name, field(name));
    if (!v) {
      // Negative numbers and other kinds: the reader's own text, with the
      // field's real type.
      std::string msg = v.error().message();
      auto pos = msg.rfind("of type ");
      if (pos != std::string::npos) msg = msg.substr(0, pos) + "of type uint16";
      return base::error(msg);
    }
    if (*v) {
      if (**v > std::numeric_limits<std::uint16_t>::max()) {
        return base::error(
            json::unmarshal_error("number " + std::to_string(**v), field(name), "uint16"));
      }
      out = static_cast<std::uint16_t>(**v);
    }
    return {};
  }
  Result<void> boolean(std::string_view name, bool& out) {
    auto v = json::get_bool(obj_, name, field(name));
    if (!v) return base::error(v.error());
    if (*v) out = **v;
    return {};
  }
  // Any JSON value, verbatim; null is kept as "null".
  Result<void> raw(std::string_view name, std::optional<std::string>& out) {
    const json::RawMember* m = json::find_member(raw_, name);
    if (m == nullptr) return {};
    auto c = json::compact_go(m->raw);
    if (!c) return base::error(c.error());
    out = std::move(*c);
    return {};
  }
  // A record: an object, or null (left unset).
  Result<void> record(std::string_view name, std::string_view go_type,
                      std::optional<std::string>& out) {
    const json::Value* v = json::find_member(obj_, name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return base::error(mismatch(*v, name, go_type));
    return raw(name, out);
  }
  // A list of records, each re-encoded.
  Result<void> record_list(std::string_view name, std::string_view go_type,
                           std::vector<std::string>& out) {
    const json::Value* v = json::find_member(obj_, name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return base::error(mismatch(*v, name, "[]" + std::string(go_type)));
    out.clear();
    for (const auto& el : *v) {
      if (!el.is_object() && !el.is_null()) return base::error(mismatch(el, name, go_type));
      out.push_back(json::marshal(el));
    }
    return {};
  }

 private:
  std::string field(std::string_view name) const {
    return std::string(type_) + "." + std::string(name);
  }
  Error mismatch(const json::Value& v, std::string_view name, std::string_view go_type) const {
    return json::unmarshal_error(json::kind_name(v), field(name), go_type);
  }

  const json::Value& obj_;
  const std::vector<json::RawMember>& raw_;
  std::string_view type_;
};

// The first value of `text` as an object with its raw members; JSON null
// reads as an empty object (Go leaves the record unchanged).
struct ObjectDoc {
  json::Value value;
  std::vector<json::RawMember> raw;
};

Result<ObjectDoc> decode_object(std::string_view text, std::string_view go_type) {
  auto decoded = json::decode(text);
  if (!decoded) return base::error(decoded.error());
  ObjectDoc doc;
  if (decoded->value.is_null()) {
    doc.value = json::Value::object();
    return doc;
  }
  if (!decoded->value.is_object()) {
    return base::error(json::unmarshal_error(json::kind_name(decoded->value),
                                             "taskdaemon." + std::string(go_type)));
  }
  auto raw = json::raw_members(text.substr(0, decoded->end));
  if (!raw) return base::error(raw.error());
  doc.value = std::move(decoded->value);
  doc.raw = std::move(*raw);
  return doc;
}

}  // namespace

std::string encode_request(const Request& r) {
  ObjectWriter w;
  w.integer("version", r.version, true);
  w.text("action", r.action, true);
  w.text("taskId", r.taskId);
  w.raw("job", r.job);
  w.text("key", r.key);
  w.raw("value", r.value);
  w.raw("session", r.session);
  w.text("sessionId", r.sessionId);
  w.text("nativeSessionId", r.nativeSessionId);
  w.integer("sessionCursor", r.sessionCursor);
  w.text("sessionCursorKey", r.sessionCursorKey);
  w.integer("sessionPageSize", r.sessionPageSize);
  w.text("sessionQuery", r.sessionQuery);
  w.text("recoveryAgentId", r.recoveryAgentId);
  w.text("recoveryDirectory", r.recoveryDirectory);
  w.text("sessionName", r.sessionName);
  w.text("attachmentId", r.attachmentId);
  w.text("attachmentKind", r.attachmentKind);
  w.unsigned_integer("cursor", r.cursor);
  w.text("data", r.data);
  w.unsigned_integer("cols", r.cols);
  w.unsigned_integer("rows", r.rows);
  w.text("agentId", r.agentId);
  w.raw("proxy", r.proxy);
  w.raw("runtime", r.runtime);
  return w.finish();
}

std::string encode_response(const Response& r) {
  ObjectWriter w;
  w.boolean("ok", r.ok, true);
  w.text("version", r.version);
  w.text("startedAt", r.startedAt);
  w.text("executable", r.executable);
  w.text("workerPath", r.workerPath);
  w.text("error", r.error);
  w.raw("task", r.task);
  w.raw_list("tasks", r.tasks);
  w.raw("value", r.value);
  w.raw("session", r.session);
  w.raw_list("sessions", r.sessions);
  w.integer("nextCursor", r.nextCursor);
  w.text("nextCursorKey", r.nextCursorKey);
  w.boolean("hasMore", r.hasMore);
  w.raw_list("recovery", r.recovery);
  w.raw("attach", r.attach);
  w.raw("runtime", r.runtime);
  w.raw_list("runtimes", r.runtimes);
  w.text("log", r.log);
  return w.finish();
}

Result<Request> decode_request(std::string_view text) {
  auto doc = decode_object(text, "Request");
  if (!doc) return base::error(doc.error());
  ObjectReader in(doc->value, doc->raw, "Request");
  Request r;
  for (auto step : {
           in.int64("version", r.version),
           in.text("action", r.action),
           in.text("taskId", r.taskId),
           in.record("job", "agentjob.Request", r.job),
           in.text("key", r.key),
           in.raw("value", r.value),
           in.record("session", "taskdaemon.SessionSpec", r.session),
           in.text("sessionId", r.sessionId),
           in.text("nativeSessionId", r.nativeSessionId),
           in.int64("sessionCursor", r.sessionCursor),
           in.text("sessionCursorKey", r.sessionCursorKey),
           in.int64("sessionPageSize", r.sessionPageSize),
           in.text("sessionQuery", r.sessionQuery),
           in.text("recoveryAgentId", r.recoveryAgentId),
           in.text("recoveryDirectory", r.recoveryDirectory),
           in.text("sessionName", r.sessionName),
           in.text("attachmentId", r.attachmentId),
           in.text("attachmentKind", r.attachmentKind),
           in.uint64("cursor", r.cursor),
           in.text("data", r.data),
           in.uint16("cols", r.cols),
           in.uint16("rows", r.rows),
           in.text("agentId", r.agentId),
           in.raw("proxy", r.proxy),
           in.record("runtime", "taskdaemon.RuntimeSpec", r.runtime),
       }) {
    if (!step) return base::error(step.error());
  }
  return r;
}

Result<Request> decode_task_payload(std::string_view text) {
  auto doc = decode_object(text, "taskPayload");
  if (!doc) return base::error(doc.error());
  ObjectReader in(doc->value, doc->raw, "taskPayload");
  Request r;
  for (auto step : {
           in.text("sessionId", r.sessionId),
           in.text("nativeSessionId", r.nativeSessionId),
           in.text("recoveryAgentId", r.recoveryAgentId),
           in.text("recoveryDirectory", r.recoveryDirectory),
           in.int64("sessionCursor", r.sessionCursor),
           in.text("sessionCursorKey", r.sessionCursorKey),
           in.int64("sessionPageSize", r.sessionPageSize),
           in.text("sessionQuery", r.sessionQuery),
           in.text("attachmentId", r.attachmentId),
           in.text("attachmentKind", r.attachmentKind),
           in.text("sessionName", r.sessionName),
           in.text("agentId", r.agentId),
           in.uint64("cursor", r.cursor),
           in.text("data", r.data),
           in.uint16("cols", r.cols),
           in.uint16("rows", r.rows),
           in.raw("proxy", r.proxy),
           in.raw("value", r.value),
           in.record("runtime", "taskdaemon.RuntimeSpec", r.runtime),
       }) {
    if (!step) return base::error(step.error());
  }
  return r;
}

void apply_task_payload(const Request& p, Request& r) {
  r.sessionId = p.sessionId;
  r.nativeSessionId = p.nativeSessionId;
  r.recoveryAgentId = p.recoveryAgentId;
  r.recoveryDirectory = p.recoveryDirectory;
  r.sessionCursor = p.sessionCursor;
  r.sessionCursorKey = p.sessionCursorKey;
  r.sessionPageSize = p.sessionPageSize;
  r.sessionQuery = p.sessionQuery;
  r.attachmentId = p.attachmentId;
  r.attachmentKind = p.attachmentKind;
  r.sessionName = p.sessionName;
  r.agentId = p.agentId;
  r.cursor = p.cursor;
  r.data = p.data;
  r.cols = p.cols;
  r.rows = p.rows;
  r.proxy = p.proxy;
  r.value = p.value;
  r.runtime = p.runtime;
}

Result<Response> decode_response(std::string_view text) {
  auto doc = decode_object(text, "Response");
  if (!doc) return base::error(doc.error());
  ObjectReader in(doc->value, doc->raw, "Response");
  Response r;
  for (auto step : {
           in.boolean("ok", r.ok),
           in.text("version", r.version),
           in.text("startedAt", r.startedAt),
           in.text("executable", r.executable),
           in.text("workerPath", r.workerPath),
           in.text("error", r.error),
           in.record("task", "taskdaemon.Task", r.task),
           in.record_list("tasks", "taskdaemon.Task", r.tasks),
           in.raw("value", r.value),
           in.record("session", "taskdaemon.Session", r.session),
           in.record_list("sessions", "taskdaemon.Session", r.sessions),
           in.int64("nextCursor", r.nextCursor),
           in.text("nextCursorKey", r.nextCursorKey),
           in.boolean("hasMore", r.hasMore),
           in.record_list("recovery", "taskdaemon.RecoveryCandidate", r.recovery),
           in.record("attach", "taskdaemon.AttachInfo", r.attach),
           in.record("runtime", "taskdaemon.Runtime", r.runtime),
           in.record_list("runtimes", "taskdaemon.Runtime", r.runtimes),
           in.text("log", r.log),
       }) {
    if (!step) return base::error(step.error());
  }
  return r;
}

}  // namespace tavrin::taskdaemon
