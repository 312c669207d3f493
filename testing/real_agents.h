#pragma once
// The real Agents (Claude Code, Codex, Gemini CLI, pinned in
// testing/real_agents/package-lock.json and installed into the build tree)
// run the way the daemon runs a session: this build's `tavrin-agent daemon`
// in a private HOME starts `tavrin-agent profile` inside
// `tavrin-session-host`, whose start workflow execs the Agent against a
// fake model API on 127.0.0.1. Tests type through the host and read its
// screen.
//
//   RealAgentHome home(RealAgent::kCodex);   // HOME, fake API, Agent config
//   ASSERT_TRUE(home.start_daemon());
//   auto s = home.start_session("s1", home.folder("a"));
//   ASSERT_TRUE(home.wait_screen(s, "›"));
//   ASSERT_TRUE(home.prompt(s, "hello"));
//
// A failure message of the waits carries the Agent's screen (the host's
// SNAPSHOT as text) and the daemon's log. Header-only; needs tavrin_base,
// tavrin_testing and tavrin_session_host_client, the compile definition
// TAVRIN_REAL_AGENTS_DIR and a network namespace of the test's own.
//
// Threads: one RealAgentHome belongs to one thread; several homes may run
// side by side.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "testing/agent_run.h"
#include "testing/daemon_call.h"
#include "testing/eventually.h"
#include "testing/fake_model_api.h"
#include "testing/files.h"
#include "testing/lifecycle_plans.h"
#include "testing/session_host_client/session_host_client.h"
#include "testing/temp_home.h"

#ifndef TAVRIN_REAL_AGENTS_DIR
#error "real_agents.h needs TAVRIN_REAL_AGENTS_DIR (testing/CMakeLists.txt sets it)"
#endif

