// `tavrin-agent download` as lifecycle scripts run it: which options it
// refuses and with what text, the install proxy it goes through, the
// redirects it follows, the JSON log on standard output, and two runs for
// one destination. The HTTPS server is trusted through SSL_CERT_FILE. Runs
// in its own network namespace.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/installproxy/proxy.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/install_worker_fixture.h"
#include "testing/scoped_env.h"
#include "testing/served_file.h"
#include "testing/temp_home.h"
#include "testing/test_ca.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Context;
using tavrin::base::RunOutput;
using tavrin::base::SpawnOptions;
using tavrin::testing::FileFault;
using tavrin::testing::HttpServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::Reply;
using tavrin::testing::ServedFile;

// Each test runs the built program as a child process and judges it from outside: by its exit
// status, what it wrote, the requests the test's server recorded and the files on disk. A test
// first adds its routes, then starts the child with options from spawn_options, mostly through
// run, which waits for the end.
const std::string kAgent = std::string(TAVRIN_BIN_DIR) + "/tavrin-agent";
using Env = std::vector<std::pair<std::string, std::string>>;

// A refused run: exit 1, nothing on standard output or the server, no file.
struct Refusal {
  // Put into the failure trace, so that a failed check names its row of the table.
  const char* name;
  std::vector<std::string> args;
  Env env;
  // Only the text between "file download failed: " and the line feed; expect_failure adds both and
  // compares the whole.
  std::string cause;
};

const std::string kUsage = "download requires --url <HTTPS URL> --output <file>";
const std::string kOptions = "invalid download options";
// For values that parse but make no sense as limits: "0s" ends here, while "5", a duration without
// a unit, already fails as an invalid option.
const std::string kLimits = "download timeout and size limit must be positive";
const std::string kHeader = "invalid download header";
const std::string kProxy = "invalid installation proxy";

// SetUp must make the certificate before the server, which is started with its files. Members are
// destroyed in reverse order, so server_ goes before home_, under whose root dir_ lies. A failed
// ASSERT in SetUp keeps the test body from running with a null server_.
class DownloadCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/work";
    fs::create_directories(dir_);
    // The name files.test serves the test that reaches the server by name through the proxy; the
    // others use the address 127.0.0.1.
    auto ca = tavrin::testing::TestCa::create(dir_, {"files.test"});
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    ca_ = *ca;
    auto s = HttpServer::start({true, ca_.cert_file, ca_.key_file});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    // Nothing here creates the out directory, so a test that expects this file also needs the
    // program to make its parent.
    dest_ = dir_ + "/out/pkg.tar";
  }

  SpawnOptions spawn_options(std::vector<std::string> args, Env env) {
    SpawnOptions opts;
    opts.argv = {kAgent, "download"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // A relative "--output f" therefore means dir_ + "/f", the path check_refusals looks for.
    opts.cwd = dir_;
    opts.set_env = home_.env();
    opts.set_env.emplace_back("SSL_CERT_FILE", ca_.ca_file);
    // Proxy settings inherited from the caller's shell would divert the requests. TAVRIN_PROXY_URL
    // is unset here and yet set by some cases through env, so the tests rely on set_env winning
    // over unset_env.
    opts.unset_env = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",     "https_proxy",
                      "NO_PROXY",   "no_proxy",   "TAVRIN_PROXY_URL"};
    for (auto& e : env) opts.set_env.push_back(std::move(e));
    return opts;
  }

  // Blocks until the child ends or 60 s have passed. A nonzero exit still arrives as a value, and
  // callers check it themselves. If there is no value, the failure is recorded and an empty
  // RunOutput returned, so the caller can go on reading its fields.
  RunOutput run(std::vector<std::string> args, Env env = {}) {
    auto out = tavrin::base::run(spawn_options(std::move(args), std::move(env)),
                                 Context::with_timeout(Context::background(), 60s), 1 << 20);
    EXPECT_TRUE(out.has_value());
    return out.value_or(RunOutput{});
  }

  // A failed run: exit 1, nothing on standard output, one line of cause.
  void expect_failure(const RunOutput& r, const std::string& cause) {
    // Standard output is not looked at here: a run that got as far as an attempt has logged there,
    // and only refusals must leave it empty. The exited flag tells an exit with 1 from an end by a
    // signal.
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.err, "file download failed: " + cause + "\n");
  }

  void check_refusals(const std::vector<Refusal>& cases);

  // Parses one JSON value per line. For "{}\n{}\n" the lines end at 2 and 5, start then reaches
  // the size 6, and two values come back with no empty third. A line that does not parse is
  // reported and left out, so later indexes shift.
  std::vector<json::Value> log_lines(const std::string& out) {
    std::vector<json::Value> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      auto end = out.find('\n', start);
      // A last line without a line feed still counts; start then becomes size + 1 and the loop
      // ends.
      if (end == std::string::npos) end = out.size();
      auto v = json::decode_all(out.substr(start, end - start));
      EXPECT_TRUE(v.has_value()) << out.substr(start, end - start);
      if (v) lines.push_back(*v);
      start = end + 1;
    }
    return lines;
  }

  tavrin::testing::TempHome home_;
  tavrin::testing::TestCa ca_;
  std::string dir_;
  std::string dest_;
  std::unique_ptr<HttpServer> server_;
};

