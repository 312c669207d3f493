// Sessions across daemon restarts: the same state directory opened again by
// a daemon of the same version or of another one, with the hosts that the
// first daemon left running.

#include "internal/agentsession/persist.h"

#include <sys/socket.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/native_stores.h"
#include "testing/other_user.h"
#include "testing/session_daemon_fixture.h"
#include "internal/localstore/store.h"

namespace tavrin::agentsession {
namespace {

std::string state_db(const std::string& root) { return root + "/daemon/state.db"; }

std::vector<localstore::SessionRow> rows(const std::string& root) {
  auto store = localstore::Store::Open(state_db(root));
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  auto r = (*store)->ListSessions();
  (void)(*store)->Close();
  return r ? *r : std::vector<localstore::SessionRow>{};
}

TEST_F(SessionsTest, AHostOfTheSameVersionIsAdoptedAndAnotherVersionsIsEnded) {
  Session s = start(spec("keep"));
  shut();

  // At rest the token is sealed.
  auto saved = rows(root_);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Status, "running");
  EXPECT_EQ(saved[0].Payload.find(s.token), std::string::npos) << saved[0].Payload;
  EXPECT_NE(saved[0].Payload.find("\"token\":\"tavrin-sealed:v1:"), std::string::npos);

  serve(kVersion);
  Session again = find("keep");
  EXPECT_EQ(again.status, "running");
  EXPECT_EQ(again.pid, s.pid);
  EXPECT_EQ(again.token, s.token);  // answers carry it in the clear
  Response info = server_->handle([] {
    Request r;
    r.version = taskdaemon::kProtocolVersion;
    r.action = "session_attach_info";
    r.sessionId = "keep";
    return r;
  }());
  EXPECT_TRUE(info.ok) << info.error;
  StreamClient c = StreamClient::open(endpoint_, "keep", "win-1");
  ASSERT_EQ(c.header, "{\"ok\":true}\n");
  ASSERT_TRUE(c.send("still-here\n"));
  EXPECT_TRUE(c.read_until("still-here"));
  c.fd.reset();
  shut();

