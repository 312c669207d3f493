// The webview and its command bridge in a real window on a private Xvfb
// server: calls that succeed, fail and name no command, channel order, and
// that neither another origin's frame nor the page's own world can reach the
// native handler.
#include "desktop/toolkit/webview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "desktop/desktop_shell/app_config.h"
#include "testing/desktop/test_assets.h"
#include "testing/desktop/webview_probe.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/test_ca.h"
#include "testing/xvfb.h"

namespace tavrin::toolkit {
namespace {

// A page load under a sanitizer on a loaded machine can take tens of seconds.
constexpr int kLoadLimitMs = 60000;

// The frame's sandbox allows scripts but not same-origin, so the browser gives it an opaque origin
// and reading the parent throws. Each attempt has its own try, so one refusal does not hide the
// next, and the forged event names 'count' so that a call that got through would raise counted_.
// The findings go out by postMessage, which works across origins.
const char* kIndex = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>test</title></head>
<body><div id="root">entry</div>
<iframe id="other" sandbox="allow-scripts" srcdoc="<script>
  const found = {};
  found.webkit = typeof window.webkit;
  try { found.parentGlobal = typeof parent.__TAVRIN__; } catch (e) { found.parentGlobal = 'blocked'; }
  try { parent.document.dispatchEvent(new CustomEvent('tavrin:invoke', {detail: JSON.stringify({id: 1, cmd: 'count', args: {}})})); found.parentDocument = 'reached'; } catch (e) { found.parentDocument = 'blocked'; }
  try { window.webkit.messageHandlers.tavrin.postMessage('{}'); found.post = 'sent'; } catch (e) { found.post = 'blocked'; }
  parent.postMessage(JSON.stringify(found), '*');
</script>"></iframe>
</body></html>)HTML";

// Each test gets a fresh window, certificate folder and set of counters, while the X server is
// shared by the suite. The command handlers are set up in SetUp and act on this object, so page
// scripts, handlers and test bodies meet in counted_, flooded_ and view_.
class WebviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    CommandSurface surface;
    // Names match exactly, and an empty answer means no such command. A name added here needs its
    // own branch in run, whose last part treats any other name as stream.
    surface.mode_of = [](std::string_view name) -> std::optional<RunMode> {
      if (name == "ok" || name == "count") return RunMode::kThread;
      if (name == "fail" || name == "stream" || name == "flood" || name == "texts")
        return RunMode::kPool;
      return std::nullopt;
    };
    surface.run = [this](std::string_view name, std::string args_text,
                         std::uint64_t load) -> CallResult {
      // Empty text would make parse throw, so it becomes JSON null.
      const nlohmann::json args =
          args_text.empty() ? nlohmann::json() : nlohmann::json::parse(args_text);
      if (name == "ok") return R"({"echo":)" + args.value("x", nlohmann::json()).dump() + "}";
      if (name == "count") {
        ++counted_;
        return "null";
      }
      if (name == "fail") return base::error("出错了：disk full");
      if (name == "flood") {
        // 20 messages of 1 MiB each, counted as each send returns.
        desktop_shell::ChannelRef ch{load, args["onEvent"]["__tavrinChannel"].get<std::uint64_t>()};
        const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
        for (int i = 0; i < 20; ++i) {
          // A refused send ends the command with an error, which the page sees as a rejected
          // promise. The count goes up only after a send returns true, so a message still waiting
          // or refused is not in it.
          if (!view_->send_channel(ch, big)) return base::error("send failed");
          ++flooded_;
        }
        return "\"done\"";
      }
      if (name == "texts") {
        // Every ASCII byte, the JSON escapes, text beyond ASCII and bytes
        // that are not UTF-8, each as a message of its own.
        desktop_shell::ChannelRef ch{load, args["onEvent"]["__tavrinChannel"].get<std::uint64_t>()};
        std::string ascii;
        for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
        for (const std::string& text :
             {ascii, std::string(R"(a"b\c/d)"), std::string("会话 \u2028 \u2029 🙂")}) {
          view_->send_channel(ch, nlohmann::json(text).dump());
        }
        // Written by hand because dump() throws on bytes that are not UTF-8.
        view_->send_channel(ch, "\"\xff\xfe ok\"");
        view_->send_channel(ch, R"({"type":"data","data":"QUJD+/=="})");
        return "\"done\"";
      }
      // stream: 1000 channel messages, then the answer.
      desktop_shell::ChannelRef ch{load, args["onEvent"]["__tavrinChannel"].get<std::uint64_t>()};
      for (int i = 0; i < 1000; ++i)
        view_->send_channel(ch, R"({"seq":)" + std::to_string(i) + "}");
      return "\"done\"";
    };
    WebviewConfig config;
    config.title = "bridge test";
    config.content_security_policy = desktop_shell::content_security_policy();
    // Only a pointer is passed, so assets_ must outlive view_; it is declared earlier and so
    // destroyed later.
    config.assets = &assets_.table();
    config.builtin_allowed = desktop_shell::is_allowed_builtin_command;
    ca_dir_ = tavrin::testing::make_temp_dir("tavrin-webview-ca");
    auto ca = tavrin::testing::TestCa::create(ca_dir_.string());
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    // The HTTPS server in the fetch test presents this same certificate on 127.0.0.1.
    config.extra_certificates = {{ca_.cert_file, "127.0.0.1"}};
    auto view = Webview::create(config, surface);
    ASSERT_TRUE(view) << view.error().message();
    view_ = std::move(*view);
    probe_.emplace(*view_);
    view_->show();
    ASSERT_TRUE(probe_->wait_for_load(kLoadLimitMs));
  }