// Runs the whole table, then checks the server and the file once, since a request or file left by
// any row would still be there. Callers must not have sent requests to server_ before.
void DownloadCli::check_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput r = run(c.args, c.env);
    expect_failure(r, c.cause);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/f"));
}

TEST_F(DownloadCli, RefusedOptionsNameTheirCause) {
  const std::string ok = server_->url("/f");
  // The rows also fix the order of the checks: "-help" with no output gives the options text, not
  // the usage text, so flags are parsed before required ones are missed. The address in ok belongs
  // to a running server, so only the options can cause the refusal.
  check_refusals({
      {"plain http", {"--url", "http://x", "--output", "f"}, {}, kUsage},
      {"plain http even direct", {"--direct", "--url", "http://x", "--output", "f"}, {}, kUsage},
      {"no output", {"--url", ok}, {}, kUsage},
      {"no url", {"--output", "f"}, {}, kUsage},
      {"user information", {"--url", "https://u:p@127.0.0.1/f", "--output", "f"}, {}, kUsage},
      {"not a URL", {"--url", "https//x", "--output", "f"}, {}, kUsage},
      {"positional argument", {"--url", ok, "--output", "f", "extra"}, {}, kUsage},
      {"help", {"-h"}, {}, kOptions},
      {"long help", {"-help", "--url", ok}, {}, kOptions},
      {"unknown flag", {"--url", ok, "--output", "f", "--bogus"}, {}, kOptions},
      {"bad duration", {"--timeout", "5", "--url", ok, "--output", "f"}, {}, kOptions},
      {"zero timeout", {"--timeout", "0s", "--url", ok, "--output", "f"}, {}, kLimits},
      {"zero size", {"--max-bytes", "0", "--url", ok, "--output", "f"}, {}, kLimits},
      {"bad digest",
       {"--url", ok, "--output", "f", "--sha256", "abc"},
       {},
       "invalid expected SHA256"},
  });
}

TEST_F(DownloadCli, ProxyMustBeLoopbackAndHeadersMayNotSetTheRange) {
  const std::vector<std::string> ok = {"--url", server_->url("/f"), "--output", "f"};
  // Appends to a copy, so that each row starts from the same valid options.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = ok;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Range and If-Range are refused in any case of letters because the program sends both itself
  // when it resumes. A line feed in a value would otherwise begin a second header line.
  check_refusals({
      {"remote proxy", ok, {{"TAVRIN_PROXY_URL", "http://10.0.0.1:3128"}}, kProxy},
      {"https proxy", ok, {{"TAVRIN_PROXY_URL", "https://127.0.0.1:3128"}}, kProxy},
      {"proxy not a URL", ok, {{"TAVRIN_PROXY_URL", "127.0.0.1:3128"}}, kProxy},
      // A header refused after the proxy check shows that the proxy passed.
      {"remote proxy ignored when direct",
       with({"--direct", "--header", "x"}),
       {{"TAVRIN_PROXY_URL", "http://10.0.0.1:3128"}},
       kHeader},
      {"IPv6 loopback proxy",
       with({"--header", "x"}),
       {{"TAVRIN_PROXY_URL", "http://[::1]:3128"}},
       kHeader},
      {"localhost proxy",
       with({"--header", "x"}),
       {{"TAVRIN_PROXY_URL", "http://localhost:3128"}},
       kHeader},
      {"range header", with({"--header", "range: bytes=0-"}), {}, kHeader},
      {"if-range header", with({"--header", "If-RANGE: x"}), {}, kHeader},
      {"empty name", with({"--header", " : v"}), {}, kHeader},
      {"line feed", with({"--header", "X-A: b\nX-B: c"}), {}, kHeader},
  });
}