  serve("9.0.0");
  Session other = find("keep");
  EXPECT_EQ(other.status, "interrupted");
  EXPECT_EQ(other.pid, 0);
  EXPECT_FALSE(other.stoppedAt.empty());
  EXPECT_EVENTUALLY(!process_alive(s.pid));
}

TEST_F(SessionsTest, AnotherVersionsHostIsEndedWithWhatItsProgramStarted) {
  // The program starts a process that ignores the hang-up of the terminal,
  // as a start script may, and a server in a session of its own; then it
  // waits. The first ends with the host, the second is the user's.
  const std::string deaf = root_ + "/deaf.pid", server = root_ + "/server.pid";
  set_program(
      "sh -c 'trap \"\" HUP INT TERM; while :; do sleep 1; done' &\n"
      "echo $! > " + deaf + ".tmp && mv " + deaf + ".tmp " + deaf + "\n"
      "setsid sleep 300 &\n"
      "echo $! > " + server + ".tmp && mv " + server + ".tmp " + server + "\nexec cat\n");
  Session s = start(spec("tree"));
  std::int64_t started = 0, own = 0;
  ASSERT_TRUE(testing::eventually("the program's pid files", [&] {
    std::ifstream(deaf) >> started;
    std::ifstream(server) >> own;
    return started != 0 && own != 0;
  }));
  ASSERT_GT(started, 1);
  shut();
  serve("9.0.0");
  EXPECT_EQ(find("tree").status, "interrupted");
  EXPECT_EVENTUALLY(!process_alive(started)) << "outlived its host";
  EXPECT_FALSE(process_alive(s.pid));
  EXPECT_TRUE(process_alive(own)) << "the server of a session of its own was ended";
  ::kill(static_cast<pid_t>(own), SIGKILL);
}

TEST_F(SessionsTest, WithoutItsKeyTheDaemonEndsTheHostsItCanNoLongerReach) {
  Session s = start(spec("sealed"));
  shut();
  // The tokens at rest were sealed under this key; a new one opens none.
  ASSERT_TRUE(fs::remove(root_ + "/daemon/route-credentials.key"));
  serve(kVersion);
  Session after = find("sealed");
  EXPECT_EQ(after.status, "interrupted");
  EXPECT_EQ(after.pid, 0);
  EXPECT_EQ(after.token, "");
  EXPECT_EVENTUALLY(!process_alive(s.pid));
}

// Sessions of a dead run whose programs ignore the hang-up of their
// terminal and the terminate signal, their hosts killed while no daemon
// ran: the next start ends them all at once, one grace for all, not one
// after another. Each program, told to terminate, says how many of the
// others are still alive then; ended together, each sees all the others.
TEST_F(SessionsTest, TheLoadEndsWhatDeadSessionsLeftTogether) {
  constexpr int kDead = 6;
  const std::string alive = root_ + "/alive", told = root_ + "/told";
  fs::create_directories(alive);
  set_program(
      "exec python3 -c '\n"
      "import os,signal,sys,time\n"
      "d,t=sys.argv[1],sys.argv[2]\n"
      "def term(*_):\n"
      "  n=0\n"
      "  for p in os.listdir(d):\n"
      "    if int(p)==os.getpid(): continue\n"
      "    try: os.kill(int(p),0); n+=1\n"
      "    except OSError: pass\n"
      "  with open(t,\"a\") as f: f.write(\"%d\\n\"%n)\n"
      "signal.signal(signal.SIGHUP,signal.SIG_IGN)\n"
      "signal.signal(signal.SIGTERM,term)\n"
      "open(os.path.join(d,str(os.getpid())),\"w\").close()\n"
      "while True: time.sleep(1)\n"
      "' " +
      alive + " " + told + "\n");
  std::vector<std::int64_t> hosts;
  for (int i = 0; i < kDead; ++i) hosts.push_back(start(spec("dead-" + std::to_string(i))).pid);
  ASSERT_TRUE(testing::eventually("every program up", [&] {
    return std::distance(fs::directory_iterator(alive), fs::directory_iterator()) == kDead;
  }));
  shut();
  for (auto pid : hosts) ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  for (auto pid : hosts)
    ASSERT_TRUE(testing::eventually("the host gone", [&] { return !process_alive(pid); }));
  serve(kVersion);
  std::vector<int> seen;
  std::istringstream lines(testing::slurp(told));
  for (int n; lines >> n;) seen.push_back(n);
  EXPECT_EQ(seen, std::vector<int>(kDead, kDead - 1));
  for (const auto& e : fs::directory_iterator(alive)) {
    EXPECT_FALSE(process_alive(std::stoll(e.path().filename().string()))) << e.path();
  }
}

// Rows written straight into state.db before a daemon starts.
class SavedRowsTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    shut();
  }
  void put(const Session& s) {
    auto store = localstore::Store::Open(state_db(root_));
    ASSERT_TRUE(store) << store.error().message();
    SavedForm form;
    ASSERT_TRUE(save_session(**store, s, form));
    (void)(*store)->Close();
  }
  static Session running(const std::string& id, std::int64_t pid, const std::string& endpoint) {
    Session s;
    s.sessionId = id;
    s.agentId = "claude";
    s.name = id;
    s.status = "running";
    s.pid = pid;
    s.endpoint = endpoint;
    s.token = "tok";
    s.nativeSessionState = "unavailable";
    s.resumabilityState = "unknown";
    s.startedAt = "2026-01-02T03:04:05Z";
    s.logPath = "/tmp/old.log";
    return s;
  }
};

// A process that shows a session host's command line: the host's program
// name, the session id and the version, as every user can read them. Run
// as `uid` (ours when 0), with TAVRIN_SESSION_HOST_STATE set to `mark`
// when it is not empty. It listens on a port of its own (the record's
// endpoint).
struct Impostor {
  base::Child child;
  std::string endpoint;
};
Impostor impostor(int uid, const std::string& id, const std::string& version,
                  const std::string& mark) {
  base::SpawnOptions o;
  if (uid != 0) {
    o.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid",
              std::to_string(uid), "--clear-groups"};
  }
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket()\n"
      "s.bind(('127.0.0.1',0))\n"
      "s.listen()\n"
      "print(s.getsockname()[1],flush=True)\n"
      "while True:\n"
      "  s.accept()\n";
  const std::vector<std::string> python = {
      "/usr/bin/python3", "-c",
      "import os,sys; os.execv('/usr/bin/python3', "
      "['/opt/x/tavrin-session-host','-c',sys.argv[1]]+sys.argv[2:])",
      script, "--session-id", id, "--tavrin-version", version};
  o.argv.insert(o.argv.end(), python.begin(), python.end());
  o.replace_env = true;
  o.env = {"PATH=/usr/bin:/bin"};
  if (!mark.empty()) o.env.push_back(std::string(kHostStateVariable) + "=" + mark);
  o.out = base::Stdio::pipe();
  auto child = base::spawn(o);
  EXPECT_TRUE(child) << child.error().message();
  std::string port;
  char ch = 0;
  while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') port += ch;
  return {std::move(*child), "127.0.0.1:" + port};
}