  // Compares JSON texts as values (the engine's key order is its own).
  static void expect_json(const std::string& got, const std::string& want) {
    // With exceptions off, broken JSON gives a discarded value that equals nothing, so the check
    // fails and prints the text instead of throwing.
    auto g = nlohmann::json::parse(got, nullptr, false);
    EXPECT_EQ(g, nlohmann::json::parse(want)) << got;
  }

  // Runs the body in the page, where it may await, and returns its result as JSON text, so a
  // string comes back in quotes. A failed call is recorded without stopping the test and gives an
  // empty string, which is not valid JSON and so matches none of the expected texts.
  std::string page(const std::string& body) {
    auto r = probe_->call_page(body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }

  static testing::Xvfb* xvfb_;
  testing::TestAssets assets_{{{"/index.html", kIndex}}};
  std::atomic<int> counted_{0};
  // Atomic because the test reads it while the flood handler is still sending.
  std::atomic<int> flooded_{0};
  std::unique_ptr<Webview> view_;
  std::optional<tavrin::testing::WebviewProbe> probe_;
  std::filesystem::path ca_dir_;
  tavrin::testing::TestCa ca_;

  // Runs even when SetUp failed, so probe_ and view_ may be unset. The probe was built on *view_
  // and goes first.
  void TearDown() override {
    probe_.reset();
    view_.reset();
    std::filesystem::remove_all(ca_dir_);
  }
};
testing::Xvfb* WebviewTest::xvfb_ = nullptr;

TEST_F(WebviewTest, OkFailingAndUnknownCommands) {
  EXPECT_EQ(page("return await window.__TAVRIN__.invoke('ok', {x: [1, 'два']});"),
            R"({"echo":[1,"два"]})");
  EXPECT_EQ(page("try { await window.__TAVRIN__.invoke('fail', {}); return 'resolved'; }"
                 " catch (e) { return [typeof e, e]; }"),
            R"(["string","出错了：disk full"])");
  EXPECT_EQ(page("try { await window.__TAVRIN__.invoke('Ok'); return 'resolved'; } catch (e) { "
                 "return e; }"),
            R"("Command Ok not found")");
}

TEST_F(WebviewTest, ThousandChannelMessagesArriveInOrderBeforeTheAnswer) {
  // The count is taken as soon as the answer arrives, with no further wait, so a message overtaken
  // by the answer would make it less than 1000.
  std::string got = page(R"JS(
    const seen = [];
    const ch = new window.__TAVRIN__.Channel((m) => seen.push(m.seq));
    const answer = await window.__TAVRIN__.invoke('stream', {onEvent: ch});
    let ordered = true;
    for (let i = 0; i < seen.length; i++) if (seen[i] !== i) ordered = false;
    return {answer, count: seen.length, ordered};
  )JS");
  expect_json(got, R"({"answer":"done","count":1000,"ordered":true})");
}

TEST_F(WebviewTest, ChannelMessagesArriveAsSent) {
  // The page rebuilds the ASCII text and compares it there, so NUL and the other control
  // characters need not survive the trip back in the result.
  std::string got = page(R"JS(
    const seen = [];
    const ch = new window.__TAVRIN__.Channel((m) => seen.push(m));
    const answer = await window.__TAVRIN__.invoke('texts', {onEvent: ch});
    const ascii = Array.from({length: 128}, (_, c) => String.fromCharCode(c)).join('');
    return {answer, asciiWhole: seen[0] === ascii, rest: seen.slice(1)};
  )JS");
  expect_json(
      got, R"({"answer":"done","asciiWhole":true,"rest":["a\"b\\c/d",)"
           R"("会话 \u2028 \u2029 🙂","\ufffd\ufffd ok",{"type":"data","data":"QUJD+/=="}]})");
}

