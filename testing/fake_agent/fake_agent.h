#pragma once
// A recording fake of tavrin-agent, for tests of the desktop's children.
//
// The program (target tavrin_fake_agent) is copied by a test into a
// directory D of its own, usually as D/tavrin-agent. Every run then
//   1. reads its standard input to the end (none when it is the null
//      device or a terminal),
//   2. appends one JSON line to D/fake-agent/calls.jsonl:
//        {"argv":[...], "stdin": text or null, "env": {NAME: value},
//         "pid": n, "pgid": n, "sid": n}
//   3. answers with the first rule of D/fake-agent/answers.json whose
//      `match` arguments all occur among its arguments (argv[1..]):
//        [{"match": ["task", "info"], "stdout": "...", "stderr": "...",
//          "exit": 0, "sleepMs": 0, "ignoreTerm": false}, ...]
//      "{{self}}" in stdout and stderr stands for the program's own path,
//      "{{pid}}" for its pid. Without a matching rule it writes
//      "fake tavrin-agent: no canned answer" to stderr and exits 2.
// sleepMs delays the answer (after the record is written); ignoreTerm makes
// the program ignore SIGTERM meanwhile.
//
// FakeAgent (below) sets such a directory up and reads the records back.

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

class FakeAgent {
 public:
  // Copies `program` (the built fake) to dir/name and prepares dir.
  FakeAgent(std::filesystem::path dir, const std::string& program,
            const std::string& name = "tavrin-agent")
      : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "fake-agent");
    path_ = dir_ / name;
    std::filesystem::copy_file(program, path_, std::filesystem::copy_options::overwrite_existing);
    set_rules(nlohmann::json::array());
  }

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }

  // One rule as documented above.
  static nlohmann::json rule(std::vector<std::string> match, std::string out, int exit = 0,
                             std::string err = {}) {
    return {{"match", match}, {"stdout", out}, {"stderr", err}, {"exit", exit}};
  }

  void set_rules(const nlohmann::json& rules) {
    std::ofstream f(dir_ / "fake-agent" / "answers.json", std::ios::trunc);
    f << rules.dump();
  }

  // The records of every run so far, in order.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir_ / "fake-agent" / "calls.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  void clear_calls() { std::filesystem::remove(dir_ / "fake-agent" / "calls.jsonl"); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace tavrin::testing
