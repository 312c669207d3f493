#include "testing/fake_model_api.h"

#include "internal/base/json.h"

namespace tavrin::testing {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Bodies past this size are not decoded (tests send huge ones only to
// check size limits).
constexpr std::size_t kDecodeLimit = 1u << 20;

std::string body_model(const RecordedRequest& req) {
  if (req.body.size() > kDecodeLimit) return "fake-model";
  auto v = base::json::decode(req.body);
  if (!v || !v->value.is_object()) return "fake-model";
  auto it = v->value.find("model");
  if (it == v->value.end() || !it->is_string()) return "fake-model";
  return it->get<std::string>();
}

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
  std::string rest = path.substr(at + 8);
  return rest.substr(0, rest.find(':'));
}

Reply stream_reply(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.framing = Reply::Framing::kChunked;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    r.chunks.push_back({std::move(pieces[i]), i == 0 ? std::chrono::milliseconds(0) : gap});
  }
  return r;
}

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

}  // namespace

FakeModelApi::FakeModelApi(std::unique_ptr<HttpServer> server) : server_(std::move(server)) {}

base::Result<std::unique_ptr<FakeModelApi>> FakeModelApi::start(HttpServerOptions options) {
  auto server = HttpServer::start(std::move(options));
  if (!server) return base::error(server.error());
  std::unique_ptr<FakeModelApi> api(new FakeModelApi(std::move(*server)));
  FakeModelApi* raw = api.get();
  api->server_->route("", "*", [raw](const RecordedRequest& req) { return raw->answer(req); });
  return api;
}

std::string FakeModelApi::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
}

void FakeModelApi::serve() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kServe;
}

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
  events_ = std::max(1, events);
  gap_ = gap;
}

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
    std::lock_guard lock(mu_);
    mode = mode_;
    status = status_;
    events = events_;
    gap = gap_;
    gate = gate_;
  }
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
      break;
  }
  bool stream = wants_stream(req);
  const std::string& p = req.path;
  Reply r;
  if (p.ends_with("/chat/completions")) {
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
    for (std::size_t i = 1; i < r.chunks.size(); ++i) {
      r.chunks[i].before = [gate, i] { gate(static_cast<int>(i)); };
    }
  }
  return r;
}

}  // namespace tavrin::testing
