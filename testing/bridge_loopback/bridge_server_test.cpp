// The loopback bridge over real loopback sockets: commands behind the token,
// peer checks on Host and Origin, the interface files, channel polling.
#include "testing/bridge_loopback/bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app_config.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/proc.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/test_ca.h"
#include "web_ui/interface_assets.h"

namespace tavrin::bridge_loopback {
namespace {

// A status of 0 means that no usable status line arrived, for instance because the connection
// failed. `head` keeps the server's letter case, and `body` stays empty when the answer was cut
// short.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a fresh connection; the answer is read by its length.
HttpAnswer http(std::uint16_t port, const std::string& request) {
  HttpAnswer out;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  (void)!write(fd, request.data(), request.size());
  std::string data;
  char buf[8192];
  std::size_t want = std::string::npos;
  for (;;) {
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      out.head = data.substr(0, end);
      // Lowercased in a copy, because header names are case-insensitive and callers search `head`
      // in its original case.
      std::string lower = out.head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto cl = lower.find("content-length:");
      // The total length to read: the head, 4 bytes for the blank line, and the body. A 100-byte
      // head with "Content-Length: 20" gives 124. The 15 is the length of "content-length:", and
      // stoul skips the space after it.
      want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
    }
    // Stops by count rather than at end of stream, since the server may keep the connection open
    // after its answer.
    if (want != std::string::npos && data.size() >= want) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
  if (data.size() > 12) out.status = std::stoi(data.substr(9, 3));
  if (want != std::string::npos && want <= data.size()) out.body = data.substr(out.head.size() + 4);
  return out;
}

// Gives each test its own temporary home, app and running bridge, and sends requests over real
// sockets.
class LoopbackBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Applied before default_app_dirs(), so that the app's directories are worked out with the
    // temporary home in force.
    home_.apply();
    app_ = std::make_unique<desktop_shell::App>(desktop_shell::default_app_dirs());
    auto b = LoopbackBridge::start(*app_, web_ui::interface_assets(),
                                   desktop_shell::content_security_policy());
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
    host_ = "127.0.0.1:" + std::to_string(bridge_->port());
  }

  // Each line in `extra_headers` must end with CRLF, as token_header() does; the CRLF added after
  // them closes the header section. An empty string is fine.
  HttpAnswer post(const std::string& command, const std::string& body,
                  const std::string& extra_headers) {
    return http(bridge_->port(), "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host_ +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
                                     body);
  }
  std::string token_header() { return "X-Tavrin-Token: " + bridge_->token() + "\r\n"; }

  // Members are destroyed in reverse order, which matters here: the bridge's destructor still
  // calls the app, so bridge_ must stay declared after app_, and both after home_.
  testing::TempHome home_;
  std::unique_ptr<desktop_shell::App> app_;
  std::unique_ptr<LoopbackBridge> bridge_;
  std::string host_;
};

// Sends one harmless command with different headers, so that the status depends on the peer and
// token checks alone. The prefix case shows that the token must match over its full length.
TEST_F(LoopbackBridgeTest, CommandsNeedTheTokenAndOurOwnHostAndOrigin) {
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"token", token_header(), 200},
      {"token and own origin", token_header() + "Origin: http://" + host_ + "\r\n", 200},
      {"no token", "", 403},
      {"wrong token", "X-Tavrin-Token: " + std::string(64, '0') + "\r\n", 403},
      {"token prefix", "X-Tavrin-Token: " + bridge_->token().substr(0, 10) + "\r\n", 403},
      {"other origin", token_header() + "Origin: http://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = post("auto_start_settings", "{}", c.headers);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 200) {
      // Both sides are parsed so that key order and spacing do not matter.
      EXPECT_EQ(
          nlohmann::json::parse(got.body),
          nlohmann::json::parse(R"({"ok":true,"value":{"supported":false,"enabled":false}})"));
    }
  }
  // A rebinding name in Host is refused even with the token.
  auto rebound =
      http(bridge_->port(), "POST /ipc/auto_start_settings HTTP/1.1\r\nHost: evil.example:" +
                                std::to_string(bridge_->port()) + "\r\nContent-Length: 2\r\n" +
                                token_header() + "\r\n{}");
  EXPECT_EQ(rebound.status, 403);
}

