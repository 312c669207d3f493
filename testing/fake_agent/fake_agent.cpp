// The recording fake of tavrin-agent; see fake_agent.h for what it does.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/module.h"
#include "internal/base/text.h"

extern char** environ;

namespace {

using nlohmann::json;

json read_stdin() {
  struct stat st {};
  // A character device, such as a terminal or /dev/null, is not read, since a terminal would block
  // the run. A closed descriptor fails fstat and is recorded as null too.
  if (::fstat(0, &st) != 0 || S_ISCHR(st.st_mode)) return nullptr;
  auto text = tavrin::base::read_all(0, 64u << 20);
  return text ? json(*text) : json(nullptr);
}

// A rule without "match" fits every run, so a catch-all belongs last. Order does not count:
// ["task", "info"] also fits the arguments info task.
bool matches(const json& rule, const std::vector<std::string>& args) {
  if (!rule.contains("match")) return true;
  for (const auto& m : rule["match"]) {
    bool found = false;
    for (const auto& a : args) found = found || a == m.get<std::string>();
    if (!found) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto self = tavrin::base::own_executable();
  const std::string self_path = self ? *self : argv[0];
  const std::string dir = self_path.substr(0, self_path.rfind('/')) + "/fake-agent";
  std::vector<std::string> args(argv + 1, argv + argc);

  json record = json::object();
  record["argv"] = std::vector<std::string>(argv, argv + argc);
  record["stdin"] = read_stdin();
  json env = json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Only the first '=' splits, so A=b=c is stored as A with the value b=c.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  record["env"] = env;
  record["pid"] = ::getpid();
  record["pgid"] = ::getpgid(0);
  record["sid"] = ::getsid(0);
  // The record is written before any rule is looked up, so runs without an answer are logged too.
  // The replace handler swaps invalid UTF-8 for a substitute character, where the default one
  // would throw.
  if (auto log = tavrin::base::open_file(dir + "/calls.jsonl", O_WRONLY | O_CREAT | O_APPEND, 0600))
    (void)tavrin::base::write_all(
        log->get(), record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");

  json rules = json::array();
  if (auto text = tavrin::base::read_file(dir + "/answers.json", 16u << 20)) {
    // With exceptions off, malformed text gives a discarded value; that is no array, so the run
    // ends with exit code 2.
    rules = json::parse(*text, nullptr, false);
  }
  if (rules.is_array()) {
    for (const auto& rule : rules) {
      if (!matches(rule, args)) continue;
      // This comes before the output, so a test that has seen the output can count on SIGTERM
      // being ignored.
      if (rule.value("ignoreTerm", false)) ::signal(SIGTERM, SIG_IGN);
      auto expand = [&](const char* key) {
        std::string s = rule.value(key, std::string());
        s = tavrin::base::replace_all(s, "{{self}}", self_path);
        return tavrin::base::replace_all(s, "{{pid}}", std::to_string(::getpid()));
      };
      (void)tavrin::base::write_all(1, expand("stdout"));
      (void)tavrin::base::write_all(2, expand("stderr"));
      // The sleep follows both writes: the output can be read while the process still runs.
      if (int ms = rule.value("sleepMs", 0); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return rule.value("exit", 0);
    }
  }
  std::fputs("fake tavrin-agent: no canned answer\n", stderr);
  return 2;
}
