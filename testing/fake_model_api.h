#pragma once
// Fake upstream model APIs for tests and benchmarks, on 127.0.0.1: OpenAI
// chat completions and responses, Anthropic messages and Gemini
// generateContent, each answering in JSON or, when asked to stream, as an
// event stream in that protocol's own event form. A scenario switches the
// whole server to failing (any status), hanging or dropping connections.
// Every request is kept in the log of the underlying HttpServer.
//
// Paths answered (any prefix before them, so a base URL may carry one):
//   .../chat/completions  .../responses  .../messages  .../messages/count_tokens
//   .../models/<model>:generateContent  .../models/<model>:streamGenerateContent
//   .../models/<model>:countTokens
// A request streams when its JSON body has "stream": true, or for
// :streamGenerateContent. Anything else gets 404 "no route".
//
// With serve_agents() the messages, responses and Gemini answers are whole
// turns as the real Agents expect them (every event of the protocol, usage,
// stop reasons), chosen from the request:
//   - a prompt holding kWriteFileMarker followed by an absolute path asks
//     for the Agent's own file-writing tool (Claude Code's Write, Codex's
//     exec_command, Gemini's write_file) to put kWrittenText there;
//   - once the request carries the tool's result, or for any other prompt,
//     the answer is kAnswerText;
//   - a request that demands JSON of a schema (titles, routing classifiers)
//     gets an object of that schema, its strings kTitleText.
//
// Threads: as HttpServer; the setters may be called at any time and apply
// to requests that arrive afterwards.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "testing/http_server.h"

namespace tavrin::testing {

class FakeModelApi {
 public:
  enum class Mode { kServe, kAgents, kStatus, kHang, kDrop };

  static constexpr std::string_view kWriteFileMarker = "write-file:";
  static constexpr std::string_view kWrittenText = "written by the fake model\n";
  static constexpr std::string_view kAnswerText = "Fake model answer: all done.";
  static constexpr std::string_view kTitleText = "Fake model title";

  static base::Result<std::unique_ptr<FakeModelApi>> start(HttpServerOptions options = {});

  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "") const;
  uint16_t port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  size_t request_count() const { return server_->request_count(); }

  void serve();
  // Answers real Agents' turns (see above); fail_with, hang and drop take
  // over from it as from serve(), and serve_agents() comes back.
  void serve_agents();
  // Every request gets `status` with a small JSON error body.
  void fail_with(int status);
  void hang();
  void drop();

  // Streamed answers: `events` content events (then the closing ones), the
  // first at once and each later one `gap` after the one before.
  void set_stream(int events, std::chrono::milliseconds gap);
  // Called with i before the i-th piece of a streamed answer (i from 1; the
  // first goes at once), on the connection's thread; it may block.
  void set_stream_gate(std::function<void(int)> gate);

 private:
  explicit FakeModelApi(std::unique_ptr<HttpServer> server);
  Reply answer(const RecordedRequest& req);

  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kServe;          // guarded by mu_
  int status_ = 500;                  // guarded by mu_
  int events_ = 5;                    // guarded by mu_
  std::chrono::milliseconds gap_{0};  // guarded by mu_
  std::function<void(int)> gate_;     // guarded by mu_
};

}  // namespace tavrin::testing
