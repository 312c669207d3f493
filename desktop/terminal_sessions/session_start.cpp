/*
 * Turns a request for an Agent terminal session into a running daemon session and a stored record.
 * start_session drives the rest: it reads the Agent's profiles, requires an installed Agent, picks
 * resume or fresh start, and lets the smaller functions settle directory, permission profile, id,
 * name and native id. Those choices go to the daemon in one SessionChoices value, and
 * started_record then merges them with the daemon's answer. A failing step ends the start with its
 * error. The SessionStore is touched after the daemon has accepted the session, so a refused start
 * leaves no record behind.
 */
#include "desktop/terminal_sessions/session_start.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "desktop/agent_management/agent_status.h"
#include "desktop/agent_management/runtime_profile.h"
#include "desktop/daemon_client/router_client.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "desktop/desktop_shell/task_sequence.h"
#include "desktop/terminal_sessions/session_launch.h"
#include "internal/base/random.h"
#include "internal/base/strict_json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::terminal_sessions {

namespace fs = std::filesystem;
namespace am = agent_management;
using nlohmann::json;

// Trimming comes first, so control characters that count as white space are refused only inside
// the name. The fallback built from the display name passes through the same checks as a requested
// one.
base::Result<std::string> valid_session_name(const std::optional<std::string>& requested,
                                             std::string_view agent_id) {
  std::string name = requested ? std::string(base::trim_space(*requested)) : std::string();
  if (name.empty()) name = desktop_base::agent_display_name(agent_id) + " 会话";
  std::size_t chars = 0;
  // Counts decoded characters, not bytes: 120 Chinese characters take 360 bytes and still fit. The
  // loop advances by the width of each decoded rune.
  for (std::string_view rest = name; !rest.empty(); ++chars) {
    base::Rune r = base::decode_rune(rest);
    // Covers both control ranges, U+0000 to U+001F and U+007F to U+009F. A control character is
    // reported ahead of excess length, because the length is checked after the loop.
    if (r.value < 0x20 || (r.value >= 0x7f && r.value <= 0x9f)) {
      return base::error(std::string(kNameInvalid));
    }
    rest.remove_prefix(r.width);
  }
  if (chars > kNameMaxChars) return base::error(std::string(kNameTooLong));
  return name;
}

std::string workspace_directory_name() {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  unsigned char bytes[16];
  if (!base::fill_random(bytes, sizeof bytes)) {
    // Without the random source: the clock's bytes, each offset by its place.
    unsigned __int128 t = static_cast<std::uint64_t>(base::unix_millis_now());
    // The 128-bit type keeps the shift defined for every place: i reaches 15, a shift of 120 bits,
    // which a 64-bit value would not allow.
    for (int i = 0; i < 16; ++i) {
      bytes[i] = static_cast<unsigned char>((static_cast<unsigned>(t >> (8 * i)) & 0xff) + i);
    }
  }
  std::string name;
  // The alphabet has 31 characters and leaves out i, l, o, 0 and 1, which are easily confused.
  // Byte 40 gives 40 % 31 = 9, the letter k.
  for (unsigned char b : bytes) name.push_back(kAlphabet[b % kAlphabet.size()]);
  return name;
}

namespace {

// Falls back from HOME to the current directory and then to ".". The last one is relative, as is
// an empty HOME, so session_working_directory then answers kDirNotAbsolute.
fs::path default_workspace_base() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return fs::path(".");
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// The blank test decides between the two cases, but a requested path is used untrimmed, so a
// leading space makes it relative and it is refused.
base::Result<fs::path> session_working_directory(const std::optional<std::string>& requested) {
  const bool given = requested && !base::is_blank(*requested);
  fs::path path =
      given ? fs::path(*requested)
            : default_workspace_base() / "Tavrin" / "workspace" / workspace_directory_name();
  // Checked before anything is created; otherwise a relative path would make directories under
  // whatever directory the process happens to run in.
  if (!path.is_absolute()) return base::error(std::string(kDirNotAbsolute));
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    // The probe of a missing path can leave an error in ec, which must not be taken for the
    // outcome of the creation.
    ec.clear();
    // Makes missing parents too. A regular file already at the path ends here with an error, since
    // is_directory was false for it.
    fs::create_directories(path, ec);
    if (ec) return base::error("无法创建默认工作目录：" + system_text(ec));
  }
  // Resolves symbolic links and ".." and needs an existing path. It runs for the default directory
  // as well, where it serves as an access check and its result is dropped.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return base::error("无法访问工作目录：" + system_text(ec));
  return given ? canonical : path;
}

// The time is unpadded hex and the sequence is cut to its low 16 bits, always four digits. Time
// 1700000000000 with sequence 1 gives "18bcfe56800" and "0001"; sequence 0x1abcd gives "abcd".
std::string session_id_at(std::uint64_t millis, std::uint64_t sequence) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "%04x", static_cast<unsigned>(sequence & 0xffff));
  char head[24];
  std::snprintf(head, sizeof head, "%llx", static_cast<unsigned long long>(millis));
  return std::string("session-") + head + tail;
}