namespace tavrin::testing {

enum class RealAgent { kClaude, kCodex, kGemini };

inline std::string real_agent_id(RealAgent a) {
  switch (a) {
    case RealAgent::kClaude:
      return "claude-code";
    case RealAgent::kCodex:
      return "codex";
    case RealAgent::kGemini:
      return "gemini";
  }
  return "";
}

// Text each Agent shows once it waits for a prompt.
inline std::string real_agent_ready_text(RealAgent a) {
  switch (a) {
    case RealAgent::kClaude:
      return "Claude Code v";
    case RealAgent::kCodex:
      return "OpenAI Codex";
    case RealAgent::kGemini:
      return "Type your message";
  }
  return "";
}

// A string member of a JSON object (a daemon record, a store line); ""
// when it is absent or no string.
inline std::string record_text(const base::json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

// The Agent's program as the install left it: Codex and Gemini CLI through
// their npm launchers, Claude Code as its platform binary (its launcher is a
// placeholder until an install script runs).
inline std::string real_agent_program(RealAgent a) {
  const std::string modules = std::string(TAVRIN_REAL_AGENTS_DIR) + "/node_modules";
  switch (a) {
    case RealAgent::kClaude:
      return modules + "/@anthropic-ai/claude-code-linux-x64/claude";
    case RealAgent::kCodex:
      return modules + "/.bin/codex";
    case RealAgent::kGemini:
      return modules + "/.bin/gemini";
  }
  return "";
}

// The protocol-wide API key each Agent is given; the fake takes any.
inline constexpr std::string_view kRealAgentKey = "sk-fake-0123456789abcdefghij";
// The model Codex is set to; its footer names it once Codex has loaded.
inline constexpr std::string_view kRealCodexModel = "gpt-5.1-codex";

// The Agent's own files in HOME that make it start straight into a prompt
// against `api` (a base URL such as "http://127.0.0.1:PORT", without the
// version path): no onboarding, the key accepted, every folder of
// `folders` trusted, file writes allowed.
inline void configure_real_agent(RealAgent a, const TempHome& home, const std::string& api,
                                 const std::vector<std::string>& folders) {
  namespace json = base::json;
  const std::string h = home.home();
  switch (a) {
    case RealAgent::kClaude: {
      json::Value projects = json::Value::object();
      for (const auto& f : folders)
        projects[f] = {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}};
      const std::string key(kRealAgentKey);
      put_file(h + "/.claude.json",
               json::marshal(json::Value{
                   {"hasCompletedOnboarding", true},
                   {"theme", "dark"},
                   {"customApiKeyResponses",
                    {{"approved", {key.substr(key.size() - 20)}}, {"rejected", json::Value::array()}}},
                   {"projects", projects}}));
      put_file(h + "/.claude/settings.json",
               json::marshal(json::Value{{"permissions", {{"allow", {"Write", "Edit"}}}}}));
      break;
    }
    case RealAgent::kCodex: {
      std::string toml =
          "model = \"" + std::string(kRealCodexModel) + "\"\n"
          "model_provider = \"fake\"\n"
          "approval_policy = \"never\"\n"
          // Its own sandbox needs helpers that Codex will not place in a
          // home under /tmp; the test's namespaces stand in for it.
          "sandbox_mode = \"danger-full-access\"\n"
          "[model_providers.fake]\n"
          "name = \"fake\"\n"
          "base_url = \"" + api + "/v1\"\n"
          "wire_api = \"responses\"\n"
          "env_key = \"TAVRIN_TEST_API_KEY\"\n";
      for (const auto& f : folders) toml += "[projects.\"" + f + "\"]\ntrust_level = \"trusted\"\n";
      put_file(h + "/.codex/config.toml", toml);
      break;
    }
    case RealAgent::kGemini: {
      put_file(h + "/.gemini/settings.json",
               json::marshal(json::Value{
                   {"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}},
                   {"general", {{"disableAutoUpdate", true}, {"disableUpdateNag", true}}},
                   {"ui", {{"hideTips", true}}}}));
      json::Value trusted = json::Value::object();
      for (const auto& f : folders) trusted[f] = "TRUST_FOLDER";
      put_file(h + "/.gemini/trustedFolders.json", json::marshal(trusted));
      break;
    }
  }
}

// The environment that points the Agent at `api` with its key.
inline std::vector<std::pair<std::string, std::string>> real_agent_env(RealAgent a,
                                                                       const std::string& api) {
  const std::string key(kRealAgentKey);
  switch (a) {
    case RealAgent::kClaude:
      return {{"ANTHROPIC_BASE_URL", api}, {"ANTHROPIC_API_KEY", key},
              {"DISABLE_AUTOUPDATER", "1"}};
    case RealAgent::kCodex:
      return {{"TAVRIN_TEST_API_KEY", key}};
    case RealAgent::kGemini:
      return {{"GOOGLE_GEMINI_BASE_URL", api}, {"GEMINI_API_KEY", key}};
  }
  return {};
}

inline std::string shell_word(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether the desktop picks the native id of a new session itself (the
// Agent takes it as --session-id); Codex names its own.
inline bool real_agent_takes_session_id(RealAgent a) { return a != RealAgent::kCodex; }

// The shell line of the start or resume workflow; both take the native id
// from $TAVRIN_NATIVE_SESSION_ID.
inline std::string real_agent_script(RealAgent a, bool resume) {
  const std::string program = shell_word(real_agent_program(a));
  const std::string id = "\"$TAVRIN_NATIVE_SESSION_ID\"";
  switch (a) {
    case RealAgent::kClaude:
      return "exec " + program + (resume ? " --resume " : " --session-id ") + id + "\n";
    case RealAgent::kCodex:
      return "exec " + program + (resume ? " resume " + id : "") + "\n";
    case RealAgent::kGemini:
      return "exec " + program + " --approval-mode auto_edit" +
             (resume ? " --resume " : " --session-id ") + id + "\n";
  }
  return "";
}

// A random UUID v4, as the desktop makes for a new session's native id.
inline std::string random_native_id() {
  std::string b = base::random_bytes(16).value_or(std::string(16, '\x42'));
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(b[i] >> 4) & 0xf];
    out += hex[b[i] & 0xf];
  }
  return out;
}

// A runtime cache for `profile --cache-file`: the Agent's startSession and
// resumeSession workflows, each one step running its script.
// With `idle_script`, both workflows run that instead of the Agent.
inline void write_real_agent_cache(const std::string& path, RealAgent a,
                                   const std::string& idle_script = "") {
  namespace json = base::json;
  const std::string id = real_agent_id(a);
  json::Value workflows = json::Value::array(), scripts = json::Value::array();
  for (const bool resume : {false, true}) {
    const std::string op = resume ? "resumeSession" : "startSession";
    const std::string sid = resume ? "s-resume" : "s-start";
    json::Value script =
        lifecycle_script(idle_script.empty() ? real_agent_script(a, resume) : idle_script);
    script["scriptId"] = sid;
    scripts.push_back(script);
    json::Value wf = one_step_workflow(op);
    wf["workflowId"] = "wf-" + op;
    wf["actions"][0]["actionKey"] = id + "." + op;
    wf["actions"][0]["methods"][0]["scriptId"] = sid;
    workflows.push_back(wf);
  }
  put_file(path, json::marshal(json::Value{
                     {"schemaVersion", 1},
                     {"config",
                      {{"agentId", id},
                       {"platform", "macos-x86_64"},
                       {"effectiveConfig", json::Value::object()},
                       {"workflows", workflows},
                       {"scripts", scripts},
                       {"supported", true}}}}));
}

// The Agent's conversation store files under HOME.
inline std::vector<std::string> real_agent_store_files(RealAgent a, const TempHome& home) {
  namespace fs = std::filesystem;
  const std::string h = home.home();
  std::string root;
  switch (a) {
    case RealAgent::kClaude:
      root = h + "/.claude/projects";
      break;
    case RealAgent::kCodex:
      root = h + "/.codex/sessions";
      break;
    case RealAgent::kGemini:
      root = h + "/.gemini/tmp";
      break;
  }
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string p = it->path().string();
    if (!it->is_regular_file(ec)) continue;
    if (a == RealAgent::kGemini && p.find("/chats/") == std::string::npos) continue;
    if (p.ends_with(".jsonl") || p.ends_with(".json")) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The conversation a store file stands for: Claude Code's file is named by
// its id, a Codex rollout and a Gemini CLI chat name theirs in their first
// record; "" when the file names none.
inline std::string real_agent_conversation_of(RealAgent a, const std::string& file) {
  if (a == RealAgent::kClaude) return std::filesystem::path(file).stem().string();
  const std::string body = slurp(file);
  auto first = base::json::decode_all(body.substr(0, body.find('\n')));
  if (!first || !first->is_object()) return "";
  const base::json::Value* holder = first.operator->();
  if (a == RealAgent::kCodex) {
    if (!first->contains("payload") || !(*first)["payload"].is_object()) return "";
    holder = &(*first)["payload"];
  }
  const char* key = a == RealAgent::kCodex ? "id" : "sessionId";
  return holder->contains(key) && (*holder)[key].is_string() ? (*holder)[key].get<std::string>()
                                                             : "";
}

// The conversations whose store file holds `text`, by native id. A resumed
// Gemini CLI chat may go on in a file of its own ("...-1-<8 digits>.jsonl")
// that names no id: it is the conversation of the chat with those digits.
inline std::set<std::string> real_agent_conversations_with(RealAgent a, const TempHome& home,
                                                          std::string_view text) {
  std::set<std::string> out;
  const auto files = real_agent_store_files(a, home);
  for (const auto& f : files) {
    if (slurp(f).find(text) == std::string::npos) continue;
    std::string id = real_agent_conversation_of(a, f);
    if (id.empty() && a == RealAgent::kGemini && f.size() > 15) {
      const std::string digits = f.substr(f.size() - 14, 8);
      for (const auto& other : files) {
        const std::string named = real_agent_conversation_of(a, other);
        if (named.starts_with(digits) && other.ends_with("-" + digits + ".jsonl")) id = named;
      }
    }
    if (!id.empty()) out.insert(id);
  }
  return out;
}

// Every store file with its text, for a failure's message.
inline std::string real_agent_store_text(RealAgent a, const TempHome& home) {
  std::string out;
  for (const auto& f : real_agent_store_files(a, home)) out += "== " + f + "\n" + slurp(f) + "\n";
  return out;
}

// A parameterised test's name for its Agent: the Agent's id up to its
// first "-".
inline std::string real_agent_test_name(const ::testing::TestParamInfo<RealAgent>& info) {
  const std::string name = real_agent_id(info.param);
  return name.substr(0, name.find('-'));
}

// Path -> SHA-256 of every store file.
inline std::map<std::string, std::string> hash_files(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  for (const auto& p : paths) out[p] = base::sha256_hex(slurp(p));
  return out;
}

// The host's SNAPSHOT rendered as plain text lines: the bootstrap stream
// replayed on a character grid (cursor moves, erases and text; attributes
// dropped). Enough to read and match what the Agent shows.
inline std::string screen_text(std::string_view stream, int rows, int cols) {
  if (rows <= 0 || cols <= 0 || rows > 500 || cols > 1000) return std::string(stream);
  std::vector<std::vector<std::string>> grid(rows, std::vector<std::string>(cols, " "));
  int r = 0, c = 0;
  auto clamp = [&] {
    r = std::clamp(r, 0, rows - 1);
    c = std::clamp(c, 0, cols - 1);
  };
  for (std::size_t i = 0; i < stream.size();) {
    const unsigned char ch = stream[i];
    if (ch == 0x1b && i + 1 < stream.size()) {
      const char kind = stream[i + 1];
      if (kind == '[') {
        std::size_t j = i + 2;
        while (j < stream.size() && (stream[j] < 0x40 || stream[j] > 0x7e)) ++j;
        if (j >= stream.size()) break;
        const std::string params(stream.substr(i + 2, j - i - 2));
        std::vector<int> n;
        std::string cur;
        for (char p : params + ";") {
          if (p == ';') {
            n.push_back(cur.empty() ? 0 : std::atoi(cur.c_str()));
            cur.clear();
          } else if (p >= '0' && p <= '9') {
            cur += p;
          }
        }
        auto arg = [&](std::size_t k, int def) { return k < n.size() && n[k] > 0 ? n[k] : def; };
        const bool priv = !params.empty() && (params[0] == '?' || params[0] == '>');
        switch (priv ? 0 : stream[j]) {
          case 'H':
          case 'f':
            r = arg(0, 1) - 1;
            c = arg(1, 1) - 1;
            break;
          case 'A': r -= arg(0, 1); break;
          case 'B': r += arg(0, 1); break;
          case 'C': c += arg(0, 1); break;
          case 'D': c -= arg(0, 1); break;
          case 'G': c = arg(0, 1) - 1; break;
          case 'd': r = arg(0, 1) - 1; break;
          case 'J':
            if (n.empty() || n[0] == 2 || n[0] == 3)
              for (auto& row : grid) std::fill(row.begin(), row.end(), " ");
            break;
          case 'K':
            for (int k = (n.empty() || n[0] == 0) ? c : 0; k < (n.empty() || n[0] != 1 ? cols : c + 1); ++k)
              grid[r][k] = " ";
            break;
          case 'X':
            for (int k = c; k < std::min(cols, c + arg(0, 1)); ++k) grid[r][k] = " ";
            break;
          default:
            break;
        }
        clamp();
        i = j + 1;
      } else if (kind == ']' || kind == 'P' || kind == '_') {
        std::size_t j = i + 2;
        while (j < stream.size() && stream[j] != '\a' &&
               !(stream[j] == 0x1b && j + 1 < stream.size() && stream[j + 1] == '\\'))
          ++j;
        i = j < stream.size() && stream[j] == '\a' ? j + 1 : j + 2;
      } else {
        i += (kind == '(' || kind == ')' || kind == '#') ? 3 : 2;
      }
      continue;
    }
    if (ch == '\r') {
      c = 0;
      ++i;
    } else if (ch == '\n') {
      r = std::min(r + 1, rows - 1);
      ++i;
    } else if (ch == '\b') {
      c = std::max(c - 1, 0);
      ++i;
    } else if (ch < 0x20 || ch == 0x7f) {
      ++i;
    } else {
      std::size_t len = ch < 0x80 ? 1 : ch < 0xe0 ? 2 : ch < 0xf0 ? 3 : 4;
      len = std::min(len, stream.size() - i);
      grid[r][c] = std::string(stream.substr(i, len));
      c = std::min(c + 1, cols - 1);
      i += len;
    }
  }
  std::string out;
  for (const auto& row : grid) {
    std::string line;
    for (const auto& cell : row) line += cell;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// One Agent's world for a test: a private HOME with the Agent configured
// against its own fake model API, the daemon of this build serving in it,
// and helpers for the sessions it runs.
// A user's desktop has no CI variables, and the Agents change with them:
// Gemini CLI leaves its interactive mode when it sees CI,
// CONTINUOUS_INTEGRATION or any CI_ variable. The test process, and so the
// daemon and hosts it starts, drops them; under CI the tests would otherwise
// run another program than the user's.
inline void forget_ci_environment() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    if (name == "CI" || name == "CONTINUOUS_INTEGRATION" || name.starts_with("CI_"))
      names.emplace_back(name);
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

class RealAgentHome {
 public:
  static constexpr int kProtocol = 17;

  // `api` overrides the base URL the Agent is pointed at (the router's
  // address, say); by default it is the fake API's.
  explicit RealAgentHome(RealAgent agent, std::optional<std::string> api = std::nullopt)
      : agent_(agent) {
    forget_ci_environment();
    auto fake = FakeModelApi::start();
    if (!fake) throw std::runtime_error("fake model API: " + fake.error().message());
    api_ = std::move(*fake);
    api_->serve_agents();
    api_url_ = api.value_or(api_->url());
    cache_ = home_.root() + "/runtime-cache.json";
    write_real_agent_cache(cache_, agent_);
    idle_cache_ = home_.root() + "/idle-runtime-cache.json";
    write_real_agent_cache(idle_cache_, agent_, "exec sleep 3600\n");
  }
  ~RealAgentHome() {
    stop_daemon();
    end_left_in_home();
  }
  RealAgentHome(const RealAgentHome&) = delete;
  RealAgentHome& operator=(const RealAgentHome&) = delete;

  RealAgent agent() const { return agent_; }
  const TempHome& home() const { return home_; }
  FakeModelApi& api() { return *api_; }
  const std::string& api_url() const { return api_url_; }
  std::string daemon_log() const { return home_.root() + "/daemon.log"; }
  std::string endpoint() const { return home_.root() + "/task-daemon/tasks.sock"; }

  // A working folder under HOME (made, trusted by the Agent, its real path).
  std::string folder(const std::string& name) {
    const std::string dir = home_.home() + "/work/" + name;
    std::filesystem::create_directories(dir);
    const std::string real = std::filesystem::canonical(dir).string();
    if (std::find(folders_.begin(), folders_.end(), real) == folders_.end()) folders_.push_back(real);
    configure_real_agent(agent_, home_, api_url_, folders_);
    return real;
  }

  // A link under HOME to the folder `target`: the path through the link,
  // as a user who works under a linked home or workspace gives it.
  std::string linked_folder(const std::string& name, const std::string& target) const {
    const std::string link = home_.home() + "/" + name;
    std::filesystem::create_directory_symlink(target, link);
    return link;
  }

  // The environment of an Agent started by hand in this HOME (as the user's
  // own terminal would, outside any session): HOME, XDG, the API settings.
  std::vector<std::pair<std::string, std::string>> agent_env() const {
    auto env = home_.env();
    for (auto& kv : real_agent_env(agent_, api_url_)) env.push_back(kv);
    env.emplace_back("TERM", "xterm-256color");
    env.emplace_back("LANG", "en_US.UTF-8");
    return env;
  }

  ::testing::AssertionResult start_daemon() {
    auto c = start_agent_daemon(endpoint(), home_.root() + "/task-daemon", home_, daemon_log(),
                                kProtocol);
    if (!c) return ::testing::AssertionFailure() << c.error().message();
    daemon_.emplace(std::move(*c));
    return ::testing::AssertionSuccess();
  }
  void stop_daemon() {
    if (!daemon_ || daemon_->reaped()) return;
    (void)call({{"action", "shutdown"}});
    if (auto r = daemon_->wait_for(kWaitLimit); !r || !*r) (void)daemon_->terminate(std::chrono::seconds(5));
  }
  // Ends what still runs in this HOME: sessions outlive the daemon, and
  // Codex's shared app-server outlives every session.
  void end_left_in_home() const {
    const std::string in_home = "HOME=" + home_.home();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      const std::string env = slurp(e.path().string() + "/environ");
      for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = std::min(env.find('\0', at), env.size());
        if (std::string_view(env.data() + at, end - at) == in_home) {
          ::kill(pid, SIGKILL);
          break;
        }
        at = end + 1;
      }
    }
  }

  // A crash of the daemon: what it started runs on, for the next daemon
  // to find.
  ::testing::AssertionResult kill_daemon() {
    if (!daemon_ || daemon_->reaped()) return ::testing::AssertionFailure() << "no daemon runs";
    if (auto r = daemon_->signal(SIGKILL); !r) return ::testing::AssertionFailure() << r.error().message();
    if (auto r = daemon_->wait(); !r) return ::testing::AssertionFailure() << r.error().message();
    daemon_.reset();
    return ::testing::AssertionSuccess();
  }

  std::optional<base::json::Value> call(base::json::Value req) const {
    return daemon_call(endpoint(), std::move(req), kProtocol);
  }

  // The session spec the desktop sends for a new session (`native_id` the
  // id picked for it, if any) or, with `resume`, for a resume of that
  // conversation.
  base::json::Value spec(const std::string& id, const std::string& dir,
                         const std::string& native_id, bool resume) const {
    namespace json = base::json;
    json::Value env = json::Value::object();
    env["TERM"] = "xterm-256color";
    env["LANG"] = "en_US.UTF-8";
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
    env["TAVRIN_WORKING_DIRECTORY"] = dir;
    env["TAVRIN_SESSION_ID"] = id;
    env["TAVRIN_NATIVE_SESSION_ID"] = native_id;
    env["TAVRIN_FOREGROUND"] = "1";
    env["TAVRIN_RUNTIME_MODE"] = "pty";
    env["TAVRIN_PROFILE_OPERATION"] = resume ? "resume" : "start";
    for (const auto& [k, v] : real_agent_env(agent_, api_url_)) env[k] = v;
    return {{"sessionId", id},
            {"agentId", real_agent_id(agent_)},
            {"name", "Session " + id},
            {"workingDirectory", dir},
            {"workerPath", std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host"},
            {"program", agent_path()},
            {"args",
             {"profile", "--agent", real_agent_id(agent_), "--operation",
              resume ? "resume" : "start", "--cache-file", cache_}},
            {"env", env},
            {"resumeSupported", true},
            {"resumeMode", "id"},
            {"runtimeCachePath", cache_},
            {"nativeSessionId", resume ? json::Value(native_id) : json::Value(nullptr)},
            {"candidateNativeSessionId",
             !resume && !native_id.empty() ? json::Value(native_id) : json::Value(nullptr)}};
  }

  // Starts a new session in `dir`; its record as the daemon answered, or
  // nullopt (the failure is reported).
  std::optional<base::json::Value> start_session(const std::string& id, const std::string& dir) {
    return send_start(
        spec(id, dir, real_agent_takes_session_id(agent_) ? random_native_id() : "", false));
  }
  // A session of this Agent whose program only sleeps: its start and stop
  // make the daemon look at the stores again, and it writes nothing there.
  std::optional<base::json::Value> start_idle_session(const std::string& id, const std::string& dir) {
    base::json::Value s = spec(id, dir, "", false);
    s["args"][6] = idle_cache_;
    s["runtimeCachePath"] = idle_cache_;
    return send_start(s);
  }
  // Starts a session that resumes the conversation `native_id`.
  std::optional<base::json::Value> resume_session(const std::string& id, const std::string& dir,
                                                  const std::string& native_id) {
    return send_start(spec(id, dir, native_id, true));
  }
  // start_session and resume_session, then the wait for the Agent's ready
  // screen.
  ::testing::AssertionResult start_ready(const std::string& id, const std::string& dir) {
    if (!start_session(id, dir)) return ::testing::AssertionFailure() << "session " << id << " not started";
    return wait_screen(id, real_agent_ready_text(agent_));
  }
  ::testing::AssertionResult resume_ready(const std::string& id, const std::string& dir,
                                          const std::string& native_id) {
    if (!resume_session(id, dir, native_id))
      return ::testing::AssertionFailure() << "session " << id << " not resumed";
    return wait_screen(id, real_agent_ready_text(agent_));
  }
  std::optional<base::json::Value> send_start(const base::json::Value& spec) {
    const std::string id = spec["sessionId"];
    auto r = call({{"action", "session_start"}, {"session", spec}});
    if (!r || (*r)["ok"] != true) {
      ADD_FAILURE() << "session_start " << id << ": "
                    << (r ? base::json::marshal(*r) : "no answer") << "\n"
                    << slurp(daemon_log());
      return std::nullopt;
    }
    return (*r)["session"];
  }

  // The daemon's record of the session (session_status); null when none.
  base::json::Value record(const std::string& id) const {
    auto r = call({{"action", "session_status"}, {"sessionId", id}});
    if (!r || (*r)["ok"] != true || !r->contains("session")) return nullptr;
    return (*r)["session"];
  }

  std::optional<base::json::Value> stop_session(const std::string& id) {
    auto r = call({{"action", "session_stop"}, {"sessionId", id}});
    if (!r || (*r)["ok"] != true) {
      ADD_FAILURE() << "session_stop " << id << ": " << (r ? base::json::marshal(*r) : "no answer");
      return std::nullopt;
    }
    return (*r)["session"];
  }

  // session_recovery_index's candidates for this Agent.
  base::json::Value recovery_index() const {
    auto r = call({{"action", "session_recovery_index"}, {"recoveryAgentId", real_agent_id(agent_)}});
    if (!r || (*r)["ok"] != true || !r->contains("recovery")) return base::json::Value::array();
    return (*r)["recovery"];
  }

  // A terminal the test can read and type into: a session's host, or the
  // host of an Agent started outside the daemon.
  struct Terminal {
    int port = 0;
    std::string token;
  };
  // The session's host while it runs.
  std::optional<Terminal> host(const std::string& id) const {
    auto r = call({{"action", "session_attach_info"}, {"sessionId", id}});
    if (!r || (*r)["ok"] != true || !r->contains("attach")) return std::nullopt;
    const base::json::Value& attach = (*r)["attach"];
    const std::string ep = attach.value("endpoint", "");
    const auto colon = ep.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return Terminal{std::atoi(ep.c_str() + colon + 1), attach.value("token", "")};
  }

  // What the terminal shows now; "" when its host is gone.
  static std::string screen(const Terminal& t) {
    auto v = base::json::decode_all(
        request(t.port, "TAVRIN " + t.token + " SNAPSHOT\n", std::chrono::seconds(5)));
    if (!v || !v->is_object()) return "";
    auto boot = base::base64_decode(v->value("bootstrap", ""));
    return boot ? screen_text(*boot, v->value("rows", 0), v->value("cols", 0)) : "";
  }
  std::string screen(const std::string& id) const {
    auto h = host(id);
    return h ? screen(*h) : "";
  }

  // Bytes typed into the terminal through its host.
  static bool type(const Terminal& t, std::string_view bytes) {
    auto fd = connect_loopback(t.port);
    if (!fd) return false;
    const std::string line = "TAVRIN " + t.token + " INPUT\n" + std::string(bytes);
    return ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size());
  }
  bool type(const std::string& id, std::string_view bytes) const {
    auto h = host(id);
    return h && type(*h, bytes);
  }

  // Waits for `text` on the screen; a failure shows the screen and the
  // daemon's log.
  ::testing::AssertionResult wait_screen(const Terminal& t, std::string_view text,
                                         std::chrono::milliseconds limit = kWaitLimit) const {
    std::string last;
    auto r = eventually("\"" + std::string(text) + "\" on the screen", [&] {
      last = screen(t);
      return last.find(text) != std::string::npos;
    }, limit);
    if (!r) r << "\n" << diagnostics("the terminal", last);
    return r;
  }
  ::testing::AssertionResult wait_screen(const std::string& id, std::string_view text,
                                         std::chrono::milliseconds limit = kWaitLimit) const {
    auto h = host(id);
    if (!h) return ::testing::AssertionFailure() << "session " << id << " has no host\n"
                                                 << diagnostics(id, "");
    return wait_screen(*h, text, limit);
  }

  // Whether some request to the fake API carries `text`.
  bool api_saw(std::string_view text) const {
    for (const auto& r : api_->requests())
      if (r.body.find(text) != std::string::npos) return true;
    return false;
  }

  // Whether Codex's composer (the lines between the last two rules) ends
  // in an empty line: an Enter that came too soon after typed text, which
  // Codex takes as the end of a paste and makes a new line of the draft.
  static bool draft_ends_in_new_line(const std::string& screen) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= screen.size();) {
      const std::size_t end = std::min(screen.find('\n', at), screen.size());
      lines.emplace_back(screen.data() + at, end - at);
      at = end + 1;
    }
    auto rule = [](std::string_view l) { return l.starts_with("\u2500\u2500\u2500"); };
    std::size_t below = lines.size();
    while (below > 0 && !rule(lines[below - 1])) --below;
    if (below == 0) return false;
    std::size_t above = below - 1;
    while (above > 0 && !rule(lines[above - 1])) --above;
    if (above == 0 || below - above < 3) return false;  // no draft of two lines
    return lines[below - 2].find_first_not_of(' ') == std::string_view::npos;
  }

  // An Enter pressed: the screen before it and when it went.
  struct Enter {
    std::string before;
    std::chrono::steady_clock::time_point at;
  };
  static std::optional<Enter> press_enter(const Terminal& t) {
    Enter e{screen(t), std::chrono::steady_clock::now()};
    if (!type(t, "\r")) return std::nullopt;
    return e;
  }
  // Presses the Enter `e` again once Codex has shown that it made it a new
  // line of the draft, a second after the last key (one sooner is taken as
  // part of the same paste).
  void enter_again_if_lost(const Terminal& t, Enter& e) const {
    if (agent_ != RealAgent::kCodex ||
        std::chrono::steady_clock::now() - e.at < std::chrono::seconds(1))
      return;
    const std::string now = screen(t);
    if (now == e.before || !draft_ends_in_new_line(now)) return;
    if (auto again = press_enter(t)) e = std::move(*again);
  }

  // Presses Enter until `done` holds: again as soon as Codex shows that it
  // took it as a new line, or after 10 s without `done` (six in all).
  template <class Done>
  bool enter_until(const Terminal& t, const std::string& what, Done&& done) const {
    for (int attempt = 0; attempt < 6; ++attempt) {
      auto e = press_enter(t);
      if (!e) return false;
      if (eventually(what, [&] {
            if (done()) return true;
            enter_again_if_lost(t, *e);
            return false;
          }, std::chrono::seconds(10)))
        return true;
    }
    return false;
  }

  // Waits until the Agent takes keys: Codex drops an Enter until it has
  // loaded, which its footer shows by naming the model. Best effort: past
  // the limit the Enters that follow are still tried again.
  void wait_loaded(const Terminal& t) const {
    if (agent_ != RealAgent::kCodex) return;
    (void)eventually("Codex to load", [&] {
      return screen(t).find(kRealCodexModel) != std::string::npos;
    });
  }

  // Types `text` and waits until the Agent echoes it. Keys typed while the
  // Agent redraws after a command may be lost, and Gemini CLI can drop them
  // for a moment after /clear while it shows its empty input (its ready
  // text): while they do not show 10 s on, the line is emptied (Ctrl-U) and
  // typed again.
  ::testing::AssertionResult type_shown(const Terminal& t, const std::string& text) const {
    const std::string echo = text.substr(0, std::min<std::size_t>(text.size(), 24));
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!type(t, (attempt > 0 ? "\x15" : "") + text))
        return ::testing::AssertionFailure() << "cannot type";
      std::string now;
      if (eventually("\"" + echo + "\" on the screen", [&] {
            now = screen(t);
            return now.find(echo) != std::string::npos;
          }, std::chrono::seconds(10)))
        return ::testing::AssertionSuccess();
      if (agent_ == RealAgent::kGemini && now.find(real_agent_ready_text(agent_)) == std::string::npos)
        return wait_screen(t, echo);
    }
    return wait_screen(t, echo);
  }

  // Types `text`, waits until the Agent echoes it, then presses Enter until
  // the prompt reaches the model API (typed in one burst with the Enter, a
  // TUI takes the whole as a paste; an Enter while it still loads is lost).
  // The prompt must be new to the API.
  ::testing::AssertionResult prompt(const Terminal& t, const std::string& text) const {
    if (auto r = type_shown(t, text); !r) return r;
    wait_loaded(t);
    if (enter_until(t, "the prompt at the model API", [&] { return api_saw(text); }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the prompt \"" << text << "\" never reached the API\n"
                                         << diagnostics("the terminal", screen(t));
  }
  ::testing::AssertionResult prompt(const std::string& id, const std::string& text) const {
    auto h = host(id);
    if (!h) return ::testing::AssertionFailure() << "session " << id << " has no host";
    return prompt(*h, text);
  }

  // Presses Enter until a request to the model API carries `marker` (the
  // keys of the prompt typed already; an Enter while the Agent still loads
  // is lost). With `before`, until more requests carry it than did.
  ::testing::AssertionResult submit(const Terminal& t, const std::string& marker,
                                    std::size_t before = 0) const {
    if (enter_until(t, "the prompt at the model API", [&] { return api_count(marker) > before; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no prompt with \"" << marker
                                         << "\" reached the API\n"
                                         << diagnostics("the terminal", screen(t));
  }
  ::testing::AssertionResult submit(const std::string& id, const std::string& marker,
                                    std::size_t before = 0) const {
    auto h = host(id);
    if (!h) return ::testing::AssertionFailure() << "session " << id << " has no host";
    return submit(*h, marker, before);
  }
  // How many requests to the fake API carry `text`.
  std::size_t api_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& r : api_->requests()) n += r.body.find(text) != std::string::npos;
    return n;
  }

  // Starts a new conversation in the running Agent with its own command
  // (Claude Code and Gemini CLI "/clear", Codex "/new") and waits until the
  // Agent has taken it: Claude Code and Gemini CLI open the new
  // conversation's file at once, Codex shows an empty composer again.
  ::testing::AssertionResult new_conversation(const std::string& id) const {
    const std::string command = agent_ == RealAgent::kCodex ? "/new" : "/clear";
    const std::size_t files = real_agent_store_files(agent_, home_).size();
    if (!type(id, command)) return ::testing::AssertionFailure() << "cannot type";
    if (auto r = wait_screen(id, command); !r) return r;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!type(id, "\r")) return ::testing::AssertionFailure() << "cannot type";
      if (eventually(command + " taken", [&] {
            if (agent_ == RealAgent::kCodex) {
              const std::string now = screen(id);
              return now.find("Ask Codex to do anything") != std::string::npos &&
                     now.find("› " + command) == std::string::npos;
            }
            // Gemini CLI opens the file, then clears the screen and shows
            // its input again: keys typed before that are lost.
            if (agent_ == RealAgent::kGemini) {
              const std::string now = screen(id);
              if (now.find(real_agent_ready_text(agent_)) == std::string::npos ||
                  now.find("> " + command) != std::string::npos)
                return false;
            }
            return real_agent_store_files(agent_, home_).size() > files;
          }, std::chrono::seconds(10))) {
        // Keys typed before the Agent has cleared its screen may be lost.
        (void)eventually("the screen cleared", [&] {
          return screen(id).find(FakeModelApi::kAnswerText) == std::string::npos;
        }, std::chrono::seconds(10));
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << command << " was not taken\n"
                                         << diagnostics(id, screen(id));
  }

  // Whether the screen shows a turn in progress (each Agent names the key
  // that interrupts it).
  static bool turn_running(const std::string& screen) {
    return screen.find("esc to interrupt") != std::string::npos ||
           screen.find("esc to cancel") != std::string::npos;
  }

  // Quits the Agent as a user does, with Ctrl-C twice at an idle prompt
  // (while a turn runs, the first interrupts it): the second once the first
  // has shown on the screen (a TUI that reads both in one go takes them as
  // one). Tried again while `ended` does not hold.
  template <class Ended>
  ::testing::AssertionResult quit(const Terminal& t, Ended&& ended) const {
    (void)eventually("the turn to end", [&] { return !turn_running(screen(t)); });
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string before = screen(t);
      if (!type(t, "\x03")) break;
      (void)eventually("the screen to take the first Ctrl-C", [&] { return screen(t) != before; },
                       std::chrono::seconds(5));
      if (!type(t, "\x03")) break;
      if (eventually("the Agent to quit", ended, std::chrono::seconds(15)))
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "Ctrl-C twice did not quit the Agent\n"
                                         << diagnostics("the terminal", screen(t));
  }

  // The Agent started outside the daemon, as the user's own terminal would
  // run it: its own session host (token "T") in `dir`, this HOME, the
  // Agent's program with `args`.
  struct Outside {
    SessionHost host;
    Terminal terminal;
  };
  std::optional<Outside> start_outside(const std::string& dir,
                                       const std::vector<std::string>& args = {}) const {
    namespace json = base::json;
    json::Value env = json::Value::array();
    for (const auto& [k, v] : agent_env()) env.push_back(json::Value::array({k, v}));
    const char* path = std::getenv("PATH");
    env.push_back(json::Value::array({"PATH", path ? path : "/usr/bin:/bin"}));
    json::Value argv = json::Value::array();
    for (const auto& a : args) argv.push_back(a);
    auto h = start_session_host(std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host",
                                {"--program", real_agent_program(agent_), "--args", json::marshal(argv),
                                 "--env", json::marshal(env), "--token", "T", "--cwd", dir});
    if (!h || h->port == 0) {
      ADD_FAILURE() << "outside Agent did not start: " << (h ? h->ready : h.error().message());
      return std::nullopt;
    }
    Outside out{std::move(*h), {}};
    out.terminal = Terminal{out.host.port, "T"};
    return out;
  }

  // Waits until the record satisfies `pred`; a failure shows the record,
  // the screen and the daemon's log.
  template <class Pred>
  ::testing::AssertionResult wait_record(const std::string& id, std::string_view what, Pred&& pred,
                                         std::chrono::milliseconds limit = kWaitLimit) const {
    base::json::Value last;
    auto r = eventually(std::string(what) + " of " + id, [&] {
      last = record(id);
      return !last.is_null() && pred(last);
    }, limit);
    if (!r) r << "\nrecord: " << base::json::marshal(last) << "\n" << diagnostics(id, screen(id));
    return r;
  }

  std::string diagnostics(const std::string& id, const std::string& screen_now) const {
    auto tail = [](std::string text) {
      return text.size() > 16384 ? "..." + text.substr(text.size() - 16384) : text;
    };
    std::string out = "---- screen of " + id + " ----\n" + screen_now;
    // The session's own log (its start workflow), when it has one.
    const base::json::Value r = record(id);
    if (r.is_object() && r.contains("logPath") && r["logPath"].is_string())
      out += "---- session log ----\n" + tail(slurp(r["logPath"].get<std::string>()));
    return out + "---- daemon log ----\n" + tail(slurp(daemon_log()));
  }

 private:
  RealAgent agent_;
  TempHome home_;
  std::unique_ptr<FakeModelApi> api_;
  std::string api_url_;
  std::string cache_, idle_cache_;
  std::vector<std::string> folders_;
  std::optional<base::Child> daemon_;
};

}  // namespace tavrin::testing