// Only a host of this user that carries this daemon's state mark (or, from
// a build before the mark, none at all) is a session's host: anyone else
// showing the same words is neither adopted (and sent the token), nor
// signalled, nor reported running.
TEST_F(SavedRowsTest, AProcessThatOnlyLooksLikeTheHostIsLeftAlone) {
  const std::string mark = canonical_runtime_path(root_ + "/daemon");
  struct Case {
    const char* id;
    int uid;
    const char* version;
    std::string mark;
  };
  const Case cases[] = {
      {"stranger", testing::kOtherUid, kVersion, mark},
      {"stranger-old", testing::kOtherUid, "0.0.1", mark},
      {"other-daemon", 0, kVersion, root_ + "/elsewhere"},
  };
  std::vector<Impostor> impostors;
  for (const Case& c : cases) {
    impostors.push_back(impostor(c.uid, c.id, c.version, c.mark));
    const auto pid = impostors.back().child.pid();
    EXPECT_FALSE(session_host_identity_matches(pid, c.id, c.version, mark)) << c.id;
    auto stop = stop_session_process(nullptr, pid, c.id, "", mark);
    EXPECT_FALSE(stop) << c.id;
    put(running(c.id, pid, impostors.back().endpoint));
  }
  serve(kVersion);
  for (std::size_t i = 0; i < impostors.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(find(cases[i].id).status, "interrupted");
    EXPECT_TRUE(process_alive(impostors[i].child.pid()));  // never signalled
  }
  for (auto& imp : impostors) (void)imp.child.terminate(1s);
}

// A host as a build from before the host-state mark started one: the real
// host program with the session's words on its command line, its token in
// its environment and no TAVRIN_SESSION_HOST_STATE there. Its program
// ignores the hang-up of its terminal and writes its pid to `pid_file`.
struct StartedHost {
  base::Child child;
  std::string endpoint;
};
StartedHost earlier_build_host(const std::string& id, const std::string& version,
                               const std::string& pid_file) {
  base::SpawnOptions o;
  const std::string script = "trap '' HUP\necho $$ > " + pid_file + "\nwhile :; do sleep 1; done\n";
  o.argv = {kHost,
            "--program",
            "/bin/sh",
            "--args",
            json::marshal(json::Value::array({"-c", script})),
            "--session-id",
            id,
            "--tavrin-version",
            version};
  o.set_env = {{"TAVRIN_SESSION_HOST_TOKEN", "tok"}};
  o.unset_env = {std::string(kHostStateVariable)};
  o.group = base::SpawnOptions::Group::kNewGroup;
  o.in = base::Stdio::null();
  o.out = base::Stdio::pipe();
  auto child = base::spawn(o);
  EXPECT_TRUE(child) << child.error().message();
  std::string line;
  char ch = 0;
  while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
  auto ready = json::decode_all(line);
  EXPECT_TRUE(ready && ready->is_object()) << line;
  return {std::move(*child),
          ready && ready->is_object() ? (*ready)["address"].get<std::string>() : ""};
}

// At the first start after an update, a host that a build from before the
// host-state mark left running is the session's own host of an earlier
// build: it is ended with its program, and the record reads "interrupted",
// as for a host of another version. That the version text is the same
// makes it no host of this build.
TEST_F(SavedRowsTest, AnEarlierBuildsHostIsEndedWithItsProgram) {
  const char* versions[] = {"7.0.0", kVersion};
  for (const char* version : versions) {
    SCOPED_TRACE(version);
    const std::string id = std::string("earlier-") + version;
    const std::string pid_file = root_ + "/" + id + ".pid";
    StartedHost host = earlier_build_host(id, version, pid_file);
    std::int64_t program = 0;
    ASSERT_TRUE(testing::eventually("the program's pid", [&] {
      std::ifstream(pid_file) >> program;
      return program > 1;
    }));
    put(running(id, host.child.pid(), host.endpoint));
    serve(kVersion);
    EXPECT_EQ(find(id).status, "interrupted");
    EXPECT_EQ(find(id).pid, 0);
    EXPECT_EVENTUALLY(!process_alive(host.child.pid()));
    EXPECT_EVENTUALLY(!process_alive(program)) << "outlived its host";
    (void)host.child.terminate(1s);
    shut();
  }
}