// Two ids made in the same millisecond differ through the sequence, as long as its low 16 bits
// differ.
std::string new_session_id() {
  const auto millis = static_cast<std::uint64_t>(base::unix_millis_now());
  return session_id_at(millis, desktop_shell::next_task_sequence());
}

// Unlike workspace_directory_name, this has no clock fallback: without random bytes it fails, and
// a fresh start that needs the id fails with it.
base::Result<std::string> random_uuid_v4() {
  unsigned char b[16];
  if (auto ok = base::fill_random(b, sizeof b); !ok) {
    return base::error("could not generate native session ID: " + ok.error().message());
  }
  // The high four bits become the version, 4: 0xab turns into 0x4b. The next line sets the top two
  // bits to binary 10, so 0xff turns into 0xbf and that group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out);
}

namespace {

// Answers null for a non-object or an absent key, so lookups can be chained on configs of any
// shape. A key holding JSON null still gives a pointer, hence the type checks in the callers. The
// pointer refers into v and lasts no longer than it.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An array at runtime.startArgs wins even when it is empty or lacks the placeholder;
// session.startArgs counts only when there is no such array. The placeholder may be part of a
// longer argument.
bool start_args_hold_placeholder(const json& config) {
  const json* args = nullptr;
  if (const json* runtime = member(config, "runtime")) {
    if (const json* a = member(*runtime, "startArgs"); a && a->is_array()) args = a;
  }
  if (!args) {
    if (const json* session = member(config, "session")) {
      if (const json* a = member(*session, "startArgs"); a && a->is_array()) args = a;
    }
  }
  if (!args) return false;
  for (const auto& a : *args) {
    if (a.is_string() && a.get<std::string>().find(kNativeIdPlaceholder) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty optional means the Agent takes no chosen id, which is a success; an error means that an
// id was needed and could not be made.
base::Result<std::optional<std::string>> native_session_id_for_start_for_agent(
    std::string_view agent_id, const am::CatalogAgentProfile& profile) {
  bool wants = agent_id == "claude-code" || agent_id == "gemini" || agent_id == "grok";
  if (!wants) {
    const json* session = member(profile.config, "session");
    const json* strategy = session ? member(*session, "nativeSessionIdStrategy") : nullptr;
    wants = strategy && strategy->is_string() && strategy->get<std::string>() == "uuid-v4" &&
            start_args_hold_placeholder(profile.config);
  }
  if (!wants) return std::optional<std::string>();
  auto id = random_uuid_v4();
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(*id);
}

// "default" is accepted before the config is read, so it works for a profile that offers nothing.
// Other values must match a key exactly after trimming; what the key holds is not examined.
base::Result<std::string> session_permission_profile(const std::optional<std::string>& requested,
                                                     const am::CatalogAgentProfile& profile) {
  std::string chosen = requested ? std::string(base::trim_space(*requested)) : std::string();
  if (chosen.empty()) chosen = "default";
  if (chosen == "default") return chosen;
  const json* runtime = member(profile.config, "runtime");
  const json* offered = runtime ? member(*runtime, "permissionProfiles") : nullptr;
  if (!offered || !offered->is_object() || !offered->contains(chosen)) {
    return base::error(std::string(kPermissionUnsupported));
  }
  return chosen;
}

// The daemon's answer has priority for the name, status and process id, with the desktop's choices
// as fallback: a blank name yields session_name and an absent status yields "running". The session
// id comes from the caller, whatever the answer says.
SessionRecord started_record(const am::AgentActionRequest& request,
                             const am::CatalogAgentProfile& profile, const std::string& session_id,
                             const std::string& session_name, const fs::path& working_directory,
                             const std::string& permission_profile, const json& s,
                             std::int64_t now_ms) {
  SessionRecord r;
  r.sessionId = session_id;
  auto name = text_member(s, "name");
  r.sessionName = name && !base::is_blank(*name) ? *name : session_name;
  const json* customized = member(s, "nameCustomized");
  r.nameCustomized = customized && customized->is_boolean() && customized->get<bool>();
  r.accountId = request.accountId;
  r.deviceId = request.deviceId;
  r.agentId = request.agent;
  // A native path may hold bytes that are not UTF-8, which the JSON library refuses to write out.
  r.workingDirectory = base::to_valid_utf8_lossy(working_directory.native());
  r.permissionProfile = permission_profile;
  r.processId = daemon_pid(s);
  r.startedAt = std::to_string(now_ms);
  r.lastOpenedAt = nonempty_text_member(s, "lastOpenedAt");
  r.stoppedAt.reset();
  r.status = text_member(s, "status").value_or("running");
  r.logPath.reset();
  apply_native_fields(r, s);
  // Resume ability is read from the profile used for this start, not from the daemon's answer.
  r.resumeSupported = runtime_resume_supported(profile);
  r.resumeMode = runtime_resume_mode(profile);
  r.attached = false;
  r.attachmentKind.reset();
  return r;
}

namespace {

// The router registration of step 10: only when the router runs for the
// Agent and the request brings providers. While the router's port is
// another program's, an Agent routed through it is not started: its
// requests would reach that program.
base::Result<void> register_providers(App& app, const am::AgentActionRequest& request) {
  std::string waiting;
  auto status = daemon_client::daemon_agent_proxy_status(app, request.agent, &waiting);
  if (!status) return std::unexpected(status.error());
  // A waiting text blocks only requests that bring providers; without them the start goes on.
  if (!waiting.empty() && !request.providers.empty()) return base::error(waiting);
  if (!status->first || request.providers.empty()) return {};
  std::vector<daemon_client::LocalApiProvider> providers;
  // Each provider is written out and read back strictly into the router's type. One that does not
  // fit ends the start before the router is given any of the list.
  for (const auto& p : request.providers) {
    auto provider = base::strict::read<daemon_client::LocalApiProvider>(p.dump());
    if (!provider) return std::unexpected(provider.error());
    providers.push_back(std::move(*provider));
  }
  auto ensured = daemon_client::daemon_agent_proxy_ensure(app, request.agent,
                                                          daemon_client::router_config(providers));
  if (!ensured) return std::unexpected(ensured.error());
  return {};
}

}  // namespace

// Runs the steps in a fixed order: profiles and install check first, then the local choices, the
// provider registration, the daemon's start and finally the record.
base::Result<desktop_shell::BridgeResult> start_session(App& app, SessionStore& store,
                                                        const am::AgentActionRequest& request) {
  auto catalog = am::server_agent_profile(app, request.platformApiUrl, request.agent);
  if (!catalog) return std::unexpected(catalog.error());
  // Refers into catalog, which therefore has to live as long as the profiles are still being
  // fetched.
  const am::CatalogAgentProfile& base_profile = catalog->second;
  auto detect = am::server_runtime_profile(app, request, base_profile, "detect");
  if (!detect) return std::unexpected(detect.error());
  auto profile = am::server_runtime_profile(app, request, base_profile, "startSession");
  if (!profile) return std::unexpected(profile.error());
  if (auto ok = am::ensure_agent_installed(app, request.agent, *detect); !ok) {
    return std::unexpected(ok.error());
  }

  std::string operation = "start";
  // The startSession profile decides whether resuming is possible. When it is not, the given
  // native id is ignored and a fresh session starts. Otherwise the resume profile replaces it for
  // all later steps, the permission check included.
  if (request.nativeSessionId && runtime_resume_supported(*profile)) {
    auto resume = am::server_runtime_profile(app, request, base_profile, "resumeSession");
    if (!resume) return std::unexpected(resume.error());
    profile = std::move(resume);
    operation = "resume";
  }

  auto dir = session_working_directory(request.workingDirectory);
  if (!dir) return std::unexpected(dir.error());
  auto permission = session_permission_profile(request.permissionProfile, *profile);
  if (!permission) return std::unexpected(permission.error());
  // A given id is kept exactly, surrounding spaces included; a restart relies on getting the same
  // id back.
  const std::string session_id = request.sessionId && !base::is_blank(*request.sessionId)
                                     ? *request.sessionId
                                     : new_session_id();
  auto name = valid_session_name(request.sessionName, request.agent);
  if (!name) return std::unexpected(name.error());
  // Done before the daemon launches the Agent, so a registration failure means no session was
  // started.
  if (auto ok = register_providers(app, request); !ok) return std::unexpected(ok.error());

  std::optional<std::string> native;
  // Resuming passes on the caller's native id; a fresh start passes a newly made one, or none if
  // the Agent does not take one.
  if (operation == "resume") {
    native = request.nativeSessionId;
  } else {
    auto chosen = native_session_id_for_start_for_agent(request.agent, *profile);
    if (!chosen) return std::unexpected(chosen.error());
    native = *chosen;
  }

  SessionChoices choices{session_id, operation, native, *name, *dir, *permission};
  auto daemon_session = daemon_start_session(app, request, *profile, choices);
  if (!daemon_session) {
    const std::string& text = daemon_session.error().message();
    desktop_shell::record_native_diagnostic_context(app, request.agent, session_id, "session-start",
                                                    "session-host", "daemon-session-start",
                                                    "本机会话终端启动失败", text);
    return base::error("启动会话失败：" + text);
  }

  SessionRecord record = started_record(request, *profile, session_id, *name, *dir, *permission,
                                        *daemon_session, base::unix_millis_now());
  if (auto ok = load_sessions_if_needed(app, store); !ok) return std::unexpected(ok.error());
  {
    // The lock covers just this insertion. A restarted session has the same id, so its new record
    // replaces the old one.
    auto state = store.lock();
    if (!state) return std::unexpected(state.error());
    (*state)->records.insert_or_assign(session_id, record);
  }

  desktop_shell::BridgeResult result;
  result.ok = true;
  result.done = true;
  result.message = desktop_base::agent_display_name(request.agent) + " 会话已启动";
  desktop_base::AgentSnapshot snapshot;
  snapshot.id = request.agent;
  snapshot.status = "installed";
  result.snapshot = snapshot;
  result.session = record_to_json(record);
  return result;
}

}  // namespace tavrin::terminal_sessions