// A handler that answers promises paces its sender: while the page holds
// them unsettled, no more than the channel's window (4 MiB) is sent.
TEST_F(WebviewTest, APageThatHoldsItsMessagesHoldsUpTheSender) {
  // The call returns null without awaiting the flood, which cannot finish while its messages are
  // held. State is kept on window because the later page calls are separate functions.
  page(R"JS(
    window.held = [];
    window.got = 0;
    const ch = new window.__TAVRIN__.Channel(() => {
      window.got++;
      return new Promise((r) => window.held.push(r));
    });
    window.flood = window.__TAVRIN__.invoke('flood', {onEvent: ch});
    return null;
  )JS");
  // With their quotes, three messages come to 3,145,734 bytes and fit into 4 MiB; a fourth brings
  // the total to 4,194,312, eight bytes over.
  ASSERT_TRUE(
      probe_->pump_until([&] { return page("return window.got >= 3;") == "true"; }, kLoadLimitMs));
  EXPECT_LE(flooded_.load(), 4) << "the sender went on while the page held its messages";
  // Releasing once would free only the messages held at that moment, and later ones would fill the
  // window again, so the release repeats until the flood ends. splice(0) empties the list as it
  // takes it, so each promise is settled once.
  std::string got = page(R"JS(
    const release = setInterval(() => { for (const r of window.held.splice(0)) r(); }, 10);
    const answer = await window.flood;
    clearInterval(release);
    return {answer, got: window.got};
  )JS");
  expect_json(got, R"({"answer":"done","got":20})");
  EXPECT_EQ(flooded_.load(), 20);
}

TEST_F(WebviewTest, AChannelThePageClosedRefusesItsSender) {
  // The page holds what arrives, then closes the channel: the sender, held
  // back by the unacknowledged messages, learns nobody listens.
  page(R"JS(
    window.got = 0;
    window.ch = new window.__TAVRIN__.Channel(() => {
      window.got++;
      return new Promise(() => {});
    });
    window.flood = window.__TAVRIN__.invoke('flood', {onEvent: window.ch}).then((a) => a, (e) => 'failed: ' + e);
    return null;
  )JS");
  // The close has to come in mid-flood; two arrivals show that sending is under way.
  ASSERT_TRUE(
      probe_->pump_until([&] { return page("return window.got >= 2;") == "true"; }, kLoadLimitMs));
  page("window.ch.close(); return null;");
  // 'send failed' is the flood handler's own error, returned once send_channel gave false. Both
  // callbacks were attached when the flood began, so the rejection arrives here as text.
  EXPECT_EQ(page("return await window.flood;"), R"("failed: send failed")");
  // The refused send is not counted, so 19 is the most possible.
  EXPECT_LT(flooded_.load(), 20);
}

TEST_F(WebviewTest, NoFrameAndNoPageWorldSeesTheNativeHandler) {
  // The frame's first report may have gone out during the page load, before anyone listened.
  // Changing srcdoc after the listener is in place loads the frame again and makes it report once
  // more.
  std::string got = page(R"JS(
    const frame = await new Promise((resolve) => {
      window.addEventListener('message', (ev) => resolve(JSON.parse(ev.data)), {once: true});
      document.getElementById('other').srcdoc += ' ';
    });
    return {frame, pageWebkit: typeof window.webkit};
  )JS");
  expect_json(
      got,
      R"({"frame":{"webkit":"undefined","parentGlobal":"blocked","parentDocument":"blocked","post":"blocked"},)"
      R"("pageWebkit":"undefined"})");
  // A call that slipped through might be handled late, so events get 200 ms before the counter is
  // read.
  probe_->pump(200);
  EXPECT_EQ(counted_.load(), 0);
  // The bridge still answers the page itself.
  EXPECT_EQ(page("await window.__TAVRIN__.invoke('count'); return 1;"), "1");
  // Shows that the counter works, without which the zero above would prove nothing.
  EXPECT_EQ(counted_.load(), 1);
}