// What listens on a session's port is sent its token only when it is this
// user's and it is the recorded host. A stranger on the port of a dead host
// hears nothing: not from the load's probe, nor from a status, an attach, a
// poll, an input, a resize, a stream or a stop, whether the record names no
// pid or a host of ours that is not the one listening.
TEST_F(SavedRowsTest, AStrangerOnADeadHostsPortReceivesNoToken) {
  auto stranger = testing::listen_as_other_user(0);
  ASSERT_TRUE(stranger);
  const std::string taken = "127.0.0.1:" + std::to_string(stranger->port);
  put(running("no-pid", 0, taken));
  // A host of ours whose record names the stranger's port.
  serve(kVersion);
  Session ours = start(spec("elsewhere"));
  shut();
  ours.endpoint = taken;
  put(ours);
  serve(kVersion);
  for (const char* id : {"no-pid", "elsewhere"}) {
    SCOPED_TRACE(id);
    Request r = req("session_status");
    r.sessionId = id;
    (void)server_->handle(r);
    r.action = "session_attach_info";
    (void)server_->handle(r);
    r.action = "session_attach";
    (void)server_->handle(r);
    r.action = "session_control_acquire";
    r.attachmentId = "win-1";
    (void)server_->handle(r);
    r.action = "session_write";
    r.taskId = "win-1";
    r.data = "aGk=";
    (void)server_->handle(r);
    r.action = "session_resize";
    r.cols = 80;
    r.rows = 24;
    (void)server_->handle(r);
    StreamClient c = StreamClient::open(endpoint_, id, "win-2");
    EXPECT_NE(c.header, "{\"ok\":true}\n");
    (void)server_->handle(stop_req(id));
  }
  shut();
  EXPECT_EQ(stranger->heard(), "end\n");
  if (process_alive(ours.pid)) ::kill(static_cast<pid_t>(ours.pid), SIGKILL);
}

TEST_F(SavedRowsTest, RunningRecordsAreSettledAtStart) {
  // A foreign process under a saved pid.
  base::SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto foreign = base::spawn(o);
  ASSERT_TRUE(foreign);
  // A port that refuses, and one that accepts but never answers.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent_ep = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  put(running("foreign", foreign->pid(), "127.0.0.1:1"));
  put(running("gone", 999999, "127.0.0.1:1"));
  put(running("refused", 0, "127.0.0.1:1"));
  put(running("silent", 0, silent_ep));
  Session done = running("done", 0, "");
  done.status = "exited";
  put(done);

  serve(kVersion);
  EXPECT_EQ(find("foreign").status, "interrupted");
  EXPECT_TRUE(process_alive(foreign->pid()));  // never signalled
  EXPECT_EQ(find("gone").status, "interrupted");
  EXPECT_EQ(find("gone").pid, 0);
  EXPECT_EQ(find("done").status, "exited");
  EXPECT_TRUE(find("done").logPath.empty());
  // The reconcile probe settles a record without pid: a refusing endpoint
  // ended it; a silent one (a time-out) leaves it running.
  Session refused;
  EXPECT_TRUE(testing::eventually("the refused session to settle", [&] {
    refused = find("refused");
    return refused.status != "running";
  }));
  EXPECT_EQ(refused.status, "exited");
  EXPECT_TRUE(testing::stays_false_for(1s, "the silent session settled",
                                       [&] { return find("silent").status != "running"; }));
  (void)foreign->terminate(1s);
}

// SQLite's file change counter (header bytes 24..27): one more for every
// transaction that wrote to the file.
std::uint32_t change_counter(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char b[28] = {};
  f.read(reinterpret_cast<char*>(b), sizeof b);
  return (std::uint32_t{b[24]} << 24) | (std::uint32_t{b[25]} << 16) | (std::uint32_t{b[26]} << 8) |
         std::uint32_t{b[27]};
}

TEST_F(SavedRowsTest, ADaemonStartDoesNotWriteEachSavedSession) {
  constexpr int kSaved = 300;
  {
    auto store = localstore::Store::Open(state_db(root_));
    ASSERT_TRUE(store) << store.error().message();
    std::vector<SavedForm> forms(kSaved);
    for (int i = 0; i < kSaved; ++i) {
      Session s = running("ended-" + std::to_string(i), 0, "127.0.0.1:1");
      s.status = "exited";
      s.logPath.clear();
      ASSERT_TRUE(save_session(**store, s, forms[i]));
    }
    Session noisy = running("with-log", 0, "");
    noisy.status = "stopped";
    SavedForm form;
    ASSERT_TRUE(save_session(**store, noisy, form));
    (void)(*store)->Close();
  }
  const auto before = change_counter(state_db(root_));
  serve(kVersion);
  // Every record is back; the one whose log path the load clears is saved
  // again, the unchanged ones are not written.
  EXPECT_EQ(list().size(), static_cast<std::size_t>(kSaved + 1));
  EXPECT_TRUE(find("with-log").logPath.empty());
  EXPECT_EQ(find("ended-7").token, "tok");
  const auto writes = change_counter(state_db(root_)) - before;
  EXPECT_LT(writes, 10u) << writes << " write transactions for " << kSaved << " saved sessions";
  shut();
  serve(kVersion);
  EXPECT_EQ(find("ended-7").token, "tok");
  EXPECT_TRUE(find("with-log").logPath.empty());
}

