#pragma once
// Command-line flags with Go's `flag` rules:
//  - a flag is "-name" or "--name"; its value follows "=" in the same
//    argument or is the next argument; booleans stand bare ("-v") or take
//    "=value" ("-v=false"), never the next argument;
//  - parsing stops at the first argument that is not a flag ("-" counts as
//    positional), or after a bare "--"; the rest is positional();
//  - an undefined flag or a bad value prints the error, then
//    "Usage of <name>:" and the flag list, to the output (stderr by default);
//    "-h" / "-help" (unless defined) prints the list alone.
// parse() reports the outcome; parse_args() gives it as an Error an entry
// point maps to exit 0 (help) or 2 (a bad flag); parse_or_exit() exits so
// itself, for a main() without a table of subcommands.
//
// Values are stored in the FlagSet; the references the add_* functions
// return stay valid for its lifetime. Not thread-safe; one FlagSet per
// subcommand run.
//
// Durations use Go's syntax: a sign, then decimal numbers with fractions and
// units ns, us (µs, μs), ms, s, m, h, e.g. "1h2m3.5s"; "0" alone is allowed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::base {

using Duration = std::chrono::nanoseconds;

// Go's time.ParseDuration. Errors are Go's texts, e.g.
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> parse_duration(std::string_view text);
// Go's Duration.String: "1h2m3.5s", "1.5ms", "0s".
std::string format_duration(Duration d);

// Go's strconv.FormatFloat(v, 'g', -1, 64): "1", "0.5", "1e+21", "1e-05".
std::string format_float_g(double v);

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // REQUIRES: `name` not yet defined (a redefinition aborts, as in Go).
  // A back-quoted word in `usage` names the value in the list ("a `path`").
  std::string& add_string(const std::string& name, std::string def, const std::string& usage);
  bool& add_bool(const std::string& name, bool def, const std::string& usage);
  // Values outside int's range fail with "value out of range"; Go's int is
  // 64-bit, so flags that may need more use add_int64.
  int& add_int(const std::string& name, int def, const std::string& usage);
  std::int64_t& add_int64(const std::string& name, std::int64_t def, const std::string& usage);
  std::uint64_t& add_uint(const std::string& name, std::uint64_t def, const std::string& usage);
  double& add_float64(const std::string& name, double def, const std::string& usage);
  Duration& add_duration(const std::string& name, Duration def, const std::string& usage);
  // A repeatable flag: each use appends its value, in order (Go's flag.Var
  // over a list; listed as "value" with no default).
  std::vector<std::string>& add_string_list(const std::string& name, const std::string& usage);

  // Parses `args` (without the program or subcommand word). On kError the
  // message (as error()) and the usage have been written to the output.
  Outcome parse(std::span<const std::string> args);
  Outcome parse(std::initializer_list<std::string> args) {
    std::vector<std::string> v(args);
    return parse(std::span<const std::string>(v));
  }
  // parse() as Go's ContinueOnError reports it. Help: an Error marked
  // ErrorKind::kHelp ("flag: help requested"); a bad flag: one marked
  // ErrorKind::kUsage holding error(). Either way the output has been written.
  Result<void> parse_args(std::span<const std::string> args);
  // parse(), then exit(0) on help and exit(2) on error.
  void parse_or_exit(std::span<const std::string> args);

  const std::vector<std::string>& positional() const { return positional_; }
  // True when the flag was given on the command line.
  bool was_set(const std::string& name) const { return set_.count(name) != 0; }
  // The last parse error's text ("flag provided but not defined: -x").
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // "Usage of <name>:\n" followed by defaults().
  std::string usage() const;
  // Go's PrintDefaults text: flags in name order, "  -name type\n    \tusage
  // (default x)\n".
  std::string defaults() const;

  // Where parse() writes; stderr when unset. Tests capture here.
  void set_output(std::function<void(std::string_view)> out) { out_ = std::move(out); }

  struct Flag;  // implementation detail

 private:
  Flag& define(const std::string& name, const std::string& usage);
  void write(std::string_view text) const;
  Outcome fail(std::string message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::set<std::string> set_;
  std::vector<std::string> positional_;
  std::string error_;
  std::function<void(std::string_view)> out_;
};

}  // namespace tavrin::base