TEST_F(DownloadCli, DownloadsVerifiesAndLogsJsonLines) {
  std::string data(300 * 1024, 'z');
  // The pattern repeats every 251 bytes, so a resume at the wrong place shows in the content: byte
  // 102400 has the value 243, while a restart from the beginning would put 0 there.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ServedFile file(data, "\"pkg-1\"");
  // One fault for one reply: the first breaks off after 102400 of 307200 bytes, and the second
  // request is served normally.
  file.push_fault(FileFault::cut(100 * 1024));
  server_->route("GET", "/pkg.tar", file.handler());
  std::string digest = tavrin::base::sha256_hex(data);
  // An upper-case digest must match too. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // The two mirror headers differ in the case of their names and in spacing; both must arrive, in
  // order and trimmed, as "a" and "b".
  RunOutput r = run({"--url", server_->url("/pkg.tar"), "--output", dest_, "--sha256", digest,
                     "--header", "Authorization: Bearer secret-token", "--header", "x-mirror:  a ",
                     "--header", "X-Mirror:b"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tavrin::testing::slurp(dest_), data);

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[0].header_values("X-Mirror"), (std::vector<std::string>{"a", "b"}));
  // Bytes 0 to 102399 are already on disk, so the next one wanted is 102400. If-Range carries the
  // ETag of the first reply, so that the rest is sent only if the file is still the same.
  EXPECT_EQ(reqs[1].header("Range"), "bytes=102400-");
  EXPECT_EQ(reqs[1].header("If-Range"), "\"pkg-1\"");

  auto lines = log_lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  std::vector<std::string> msgs;
  for (const auto& l : lines) {
    // The expected order is not alphabetical, so this checks the order in which the keys stand in
    // the line.
    auto it = l.begin();
    ASSERT_EQ(it.key(), "time");
    ASSERT_EQ((++it).key(), "level");
    ASSERT_EQ((++it).key(), "msg");
    msgs.push_back(l["msg"]);
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"download attempt", "download attempt failed",
                                            "download attempt", "download completed"}));
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["maxAttempts"], 3);
  EXPECT_EQ(lines[2]["resumeBytes"], 102400);
  EXPECT_EQ(lines[1]["level"], "WARN");
  EXPECT_EQ(lines[1]["willRetry"], true);
  EXPECT_EQ(lines[1]["error"], "transfer failed");
  // Neither a header's value nor the file name from the URL and destination may reach the log.
  EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
  EXPECT_EQ(r.out.find("pkg.tar"), std::string::npos);
}