TEST_F(LoopbackBridgeTest, CommandAnswersAndFailures) {
  // The capital A is deliberate: command names are matched with their case, and the error repeats
  // the name as it was sent.
  auto unknown = post("Auto_start_settings", "{}", token_header());
  EXPECT_EQ(
      nlohmann::json::parse(unknown.body),
      nlohmann::json::parse(R"({"ok":false,"error":"Command Auto_start_settings not found"})"));
  auto unsupported = post("set_auto_start_enabled", R"({"enabled":true})", token_header());
  EXPECT_EQ(nlohmann::json::parse(unsupported.body),
            nlohmann::json::parse(R"({"ok":false,"error":"当前系统不支持此项设置"})"));
  auto missing = post("set_auto_start_enabled", "{}", token_header());
  auto j = nlohmann::json::parse(missing.body);
  EXPECT_FALSE(j["ok"].get<bool>());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(j["error"].get<std::string>().rfind(
                "invalid args `enabled` for command `set_auto_start_enabled`", 0),
            0u)
      << missing.body;
  // A record's key given twice is refused, as its strict reader says, not
  // read with the last value.
  auto twice = post("agent_action",
                    R"({"request":{"agent":"a","action":"install","action":"detect",)"
                    R"("platformApiUrl":" "}})",
                    token_header());
  auto t = nlohmann::json::parse(twice.body);
  EXPECT_TRUE(t["error"].get<std::string>().starts_with(
      "invalid args `request` for command `agent_action`: duplicate field `action` at line 1 "))
      << twice.body;
}

TEST_F(LoopbackBridgeTest, CallLogKeepsCommandsInOrderWithoutTheirOtherArguments) {
  // post() returns only after the answer has been read, so the three commands are logged in this
  // order. Their results are not checked, because a call is recorded whether or not it succeeds.
  post("auto_start_settings", "{}", token_header());
  post("finish_api_config_script", R"({"transactionId":"secret-id","commit":false})",
       token_header());
  post("routing_command", R"({"action":"routing_finish","value":{"token":"secret-token"}})",
       token_header());
  auto got = http(bridge_->port(),
                  "GET /calls HTTP/1.1\r\nHost: " + host_ + "\r\n" + token_header() + "\r\n");
  ASSERT_EQ(got.status, 200) << got.body;
  // `commit` is kept even when false, and `action` is read from the top level of the arguments.
  // The transaction id and the nested value are dropped.
  EXPECT_EQ(nlohmann::json::parse(got.body),
            nlohmann::json::parse(R"([{"command":"auto_start_settings"},
              {"command":"finish_api_config_script","commit":false},
              {"command":"routing_command","action":"routing_finish"}])"));
  // Both dropped arguments contain "secret", so one search over the raw text covers them.
  EXPECT_EQ(got.body.find("secret"), std::string::npos);
  auto no_token = http(bridge_->port(), "GET /calls HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(no_token.status, 403);
}

// Follows the exit path from end to end: the command has the installer opened, asks its window
// host for the exit, and the stored code releases wait_for_exit().
TEST_F(LoopbackBridgeTest, OpenedUpdateInstallerEndsTheProgramWithStatusZero) {
  ASSERT_TRUE(app_->dirs().data);
  const auto installer = *app_->dirs().data / "updates" / "Tavrin-1.2.3-1-0.pkg";
  std::filesystem::create_directories(installer.parent_path());
  std::ofstream(installer) << "installer";
  // Replaces the program that would open the package with one that does nothing and succeeds, so
  // no real installer starts.
  app_->services().open_command = {"/bin/true"};
  auto got = post("desktop_install_update", nlohmann::json{{"path", installer.string()}}.dump(),
                  token_header());
  EXPECT_EQ(nlohmann::json::parse(got.body), nlohmann::json::parse(R"({"ok":true,"value":null})"));
  // The code may already be set by now, in which case this returns at once. If the command had not
  // asked for an exit, the test would hang here rather than fail.
  EXPECT_EQ(bridge_->wait_for_exit(), 0);
}

TEST_F(LoopbackBridgeTest, ServesTheInterfaceWithItsPolicy) {
  // Sent without a token: interface files need only the peer checks. The title shows that this
  // path is answered with the interface's page.
  auto page = http(bridge_->port(), "GET /sessions HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>一站式 Agent 工具箱</title>"), std::string::npos);
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos)
      << page.head;
  // The Host check covers interface files too, not just commands.
  auto wrong_host = http(bridge_->port(), "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  EXPECT_EQ(wrong_host.status, 403);
}