TEST_F(WebviewTest, TopFrameStaysOnOwnOrigin) {
  for (const char* target :
       {"about:blank", "https://example.invalid/", "data:text/html,<p>x</p>"}) {
    SCOPED_TRACE(target);
    // The page navigates once this call has been answered. A refused or
    // failed attempt may pass through the engine's own error page before
    // the top frame is sent back: wait until it shows our page again.
    page(std::string("setTimeout(() => { location.href = '") + target + "'; }, 0); return 1;");
    // Without this wait the old page, still loaded and on our origin, could satisfy the check
    // below before the navigation began.
    ASSERT_TRUE(probe_->wait_for_load_start(kLoadLimitMs));
    EXPECT_TRUE(probe_->pump_until(
        [&] {
          // The zero limit makes this a poll. A finished load alone could be an error page, and
          // our address alone could belong to a load still running.
          return probe_->wait_for_load(0) &&
                 probe_->current_uri().starts_with("tavrin://localhost/");
        },
        kLoadLimitMs))
        << probe_->current_uri();
  }
  EXPECT_EQ(page("return await window.__TAVRIN__.invoke('ok', {x: 1});"), R"({"echo":1})");
}

TEST_F(WebviewTest, ReloadStartsANewPageLoadAndStaleChannelsAreDropped) {
  std::uint64_t first = probe_->page_load();
  probe_->load_uri("tavrin://localhost/index.html");
  ASSERT_TRUE(probe_->wait_for_load(kLoadLimitMs));
  EXPECT_GT(probe_->page_load(), first);
  // The reference carries the old load's number, so the send has to be refused and not reach the
  // new page.
  EXPECT_FALSE(view_->send_channel({first, 1}, "1"));
  EXPECT_EQ(page("return await window.__TAVRIN__.invoke('ok', {x: 2});"), R"({"echo":2})");
}

TEST_F(WebviewTest, BuiltInWindowCommandsAnswerAndOthersAreRefused) {
  // The listener is registered before the resize, so the event cannot be missed, and inner_size is
  // read only after a resize to width 1000 was reported. In the refused list, 'ran' would mark a
  // forbidden command that was carried out.
  std::string got = page(R"JS(
    const t = window.__TAVRIN__;
    const monitor = await t.invoke('toolkit:current_monitor');
    const sizes = [];
    let grew;
    const grown = new Promise((r) => { grew = r; });
    const ch = new t.Channel((m) => {
      if (m.event !== 'resized') return;
      sizes.push(m.payload);
      if (m.payload.width === 1000) grew();
    });
    await t.invoke('toolkit:listen', {event: 'resized', handler: ch});
    await t.invoke('toolkit:set_size', {size: {type: 'Physical', width: 1000, height: 700}});
    await grown;  // bounded by the page call's own limit
    const inner = await t.invoke('toolkit:inner_size');
    const refused = [];
    for (const name of ['hide', 'close', 'set_focus']) {
      try { await t.invoke('toolkit:' + name); refused.push('ran'); } catch (e) { refused.push(e); }
    }
    let badArgs = '';
    try { await t.invoke('toolkit:set_size', {size: 'big'}); } catch (e) { badArgs = e; }
    return {work: monitor.workArea.size, scale: await t.invoke('toolkit:scale_factor'), inner,
            resized: sizes.some((s) => s.width === 1000 && s.height === 700), refused,
            badArgs};
  )JS");
  expect_json(got,
              R"({"work":{"width":1920,"height":1080},"scale":1,"inner":{"width":1000,"height":700},
    "resized":true,"refused":["built-in command hide is not allowed","built-in command close is not allowed",
    "built-in command set_focus is not allowed"],
    "badArgs":"invalid args `size` for command `toolkit:set_size`: invalid type: string \"big\", expected struct Size"})");
}

