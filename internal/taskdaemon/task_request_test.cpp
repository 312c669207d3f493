// The task subcommand's request: which input each action reads, how much of
// it, what lands in the request, and the refusal texts.

#include "internal/taskdaemon/task_request.h"

#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::taskdaemon {
namespace {

// Equals the limit task_request.cpp passes for unlimited reads; that constant is local to its
// file, so it is repeated here.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Input that records each read and its limit.
struct Input {
  std::string text;
  std::vector<std::size_t> reads;
  InputReader reader() {
    // The lambda holds a pointer to this Input, so the Input must stay alive and in place while
    // the reader is in use.
    return [this](std::size_t limit) {
      reads.push_back(limit);
      return text.substr(0, std::min(limit, text.size()));
    };
  }
};

TaskFlags flags_for(std::string action) {
  TaskFlags f;
  f.action = std::move(action);
  return f;
}

TEST(TaskRequest, WhatEachActionReadsAndSends) {
  // reads lists the limits in call order, so an empty list means the input was never touched. The
  // optional fields default to none, so a row that leaves them out also checks that the action did
  // not set them.
  struct Case {
    const char* name;
    TaskFlags flags;
    std::string input;
    std::vector<std::size_t> reads;
    std::optional<std::string> session = {};
    std::optional<std::string> value = {};
    std::optional<std::string> job = {};
    std::string sessionId = {};
  };
  TaskFlags with_session = flags_for("session_status");
  with_session.session = R"( {"b":1, "a":"<"} )";
  // sessionId is left empty, so the session_ prefix of the action makes t1 the expected session
  // id.
  with_session.taskId = "t1";
  TaskFlags state_put = flags_for("state_put");
  state_put.key = "k";
  TaskFlags state_get = flags_for("state_get");
  state_get.key = "k";
  TaskFlags null_session = flags_for("session_start");
  // The text null is not an empty flag, so the flag branch is taken: nothing is read and no
  // session is sent. The same word on standard input gives "{}" instead, as a later row shows.
  null_session.session = "null";
  // Several inputs carry more than one check. "Session" with a capital S still matches the member,
  // and the text after that object is ignored. The state_put value keeps its leading space and the
  // spelling 1.0, while the second value, {}, is left out. The session_list row shows an id from
  // the payload reaching the request when no flag gives one.
  const Case cases[] = {
      {"ping reads an optional payload", flags_for("ping"), "", {kTaskPayloadLimit}},
      {"payload members are applied",
       flags_for("session_list"),
       R"({"sessionId":"s9"})",
       {kTaskPayloadLimit},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "s9"},
      {"a payload that does not decode is ignored", flags_for("list"), "[1]", {kTaskPayloadLimit}},
      {"--session is re-encoded and no input is read; task id stands in",
       with_session,
       "",
       {},
       R"({"b":1,"a":"\u003c"})",
       std::nullopt,
       std::nullopt,
       "t1"},
      {"--session null sends none", null_session, "", {}},
      {"session_start takes the SessionSpec under session",
       flags_for("session_start"),
       R"({"Session":{"x":[1]}} trailing)",
       {kAll},
       R"({"x":[1]})"},
      {"session_start with null input sends an empty spec",
       flags_for("session_start"),
       "null",
       {kAll},
       "{}"},
      {"session_start without a session member", flags_for("session_start"), "{}", {kAll}, "{}"},
      {"state_put keeps the first value verbatim",
       state_put,
       " {\"a\": 1.0} {}",
       {kAll},
       std::nullopt,
       " {\"a\": 1.0}"},
      {"state_get reads nothing", state_get, "{}", {}},
      {"submit re-encodes the job",
       flags_for("submit"),
       R"({"agentId":"a","x":1})",
       {kAll},
       std::nullopt,
       std::nullopt,
       R"({"apiUrl":"","agentId":"a","operation":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Input for each row keeps the recorded reads from adding up across cases.
    Input in{c.input, {}};
    auto r = build_task_request(c.flags, in.reader());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->action, c.flags.action);
    // Compares both the number of reads and their limits: 4194304 for a payload, kAll for a job, a
    // state value or a session request.
    EXPECT_EQ(in.reads, c.reads);
    EXPECT_EQ(r->session, c.session);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->job, c.job);
    EXPECT_EQ(r->sessionId, c.sessionId);
  }
}