// Uses channel 3 in two page loads, so messages are told apart by load and not by channel number
// alone.
TEST_F(LoopbackBridgeTest, ChannelMessagesArriveInOrderForTheirPageLoadOnly) {
  // The numbers 0 to 49 take 90 bytes in all, far below the channel and answer limits, so no send
  // blocks and one answer holds them all.
  for (int i = 0; i < 50; ++i) bridge_->send_channel({7, 3}, std::to_string(i));
  bridge_->send_channel({8, 3}, "\"other page\"");
  auto got = http(bridge_->port(), "GET /channel?load=7&after=0 HTTP/1.1\r\nHost: " + host_ +
                                       "\r\n" + token_header() + "\r\n");
  ASSERT_EQ(got.status, 200) << got.body;
  auto messages = nlohmann::json::parse(got.body)["messages"];
  ASSERT_EQ(messages.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(messages[i]["message"], i);
    EXPECT_EQ(messages[i]["channel"], 3);
  }
  // Sequence numbers are shared by all page loads. Here load 7 gets 1 to 50, load 8 gets 51 and
  // "later" gets 52, so a page must pass on the last number it saw and not count messages itself.
  auto last = messages.back()["seq"].get<std::uint64_t>();
  // Sent before the poll, so the poll finds it ready and does not wait for its timeout.
  bridge_->send_channel({7, 3}, "\"later\"");
  auto more =
      http(bridge_->port(), "GET /channel?load=7&after=" + std::to_string(last) +
                                " HTTP/1.1\r\nHost: " + host_ + "\r\n" + token_header() + "\r\n");
  auto later = nlohmann::json::parse(more.body)["messages"];
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["message"], "later");
  auto no_token =
      http(bridge_->port(), "GET /channel?load=7&after=0 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(no_token.status, 403);
}

// A page far behind a fast stream gets it in answers of bounded size, and
// what it has acknowledged is not sent again.
TEST_F(LoopbackBridgeTest, ChannelAnswersAreBoundedAndAcknowledgedMessagesForgotten) {
  // Two of these pass an answer's bound; three fit in what a channel holds.
  constexpr std::size_t kBig = kAnswerBytes * 6 / 10;
  // The 2 covers the JSON quotes. With kBig at 1258291, three messages take 3774879 bytes, under
  // the 4194304 a channel holds. If they did not fit, the third send below would block forever,
  // since this same thread does the polling.
  static_assert(3 * (kBig + 2) <= kChannelHold);
  const std::string big = "\"" + std::string(kBig, 'x') + "\"";
  for (int i = 0; i < 3; ++i) bridge_->send_channel({7, 3}, big);
  // Polling with `after` also acknowledges everything up to it. The status uses EXPECT because
  // ASSERT cannot be used in a lambda that returns a value.
  auto poll = [&](std::uint64_t after) {
    auto got =
        http(bridge_->port(), "GET /channel?load=7&after=" + std::to_string(after) +
                                  " HTTP/1.1\r\nHost: " + host_ + "\r\n" + token_header() + "\r\n");
    EXPECT_EQ(got.status, 200);
    return nlohmann::json::parse(got.body)["messages"];
  };
  std::uint64_t after = 0;
  std::size_t seen = 0;
  for (int i = 0; i < 3; ++i) {
    auto messages = poll(after);
    // Two big messages need 2516586 bytes, over the 2097152 of one answer, so each poll brings
    // exactly one. Passing its number to the next poll forgets it and moves on.
    ASSERT_EQ(messages.size(), 1u) << "answer " << i;
    EXPECT_EQ(messages[0]["message"].get<std::string>().size(), kBig);
    after = messages[0]["seq"].get<std::uint64_t>();
    ++seen;
  }
  EXPECT_EQ(seen, 3u);
  bridge_->send_channel({7, 3}, "\"tail\"");
  // This poll acknowledges the third big message and returns the tail, which itself stays
  // unacknowledged. That is why the poll from 0 below finds it again, and finds nothing else.
  ASSERT_EQ(poll(after).size(), 1u);
  // Asked again from the start: only what was not acknowledged.
  auto rest = poll(0);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["message"], "tail");
}