// Arguments the page may send to allowed built-in commands that once were
// read before their keys were checked: each is refused with the argument
// reader's text, and the window goes on answering.
TEST_F(WebviewTest, PageCannotCrashTheWindowWithBadBuiltInArguments) {
  // Answers are gathered in call order, so each expected text pairs with one call, and 'ran' would
  // mark one that was accepted. Null arguments are refused like an empty object, and an empty
  // position is reported for x alone, though y is missing too.
  std::string got = page(R"JS(
    const t = window.__TAVRIN__;
    const calls = [
      ['unlisten', {}],
      ['unlisten', null],
      ['listen', {}],
      ['listen', {event: 'moved', handler: {}}],
      ['set_position', {position: {}}],
      ['set_position', {position: {x: 'left', y: 0}}],
      ['set_size', {size: {width: 'wide', height: 1}}],
      ['set_min_size', {size: {type: 1, width: 1, height: 1}}],
      ['set_max_size', {size: {type: 'Inches', width: 1, height: 1}}],
      ['set_theme', {theme: 7}],
    ];
    const answers = [];
    for (const [name, args] of calls) {
      try { await t.invoke('toolkit:' + name, args); answers.push('ran'); } catch (e) { answers.push(e); }
    }
    return {answers, still: (await t.invoke('toolkit:inner_size')).width > 0};
  )JS");
  expect_json(got, R"({"answers":[
    "invalid args `id` for command `toolkit:unlisten`: command toolkit:unlisten missing required key id",
    "invalid args `id` for command `toolkit:unlisten`: command toolkit:unlisten missing required key id",
    "invalid args `event` for command `toolkit:listen`: command toolkit:listen missing required key event",
    "invalid args `handler` for command `toolkit:listen`: invalid type: map, expected a channel",
    "invalid args `x` for command `toolkit:set_position`: command toolkit:set_position missing required key x",
    "invalid args `x` for command `toolkit:set_position`: invalid type: string \"left\", expected a number",
    "invalid args `width` for command `toolkit:set_size`: invalid type: string \"wide\", expected a number",
    "invalid args `type` for command `toolkit:set_min_size`: invalid type: integer `1`, expected a string",
    "invalid args `type` for command `toolkit:set_max_size`: expected `Logical` or `Physical`",
    "invalid args `theme` for command `toolkit:set_theme`: invalid type: integer `7`, expected a string"],
    "still":true})");
}

TEST_F(WebviewTest, OwnOriginKeepsLocalStorageAndFetchesLoopbackAndHttps) {
  auto pong = [](const tavrin::testing::RecordedRequest& req) {
    auto r = tavrin::testing::Reply::json(200, R"({"pong":true})");
    // The page's origin differs from the server's, so without this header the engine would keep
    // the reply from the page.
    r.headers.emplace_back("Access-Control-Allow-Origin", req.header("Origin").value_or("*"));
    return r;
  };
  auto plain = tavrin::testing::HttpServer::start();
  ASSERT_TRUE(plain) << plain.error().message();
  (*plain)->route("GET", "/ping", pong);
  tavrin::testing::HttpServer::Options tls;
  tls.tls = true;
  tls.cert_file = ca_.cert_file;
  tls.key_file = ca_.key_file;
  auto secure = tavrin::testing::HttpServer::start(tls);
  ASSERT_TRUE(secure) << secure.error().message();
  (*secure)->route("GET", "/ping", pong);

  std::string got = page(R"JS(
    localStorage.setItem('tavrin.appearance', 'light');
    const stored = localStorage.getItem('tavrin.appearance');
    const plain = await (await fetch(')JS" +
                         (*plain)->url("/ping") + R"JS(')).json();
    const secure = await (await fetch(')JS" +
                         (*secure)->url("/ping") + R"JS(')).json();
    return {stored, origin: location.origin, plain, secure};
  )JS");
  expect_json(
      got,
      R"({"stored":"light","origin":"tavrin://localhost","plain":{"pong":true},"secure":{"pong":true}})");
  // A plain GET without extra headers needs no preflight, so each server should see one request.
  // The size check is fatal because requests[0] would be out of range on an empty list.
  for (auto* server : {plain->get(), secure->get()}) {
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Origin").value_or(""), "tavrin://localhost");
  }
}

}  // namespace
}  // namespace tavrin::toolkit
