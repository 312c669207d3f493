#pragma once
// The Codex app-server observer: Codex announces each new conversation
// thread on its control socket (a WebSocket over a unix-domain socket in
// Codex's home). For a new Codex session the daemon listens there for up to
// about 30 s and binds the first new thread whose directory matches exactly
// one running Codex session that has no native id yet, once the session's
// own Codex is a client of the app-server and no other client works in
// that folder, neither now nor when the thread was created (a Codex
// thread id is a UUID version 7 and tells when). One app-server serves
// every Codex of the home and writes
// every rollout, so the clients (the socket's peers), not the holders of
// the file, tell whose a thread is. The observer dials only after the
// session's Codex is connected, since the server takes the name of its
// first client for what it sends upstream. Beyond the initialize handshake
// it sends nothing.
//
// Thread rule: the pending test and the binding take the server's main
// mutex; the socket is dialled, read and written without it.

#include <optional>
#include <string>
#include <string_view>

#include "internal/agentsession/table.h"

namespace tavrin::agentsession {

// Sent once the socket is open, then after the answer with id 1.
inline constexpr std::string_view kCodexInitialize =
    R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tavrin-session-observer",)"
    R"("title":"Tavrin","version":"1"},"capabilities":{"experimentalApi":true}}})";
inline constexpr std::string_view kCodexInitialized = R"({"method":"initialized"})";

// app-server-control/app-server-control.sock in Codex's home ($CODEX_HOME,
// else ~/.codex); "" when neither is known.
std::string codex_control_socket();

// What the observer reads of a message; none when the message is not a JSON
// object of that shape.
struct CodexServerMessage {
  bool initializeAnswer = false;  // `id` is exactly the number 1
  std::string method;
  std::string threadId;
  std::string threadCwd;
  bool threadEphemeral = false;  // `ephemeral` (absent: false)
  std::string threadPath;        // the rollout `path`; "" when null or absent
  std::string threadSource;      // `threadSource`; "" when absent
  std::string notifiedThreadId;  // `threadId` in `params` of other notifications

  // A conversation of the user's own: not ephemeral (Codex's title threads
  // are), with a rollout, and from the user when the source is named.
  bool userConversation() const;
};
std::optional<CodexServerMessage> decode_codex_message(std::string_view text);

class CodexObserver {
 public:
  explicit CodexObserver(Core core) : core_(std::move(core)) {}

  // The observer as a detached task.
  void start(const std::string& session_id) const;
  // Attempts every 250 ms for 30 s while the session is pending; returns
  // once a thread was bound, the session no longer waits, or the time is up.
  // Looks at the app-server's clients before each attempt and while it
  // listens, so that a thread created while another Codex worked in the
  // folder is never bound, even once that Codex has gone.
  void observe(const std::string& session_id) const;
  // A running Codex session without native id.
  bool pending(const std::string& session_id) const;
  // Binds the thread to the session when its id is a native session id,
  // its rollout in the store names the session's folder (and `thread_dir`,
  // when given, is that folder), a process of the session's tree (the host
  // and all below it) is a client of the app-server and no client outside
  // it works in that folder, the session is the only running Codex session
  // without native id in that directory, no other Codex session or start
  // under way holds the thread already (as its native id or candidate),
  // and the thread is none of the conversations that were there before the
  // start. The store and the processes are looked at without the main
  // mutex.
  bool bind(const std::string& session_id, std::string_view thread_id,
            std::string_view thread_dir) const;

 private:
  Core core_;
};

}  // namespace tavrin::agentsession