TEST(TaskRequest, FlagsReachTheRequest) {
  // This action also reads a payload, here an empty one, and the flag values must come through it
  // unchanged.
  TaskFlags f = flags_for("session_resize");
  f.sessionId = "s1";
  // Both ids are set to show that the task id does not replace a session id that was given.
  f.taskId = "t1";
  f.cursor = 42;
  f.data = "aGk=";
  f.cols = 0x10050;  // only the low 16 bits count
  f.rows = 40;
  Input in{"", {}};
  auto r = build_task_request(f, in.reader());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sessionId, "s1");
  EXPECT_EQ(r->taskId, "t1");
  EXPECT_EQ(r->cursor, 42u);
  EXPECT_EQ(r->data, "aGk=");
  // 0x10050 & 0xFFFF leaves 0x50, which is 80.
  EXPECT_EQ(r->cols, 0x50);
  EXPECT_EQ(r->rows, 40);
}

TEST(TaskRequest, RefusalTexts) {
  struct Case {
    const char* name;
    TaskFlags flags;
    std::string input;
    std::string error;
  };
  TaskFlags bad_session = flags_for("session_status");
  // Valid JSON of the wrong kind, so the refusal comes from the type check; the "{" below fails
  // earlier, in the decoder.
  bad_session.session = "[1]";
  TaskFlags cut_session = flags_for("session_status");
  cut_session.session = "{";
  TaskFlags state_put = flags_for("state_put");
  // With the key present, the request gets past the key check and fails on the value itself.
  state_put.key = "k";
  // The prefix of each text tells which step refused: "session" is the flag, "session request" the
  // input of session_start. Blank input gives EOF, while a value that starts and breaks off gives
  // unexpected EOF. The two rows without a key have no prefix, since nothing was decoded.
  const Case cases[] = {
      {"--session not an object", bad_session, "",
       "decode session: json: cannot unmarshal array into Go value of type "
       "taskdaemon.SessionSpec"},
      {"--session cut short", cut_session, "", "decode session: unexpected EOF"},
      {"session request not an object", flags_for("session_start"), "[]",
       "decode session request: json: cannot unmarshal array into Go value of type "
       "struct { Session taskdaemon.SessionSpec \"json:\\\"session\\\"\" }"},
      {"session member not an object", flags_for("session_start"), R"({"session":5})",
       "decode session request: json: cannot unmarshal number into Go struct field "
       ".session of type taskdaemon.SessionSpec"},
      {"runtime payload must decode", flags_for("runtime_start"), "[",
       "decode runtime request: unexpected EOF"},
      {"job not an object", flags_for("submit"), "5",
       "decode task request: json: cannot unmarshal number into Go value of type "
       "agentjob.Request"},
      {"state value missing", state_put, " ", "decode state value: EOF"},
      {"state_put without a key", flags_for("state_put"), "{}", "state_put requires --key"},
      {"state_get without a key", flags_for("state_get"), "", "state_get requires --key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in{c.input, {}};
    auto r = build_task_request(c.flags, in.reader());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Covers both ways to the 60 second limit, the routing_ prefix and the one full name, and two
// actions that fall through to 15.
TEST(TaskRequest, CallTimeouts) {
  EXPECT_EQ(task_call_timeout("routing_prepare").count(), 60);
  EXPECT_EQ(task_call_timeout("api_catalog_refresh").count(), 60);
  EXPECT_EQ(task_call_timeout("ping").count(), 15);
  EXPECT_EQ(task_call_timeout("session_start").count(), 15);
}

}  // namespace
}  // namespace tavrin::taskdaemon