// The program itself: closing it while an update downloads leaves neither
// the download running nor its files behind.
TEST(BridgeProgram, ExitDuringAnUpdateDownloadEndsItAndRemovesItsFiles) {
  // Runs the built program as a child process, since the test is about what remains after a real
  // exit. A local TLS server feeds the download slowly, and the program is told to stop midway.
  testing::TempHome home;
  auto ca = testing::TestCa::create(home.root());
  ASSERT_TRUE(ca) << ca.error().message();
  testing::HttpServer::Options options;
  options.tls = true;
  options.cert_file = ca->cert_file;
  options.key_file = ca->key_file;
  auto server = testing::HttpServer::start(options);
  ASSERT_TRUE(server) << server.error().message();
  testing::Reply slow;
  // 200 chunks of 1000 bytes, spaced 200 ms apart, last about 40 seconds, which keeps the download
  // running while the test looks for it and sends the signal.
  for (int i = 0; i < 200; ++i)
    slow.chunks.push_back(testing::Chunk{std::string(1000, 'a'), std::chrono::milliseconds(200)});
  (*server)->route("GET", "/Tavrin.pkg", slow);

  base::SpawnOptions command;
  command.argv = {std::string(TAVRIN_BIN_DIR) + "/tavrin-bridge-loopback"};
  command.set_env = home.env();
  // Lets curl accept the test server's certificate, which is signed by the CA created above.
  command.set_env.push_back({"CURL_CA_BUNDLE", ca->ca_file});
  // Set in both spellings so that a proxy configured on the machine is not used for the local
  // server.
  command.set_env.push_back({"no_proxy", "127.0.0.1"});
  command.set_env.push_back({"NO_PROXY", "127.0.0.1"});
  command.in = base::Stdio::null();
  command.out = base::Stdio::pipe();
  auto bridge = base::spawn(command);
  ASSERT_TRUE(bridge) << bridge.error().message();
  std::string line;
  // Reads byte by byte up to the newline, so nothing after the first line is consumed. It also
  // stops if the program closes its output early, and the check below then shows what was read.
  for (char c; line.find('\n') == std::string::npos && ::read(bridge->stdout_pipe().get(), &c, 1) == 1;)
    line += c;
  // With exceptions off, bad input gives a discarded value, so is_object() fails with the line
  // printed and nothing is thrown.
  auto ready = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << line;
  const std::uint16_t port = ready["port"].get<std::uint16_t>();

  // The download answers only when it ends: the request is sent and the
  // connection left open.
  const std::string body = nlohmann::json{{"urls", {(*server)->url("/Tavrin.pkg")}},
                                          {"targetVersion", "1.2.3"},
                                          {"onProgress", {{"__tavrinChannel", 1}}}}
                               .dump();
  const std::string request = "POST /ipc/desktop_download_update HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nX-Tavrin-Token: " +
                              ready["token"].get<std::string>() +
                              "\r\nX-Tavrin-Load: 1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Held until the test returns, so the request is still open when the program is told to stop.
  base::UniqueFd conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(conn.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(base::write_all(conn.get(), request));

  // The download's files, and the curl that writes them.
  auto files = [&] {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // Files come and go while the tree is walked, so both the constructor and increment() take an
    // error code and do not throw.
    for (auto it = std::filesystem::recursive_directory_iterator(home.root(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext == ".part" || ext == ".headers") out.push_back(it->path());
    }
    return out;
  };
  // Waits for a non-empty partial file and a process with that path among its arguments. Without
  // this proof that the download is under way, the checks after the exit could pass with nothing
  // to clean up.
  std::optional<pid_t> curl;
  ASSERT_TRUE(testing::eventually("curl writing the partial file", [&] {
    for (const auto& f : files()) {
      std::error_code ec;
      if (f.extension() != ".part" || std::filesystem::file_size(f, ec) == 0) continue;
      for (pid_t pid : platform::list_pids()) {
        auto argv = platform::process_cmdline(pid);
        if (argv && std::find(argv->begin(), argv->end(), f.string()) != argv->end()) curl = pid;
      }
    }
    return curl.has_value();
  }));

  ASSERT_TRUE(bridge->signal(SIGTERM));
  // The checks below must come after this wait, because the program may remove files and end curl
  // right up to its exit.
  auto ended = bridge->wait();
  ASSERT_TRUE(ended);
  // SIGTERM has to lead to an orderly exit with a success status; death by the signal itself would
  // fail here.
  EXPECT_TRUE(ended->success()) << ended->describe();
  EXPECT_FALSE(platform::process_alive(*curl)) << "curl " << *curl << " still runs";
  // front() is evaluated only when the expectation fails, that is when the list was found
  // non-empty.
  EXPECT_TRUE(files().empty()) << files().front();
  // Reached even when the checks above fail, as EXPECT does not end the test, so a leftover curl
  // does not outlive it.
  if (platform::process_alive(*curl)) ::kill(*curl, SIGKILL);
}

}  // namespace
}  // namespace tavrin::bridge_loopback
