/*
 * Exercises terminal choice and launching with shell scripts posing as emulators, in a PATH that
 * holds nothing else. Each script records its arguments beside itself and by default runs them, so
 * a test can follow an attach command from open_system_terminal through the emulator and its shell
 * to the recording fake agent. What is installed is changed simply by adding or removing scripts,
 * and the daemon's answer about the session is set for each case.
 */
#include "desktop/terminal_sessions/system_terminal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/desktop_shell/settings.h"
#include "testing/desktop/fake_agent_fixture.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"

namespace tavrin::terminal_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgent;

// A desktop whose PATH holds only the emulators a test puts there.
class SystemTerminalTest : public agent_management::FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    bin_ = t_.root() / "bin";
    fs::create_directories(bin_);
    // SHELL is fixed as well, because the attach line is run by the user's shell and the expected
    // arguments name it.
    env_.set("PATH", bin_.string()).set("SHELL", "/bin/sh");
  }

  // An emulator that writes its arguments, one a line, beside itself and
  // then runs them, as a real one runs its command in the new window.
  void install(const std::string& name,
               const std::string& body = "\"$@\" </dev/null >/dev/null 2>&1 &\n") {
    // The default body runs the command in the background with its streams detached, so the script
    // exits with 0 at once and the launch counts as a success.
    const fs::path p = bin_ / name;
    testing::write_text(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  void answer_attach_info(const std::string& stdout_text) {
    set_rules({FakeAgent::rule({"task", "session_attach_info"}, stdout_text)});
  }

  // Reads what is stored, not what is selected; the two differ when the preferred terminal is not
  // installed.
  std::string stored_preference() {
    auto p = desktop_shell::load_persistent_settings(t_.app()).terminalPreference;
    return p ? *p : "<none>";
  }

  fs::path bin_;
  testing::ScopedEnv env_;
};

// Joins id and label so that one comparison covers both, along with the order.
std::vector<std::string> ids(const TerminalSettings& s) {
  std::vector<std::string> out;
  for (const auto& o : s.options) out.push_back(o.id + "=" + o.label);
  return out;
}

TEST_F(SystemTerminalTest, SettingsListInstalledTerminalsAndKeepTheChoice) {
  EXPECT_EQ(terminal_settings_json(terminal_settings_inner(t_.app())).dump(),
            R"({"platform":"macos","selected":"","options":[]})");

  // Installed in the reverse of the expected order, to show that the listing follows the fixed
  // table.
  install("kitty");
  install("alacritty");
  TerminalSettings s = terminal_settings_inner(t_.app());
  EXPECT_EQ(ids(s), (std::vector<std::string>{"alacritty=Alacritty", "kitty=kitty"}));
  EXPECT_EQ(s.selected, "alacritty");

  // The wrong case, two known terminals that are not installed, and an empty id: each is refused
  // before anything is saved.
  for (const char* refused : {"Kitty", "wezterm", "iterm2", ""}) {
    SCOPED_TRACE(refused);
    auto got = set_terminal_preference(t_.app(), refused);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kTerminalUnavailable);
  }
  auto chosen = set_terminal_preference(t_.app(), "kitty");
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->selected, "kitty");
  // Another setting still has its value, so saving the preference did not overwrite the rest.
  EXPECT_TRUE(desktop_shell::load_persistent_settings(t_.app()).enabled);

  // The system emulator is the default, but a stored choice wins.
  install("xterm");
  EXPECT_EQ(terminal_settings_inner(t_.app()).selected, "kitty");
  // xterm is listed under the id "terminal", ahead of the emulators installed before it.
  EXPECT_EQ(terminal_settings_inner(t_.app()).options.front().id, "terminal");
  fs::remove(bin_ / "kitty");
  // Without kitty the selection falls back, yet the stored choice below is left alone.
  EXPECT_EQ(terminal_settings_inner(t_.app()).selected, "terminal");
  EXPECT_EQ(stored_preference(), "kitty");
}

TEST_F(SystemTerminalTest, OpensKittyRunningTheQuotedAttachLine) {
  install("kitty");
  answer_attach_info(
      R"({"ok":true,"session":{"status":"running"},"attach":{"endpoint":"127.0.0.1:9","token":"t"}})");
  // A quote and a space in the id would break the command line apart if it were not quoted.
  const std::string id = "it's 1";
  auto opened = open_system_terminal(t_.app(), id);
  ASSERT_TRUE(opened) << opened.error().message();

  const std::string agent = fake_->path().string();
  std::string socket;
  // The test does not choose the socket path, so it is taken from the argument after --endpoint in
  // the recorded daemon calls.
  for (auto& c : calls_of("task")) {
    for (std::size_t i = 0; i + 1 < c["argv"].size(); ++i) {
      if (c["argv"][i] == "--endpoint") socket = c["argv"][i + 1];
    }
  }
  ASSERT_FALSE(socket.empty());
  const std::string line =
      "exec '" + agent + "' attach --daemon-endpoint '" + socket + "' 'it'\\''s 1'";
  // kitty receives the shell, -lc and the whole line as three separate arguments; the script
  // writes one a line.
  EXPECT_EQ(testing::read_text(bin_ / "kitty.argv"), "/bin/sh\n-lc\n" + line + "\n");

  // The window's shell ran the line: the session id arrived as one word.
  std::vector<json> attach;
  // The agent runs in the background of the emulator script, so its call may be recorded only
  // after opening has returned.
  ASSERT_EVENTUALLY(!(attach = calls_of("attach")).empty());
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["argv"], json::array({agent, "attach", "--daemon-endpoint", socket, id}));
}

TEST_F(SystemTerminalTest, OpeningFailures) {
  struct Case {
    const char* name;
    const char* attach_info;
    const char* kitty_body;  // null: no kitty installed
    std::string want;
  };
  const char* running =
      R"({"ok":true,"session":{"status":"running"},"attach":{"endpoint":"127.0.0.1:9","token":"t"}})";
  // The first three cases fail on the daemon's answer although kitty is there, the fourth for want
  // of a terminal, and the last two after the launch, with and without output to quote.
  const Case cases[] = {
      {"stopped", R"({"ok":true,"session":{"status":"stopped"}})", "exit 0\n",
       std::string(kSessionNotRunning)},
      {"no session", R"({"ok":true})", "exit 0\n", std::string(kSessionNotRunning)},
      {"blank token",
       R"({"ok":true,"session":{"status":"running"},"attach":{"endpoint":"127.0.0.1:9","token":" "}})",
       "exit 0\n", std::string(kTerminalAddressMissing)},
      {"no terminal", running, nullptr, std::string(kTerminalUnavailable)},
      {"emulator gives up", running, "echo 'cannot open display' >&2\nexit 1\n",
       "打开所选终端失败：cannot open display"},
      {"gives up silently", running, "exit 1\n", "打开所选终端失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of the previous case, so the case without a body really has no emulator.
    // Removing a file that is not there is no error.
    fs::remove(bin_ / "kitty");
    if (c.kitty_body) install("kitty", c.kitty_body);
    answer_attach_info(c.attach_info);
    auto got = open_system_terminal(t_.app(), "s1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::terminal_sessions