// Rows of an older daemon that kept the baseline on records already bound
// (started with their conversation's id): the load writes none of them,
// yet no answer carries the baseline, and a row sheds it at its record's
// next save.
TEST_F(SavedRowsTest, ABaselineKeptOnABoundRecordGoesWithoutAWriteAtLoad) {
  constexpr int kRecords = 20, kBaseline = 2000;
  std::vector<std::string> baseline;
  for (int i = 0; i < kBaseline; ++i) baseline.push_back(testing::native_id(0xba5e0000 + i));
  {
    auto store = localstore::Store::Open(state_db(root_));
    ASSERT_TRUE(store) << store.error().message();
    std::vector<localstore::SessionRow> old;
    for (int i = 0; i < kRecords; ++i) {
      Session s = running("bound-" + std::to_string(i), 0, "");
      s.status = "exited";
      s.token.clear();
      s.logPath.clear();
      s.resumeSupported = true;
      s.nativeSessionId = testing::native_id(0xb0b0 + i);
      // Written as that daemon wrote it: the state confirmed, the list kept.
      s.nativeSessionState = "pending";
      s.nativeSessionBaseline = baseline;
      std::string payload = encode_session(s);
      const std::string pending = "\"nativeSessionState\":\"pending\"";
      payload.replace(payload.find(pending), pending.size(),
                      "\"nativeSessionState\":\"confirmed\"");
      old.push_back({s.sessionId, s.agentId, s.status, s.workingDirectory, s.pid, s.nativeSessionId,
                     payload});
    }
    ASSERT_TRUE((*store)->UpsertSessions(old));
    (void)(*store)->Close();
  }
  auto row_of = [&](const std::string& id) {
    for (auto& r : rows(root_))
      if (r.SessionID == id) return r.Payload;
    return std::string();
  };
  const auto before = change_counter(state_db(root_));
  serve(kVersion);
  Response listed = server_->handle(req("session_list"));
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.sessions.size(), static_cast<std::size_t>(kRecords));
  for (const auto& text : listed.sessions) {
    EXPECT_EQ(text.find("nativeSessionBaseline"), std::string::npos) << text.substr(0, 400);
    EXPECT_LT(text.size(), 2000u);
  }
  EXPECT_EQ(find("bound-3").nativeSessionState, "confirmed");
  const auto writes = change_counter(state_db(root_)) - before;
  EXPECT_LT(writes, 10u) << writes << " write transactions for " << kRecords << " saved sessions";
  EXPECT_NE(row_of("bound-3").find("nativeSessionBaseline"), std::string::npos);

  Request rename = req("session_rename");
  rename.sessionId = "bound-3";
  rename.sessionName = "renamed";
  ASSERT_TRUE(server_->handle(rename).ok);
  EXPECT_EQ(row_of("bound-3").find("nativeSessionBaseline"), std::string::npos);
  EXPECT_NE(row_of("bound-4").find("nativeSessionBaseline"), std::string::npos);
  shut();
  serve(kVersion);
  EXPECT_EQ(find("bound-3").name, "renamed");
  EXPECT_TRUE(find("bound-4").nativeSessionBaseline.empty());
}

TEST_F(SavedRowsTest, TheLegacyListBecomesRowsAndAnUndecodableRowStopsTheStart) {
  Session legacy = running("old", 0, "");
  legacy.status = "stopped";
  {
    auto store = localstore::Store::Open(state_db(root_));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Put(kLegacySessionsKey, "[" + encode_session(legacy) + "]"));
    (void)(*store)->Close();
  }
  serve(kVersion);
  EXPECT_EQ(find("old").status, "stopped");
  shut();
  ASSERT_EQ(rows(root_).size(), 1u);
  {
    auto store = localstore::Store::Open(state_db(root_));
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->Get(kLegacySessionsKey)->has_value());
    ASSERT_TRUE((*store)->UpsertSession("bad", "claude", "running", "", 0, "", "[1]"));
    (void)(*store)->Close();
  }
  auto l = taskdaemon::UnixListener::listen(endpoint_);
  ASSERT_TRUE(l);
  auto s = taskdaemon::Server::New(root_ + "/daemon", options(kVersion));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "decode persisted session bad: json: cannot unmarshal array into Go value of type "
            "agentsession.Session");
}

}  // namespace
}  // namespace tavrin::agentsession
