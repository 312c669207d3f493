#pragma once
// The saved sessions of a long-time user: ended sessions as months of use
// leave them in the daemon's state.db, written in one transaction.
// Header-only; the program that includes it links tavrin_agentsession and
// tavrin_localstore.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/agentsession/persist.h"
#include "internal/agentsession/record.h"
#include "internal/localstore/store.h"

namespace tavrin::testing {

inline std::string ended_session_uuid(int i, int salt) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", i * 2654435761u, salt & 0xffff,
                i & 0xfff, (i >> 12) & 0xfff, i * 40503 + salt);
  return buf;
}

// Ended session number `i`: a native id, a token, an endpoint, a title, a
// working directory. Titles repeat every 97 sessions and directories every
// 211, so a search finds a known share of them.
inline agentsession::Session ended_session(int i) {
  agentsession::Session s;
  s.sessionId = "session-" + ended_session_uuid(i, 1);
  s.agentId = i % 3 == 0 ? "codex" : "claude";
  s.agentVersion = "2.0.14";
  s.name = "Fix the build of project " + std::to_string(i % 97) + " and its tests";
  s.workingDirectory = "/home/user/projects/app-" + std::to_string(i % 211);
  s.resumeSupported = true;
  s.resumeMode = "native";
  s.nativeSessionProfile = R"({"store":"projects","resume":["--resume","{id}"]})";
  s.status = i % 5 == 0 ? "stopped" : "exited";
  s.pid = 10000 + i;
  s.nativeSessionId = ended_session_uuid(i, 2);
  s.nativeSessionState = "confirmed";
  s.resumabilityState = "resumable";
  s.endpoint = "127.0.0.1:" + std::to_string(30000 + i % 30000);
  s.token = "tok" + ended_session_uuid(i, 3);
  s.startedAt = "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:0" +
                std::to_string(i % 10) + ":00.123456789Z";
  s.lastOpenedAt = s.startedAt;
  s.stoppedAt = "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T11:0" +
                std::to_string(i % 10) + ":00.5Z";
  return s;
}

// Writes ended sessions 0 .. count-1 into `db_path` (created when missing);
// their saved payloads come to `bytes`. Errors go to stderr.
inline bool fill_ended_sessions(const std::string& db_path, int count, std::size_t& bytes) {
  auto store = localstore::Store::Open(db_path);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return false;
  }
  std::vector<localstore::SessionRow> rows;
  bytes = 0;
  for (int i = 0; i < count; ++i) {
    agentsession::SavedForm next;
    auto row = agentsession::session_row(**store, ended_session(i), {}, next);
    if (!row || !*row) return false;
    bytes += (*row)->Payload.size();
    rows.push_back(std::move(**row));
  }
  auto w = (*store)->UpsertSessions(rows);
  (void)(*store)->Close();
  if (!w) std::fprintf(stderr, "write: %s\n", w.error().message().c_str());
  return w.has_value();
}

}  // namespace tavrin::testing