TEST_F(DownloadCli, RedirectsStayOnHttpsAndEndAtTheFifth) {
  std::string data = "package bytes";
  server_->route("GET", "/file", ServedFile(data, "\"1\"").handler());
  server_->route("GET", "/r*", [this](const RecordedRequest& r) {
    // "/r2" gives 2 and leads to /r3, and so on up to /r5, which leads to the file. That last
    // Location is a bare path, so relative redirects are covered as well.
    int n = std::stoi(r.path.substr(2));
    return Reply::redirect(302, n == 5 ? "/file" : server_->url("/r" + std::to_string(n + 1)));
  });
  // From /r2 four redirects reach the file, from /r1 five.
  server_->route("GET", "/to-http", Reply::redirect(301, "http://127.0.0.1:1/file"));

  RunOutput four = run({"--url", server_->url("/r2"), "--output", dest_});
  ASSERT_EQ(four.status.code, 0) << four.err;
  EXPECT_EQ(tavrin::testing::slurp(dest_), data);

  RunOutput five = run({"--url", server_->url("/r1"), "--output", dir_ + "/five"});
  // A refused redirect counts as a failed attempt and is retried, hence the three attempts in the
  // text.
  expect_failure(five, "download failed after 3 attempts: invalid download redirect");
  RunOutput plain = run({"--url", server_->url("/to-http"), "--output", dir_ + "/plain"});
  expect_failure(plain, "download failed after 3 attempts: invalid download redirect");
  EXPECT_FALSE(fs::exists(dir_ + "/five"));
}

