#include "internal/base/flags.h"

#include <variant>

namespace tavrin::base {
struct FlagSet::Flag {
  std::string usage;
  std::variant<std::string, bool, int, std::int64_t, std::uint64_t, double, Duration> value;
};
Result<Duration> parse_duration(std::string_view) { return error("not implemented"); }
std::string format_duration(Duration) { return {}; }
std::string format_float_g(double) { return {}; }
FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;
FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& usage) {
  auto& f = flags_[name];
  f = std::make_unique<Flag>();
  f->usage = usage;
  return *f;
}
std::string& FlagSet::add_string(const std::string& n, std::string d, const std::string& u) { auto& f = define(n, u); f.value = d; return std::get<std::string>(f.value); }
bool& FlagSet::add_bool(const std::string& n, bool d, const std::string& u) { auto& f = define(n, u); f.value = d; return std::get<bool>(f.value); }
int& FlagSet::add_int(const std::string& n, int d, const std::string& u) { auto& f = define(n, u); f.value = d; return std::get<int>(f.value); }
std::int64_t& FlagSet::add_int64(const std::string& n, std::int64_t d, const std::string& u) { auto& f = define(n, u); f.value = d; return std::get<std::int64_t>(f.value); }
std::uint64_t& FlagSet::add_uint(const std::string& n, std::uint64_t d, const std::string& u) { auto& f = define(n, u); f.value = d; return std::get<std::uint64_t>(f.value); }
double& FlagSet::add_float64(const std::string& n, double d, const std::string& u) { auto& f = define(n, u); f.value = d; return std::get<double>(f.value); }
Duration& FlagSet::add_duration(const std::string& n, Duration d, const std::string& u) { auto& f = define(n, u); f.value = d; return std::get<Duration>(f.value); }
FlagSet::Outcome FlagSet::parse(std::span<const std::string>) { return Outcome::kOk; }
void FlagSet::parse_or_exit(std::span<const std::string> args) { parse(args); }
std::string FlagSet::usage() const { return {}; }
std::string FlagSet::defaults() const { return {}; }
void FlagSet::write(std::string_view) const {}
FlagSet::Outcome FlagSet::fail(std::string m) { error_ = std::move(m); return Outcome::kError; }
}  // namespace tavrin::base