TEST_F(DownloadCli, InstallProxyCarriesTheRequestUnlessDirect) {
  // Started without options, so it speaks plain HTTP, the only scheme the program takes for a
  // proxy on loopback.
  auto p = HttpServer::start();
  ASSERT_TRUE(p.has_value());
  std::unique_ptr<HttpServer> proxy = std::move(*p);
  proxy->route("CONNECT", "*", Reply::text(403, "no tunnel"));
  server_->route("GET", "/file", ServedFile("abc", "\"1\"").handler());
  Env env = {{"TAVRIN_PROXY_URL", proxy->url("")}};

  RunOutput via = run({"--url", server_->url("/file"), "--output", dest_}, env);
  EXPECT_EQ(via.status.code, 1);
  EXPECT_EQ(via.err,
            "file download failed: download failed after 3 attempts: download connection failed\n");
  ASSERT_EQ(proxy->requests().size(), 3u);
  EXPECT_EQ(proxy->requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy->requests()[0].target, "127.0.0.1:" + std::to_string(server_->port()));
  // A proxy that refuses the tunnel must not make the program fall back to a direct connection.
  EXPECT_TRUE(server_->requests().empty());

  RunOutput direct = run({"--direct", "--url", server_->url("/file"), "--output", dest_}, env);
  ASSERT_EQ(direct.status.code, 0) << direct.err;
  // Still the three CONNECTs of the first run: the direct one added none, although the same proxy
  // was set.
  EXPECT_EQ(proxy->requests().size(), 3u);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Through the install proxy a CONNECT may take the proxy's dial budget to
// be answered: here the worker holds the handshake of the first edge the
// proxy tries, and the proxy answers once the next one opens. Only the TLS
// handshake behind the answer is held to the handshake limit (shortened
// for the test), so the first attempt gets the file.
TEST_F(DownloadCli, ProxiedAttemptWaitsOutTheProxysDial) {
  namespace ts = tavrin::installproxy::testsupport;
  ts::WorkerFixture w;
  tavrin::testing::ScopedEnv env;
  // This is for the proxy, which runs inside the test process and must trust the worker's CA. The
  // child gets the other CA, ca_, from spawn_options.
  env.set("SSL_CERT_FILE", w.ca.ca_file);
  // The tunnel to files.test ends at the local server, whose certificate carries that name, so the
  // child's TLS check passes.
  w.worker->map_target("files.test:443", "127.0.0.1:" + std::to_string(server_->port()));
  w.worker->withhold_answers(tavrin::testing::FakeWorker::NoAnswer::kSilence, 1);
  server_->route("GET", "/f", ServedFile("proxied bytes", "\"1\"").handler());

  // Guards address and gone, which the proxy's callbacks set while the test waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::string address;
  bool gone = false;
  tavrin::installproxy::RunOptions options;
  options.dialer = {w.network.get(), nullptr, w.dir + "/edges"};
  options.on_gone = [&] {
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  };
  auto config =
      ts::WorkerFixture::config(R"("edgeAddresses":["8.8.8.8"])", R"("timeouts":{"dial":"8s"})");
  auto stop = Context::with_cancel(Context::background());
  tavrin::base::Logger quiet;
  std::thread proxy([&] {
    auto r = tavrin::installproxy::RunWithReady(
        stop, ts::kToken, ts::kSecret, &quiet,
        [&](const std::string& a) {
          std::lock_guard lock(mu);
          address = a;
          cv.notify_all();
        },
        config, options);
    EXPECT_TRUE(r) << r.error().message();
  });
  {
    // The address is known only once the proxy is ready, and the download's proxy URL is built
    // from it.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !address.empty(); }));
  }

  RunOutput r = run({"--url", "https://files.test/f", "--output", dest_},
                    {{"TAVRIN_PROXY_URL", "http://job:" + ts::kSecret + "@" + address},
                     {"TAVRIN_DOWNLOAD_HANDSHAKE_TIMEOUT", "1s"}});
  // Stop and join come before the checks on the result: an ASSERT that returned with the thread
  // still joinable would end the whole test program.
  stop->cancel();
  proxy.join();
  {
    // on_gone refers to the local mu, cv and gone, so the test waits for it before they go out of
    // scope.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return gone; }));
  }

  ASSERT_EQ(r.status.code, 0) << r.err << r.out;
  EXPECT_EQ(tavrin::testing::slurp(dest_), "proxied bytes");
  std::vector<std::string> msgs;
  for (const auto& l : log_lines(r.out)) msgs.push_back(l["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"download attempt", "download completed"})) << r.out;
  EXPECT_EQ(w.worker->tunnels().size(), 2u);  // the held one and the one that carried the file
  EXPECT_EQ(server_->requests().size(), 1u);
}

// A server that accepts and never speaks TLS costs one attempt (connecting
// and the handshake have 10 s together), not the whole budget: within 18 s
// the first attempt fails and the second begins.
TEST_F(DownloadCli, SilentTlsServerCostsAnAttemptNotTheBudget) {
  tavrin::base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);  // the kernel accepts; nobody answers
  // The port was left 0 in bind, so the kernel chose one; this reads it back for the URL.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/f";

  // The first attempt uses up 10 s and leaves about 8 s, less than a second handshake may take.
  // The overall deadline therefore ends the run, and the cause is the deadline instead of a count
  // of attempts.
  RunOutput r = run({"--url", url, "--output", dest_, "--timeout", "18s"});
  expect_failure(r, "context deadline exceeded");
  std::vector<std::string> msgs;
  for (const auto& l : log_lines(r.out)) msgs.push_back(l["msg"]);
  ASSERT_GE(msgs.size(), 3u) << r.out;
  EXPECT_EQ(msgs[1], "download attempt failed") << r.out;
  EXPECT_EQ(msgs[2], "download attempt") << r.out;
}

TEST_F(DownloadCli, SecondRunForOneDestinationIsBusyAndAnInterruptCancels) {
  ServedFile file(std::string(8192, 'q'), "\"1\"");
  // The reply stops after 100 of 8192 bytes, which keeps the first run alive and holding the
  // destination.
  file.push_fault(FileFault::stall(100));
  server_->route("GET", "/file", file.handler());
  SpawnOptions opts = spawn_options({"--url", server_->url("/file"), "--output", dest_}, {});
  opts.out = tavrin::base::Stdio::null();
  opts.err = tavrin::base::Stdio::pipe();
  auto first = tavrin::base::spawn(opts);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Without this wait the second run could start first and take the destination itself.
  ASSERT_TRUE(server_->wait_for_requests(1, 20s));

  RunOutput second = run({"--url", server_->url("/file"), "--output", dest_});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_TRUE(second.err.starts_with("file download failed: download destination is busy: "))
      << second.err;
  // The busy run gives up before it sends a request.
  EXPECT_EQ(server_->requests().size(), 1u);

  ASSERT_TRUE(first->signal(SIGINT).has_value());
  auto status = first->wait(Context::with_timeout(Context::background(), 20s));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // The interrupt must be handled, with an ordinary exit and a message, and not kill the process
  // by signal.
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  auto err = tavrin::base::read_all(first->stderr_pipe().get(), 1 << 16);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "file download failed: context canceled\n");
}

}  // namespace
