/*
 * Parses command-line arguments into typed values and builds the matching help text, with its own
 * duration and number conversion. An add_* call stores a Flag holding the default in a variant and
 * returns a reference into it; parse() then walks the arguments, finds each flag by name and
 * converts the text according to the alternative that variant holds. Bad input goes through
 * fail(), which records the message and writes it with the usage, while parse_args() and
 * parse_or_exit() translate the outcome. Flags have to be defined before parsing, because an
 * unknown name ends the parse.
 */
#include "internal/base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <variant>

#include "internal/base/text.h"

namespace tavrin::base {
namespace {

// 2^63 nanoseconds, one more than int64 can hold. Magnitudes are built unsigned up to this value
// so that the minimum, -2^63, can be parsed; parse_duration turns it away for positive input.
constexpr std::uint64_t kMaxDur = std::uint64_t{1} << 63;

std::string invalid_duration(std::string_view orig) {
  return "time: invalid duration " + go_quote(orig);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Go's leadingInt: false on overflow.
bool leading_int(std::string_view& s, std::uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    // kMaxDur / 10 is 922337203685477580. From there the next digit still fits in 64 bits, but a 9
    // would land one past kMaxDur, so the sum is checked again below.
    if (x > kMaxDur / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxDur) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Go's leadingFraction: digits past what fits are consumed and ignored.
void leading_fraction(std::string_view& s, std::uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (overflow) continue;
    // Once a digit does not fit, the rest are skipped but still counted in i, so the caller
    // resumes at the unit. scale grows with accepted digits alone, which keeps x / scale the right
    // fraction: "500" gives 500 and 1000.
    if (x > (std::uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxDur) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unit_value(std::string_view u) {
  if (u == "ns") return 1;
  // The micro prefix may be U+00B5 (micro sign) or U+03BC (Greek mu), which look alike but differ
  // in UTF-8.
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// Go's fmtFrac: writes the `prec` low digits of v (trailing zeros dropped,
// with a '.') in front of `out`, returns v / 10^prec.
std::uint64_t fmt_frac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come off the low end. For v = 1100 and prec = 3 they are 0, 0, 1: the zeros are dropped
  // while print is false, out gains ".1" and 1 is returned. If every digit is 0, no point is
  // written.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  out.insert(0, digits);
  return v;
}

void fmt_int(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// kRange is for well-formed numbers too large for the type, kParse for malformed text.
enum class NumErr { kOk, kParse, kRange };

// strconv.ParseUint(s, 0, 64) without underscores.
NumErr parse_uint_base0(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return NumErr::kParse;
  int base = 10;
  // A lone "0" stays decimal. OR with 0x20 lower-cases the prefix letter and leaves digits alone,
  // so "0X10" is 16, "010" is 8, and "08" fails as 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
    if (s.empty()) return NumErr::kParse;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // from_chars stops at the first character it can't use, so "5x" ends early. It takes no plus
  // sign, so "+5" is refused here too.
  if (ptr != s.data() + s.size()) {
    if (ec == std::errc::result_out_of_range) return NumErr::kRange;
    return NumErr::kParse;
  }
  if (ec == std::errc::result_out_of_range) return NumErr::kRange;
  if (ec != std::errc()) return NumErr::kParse;
  return NumErr::kOk;
}

NumErr parse_int_base0(std::string_view s, std::int64_t& out, int bits) {
  bool neg = false;
  // The sign goes first so that a base prefix may follow it: "-0x10" is -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t u;
  if (auto e = parse_uint_base0(s, u); e == NumErr::kParse)
    return e;
  else if (e == NumErr::kRange)
    return NumErr::kRange;
  // For 64 bits the cutoff is 2^63. A negative magnitude may equal it, a positive one may not. 0 -
  // u wraps in unsigned arithmetic, so 2^63 becomes INT64_MIN without signed overflow.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && u >= cutoff) return NumErr::kRange;
  if (neg && u > cutoff) return NumErr::kRange;
  out = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return NumErr::kOk;
}

NumErr parse_float(std::string_view s, double& out) {
  // strtod would skip leading space, so it is refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return NumErr::kParse;
  std::string str(s);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(str.c_str(), &end);
  if (end != str.c_str() + str.size()) return NumErr::kParse;
  // strtod also may set ERANGE on underflow; an infinite result is asked for so that tiny numbers
  // still pass.
  if (errno == ERANGE && std::isinf(out)) return NumErr::kRange;
  return NumErr::kOk;
}

std::string num_err_text(NumErr e) {
  return e == NumErr::kRange ? "value out of range" : "parse error";
}

}  // namespace

// Reads number and unit pairs and adds them up in d as unsigned nanoseconds, applying the sign at
// the end. "1h2m3.5s" takes three rounds: 3600 s, 120 s, then 3 s plus 0.5 s. text is kept beside
// the shrinking s because errors quote the whole input.
Result<Duration> parse_duration(std::string_view text) {
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit. The sign is already gone, so "-0" passes too, but "00"
  // does not.
  if (s == "0") return Duration(0);
  if (s.empty()) return error(invalid_duration(text));
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return error(invalid_duration(text));
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    // Comparing lengths tells whether digits were consumed, which a value of 0 cannot. One side of
    // the point may be empty ("1.s", ".5s") but not both (".s").
    size_t pl = s.size();
    if (!leading_int(s, v)) return error(invalid_duration(text));
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t before = s.size();
      leading_fraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return error(invalid_duration(text));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return error("time: missing unit in duration " + go_quote(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unit_value(u);
    if (unit == 0)
      return error("time: unknown unit " + go_quote(u) + " in duration " + go_quote(text));
    // Divides rather than multiplying first, since v * unit could wrap past 64 bits.
    if (v > kMaxDur / unit) return error(invalid_duration(text));
    v *= unit;
    if (f > 0) {
      // For ".5s" f is 5 and scale 10, so 5 * (1e9 / 10) adds 500000000 ns. The cast drops
      // anything below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDur) return error(invalid_duration(text));
    }
    d += v;
    if (d > kMaxDur) return error(invalid_duration(text));
  }
  // Unsigned negation carries a total of 2^63 to INT64_MIN; the positive limit is one lower, hence
  // the extra test for the other sign.
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  if (d > kMaxDur - 1) return error(invalid_duration(text));
  return Duration(static_cast<std::int64_t>(d));
}

std::string format_duration(Duration dur) {
  std::int64_t d = dur.count();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool neg = d < 0;
  // Negating the unsigned copy is defined even for INT64_MIN, whose magnitude an int64 can't hold.
  if (neg) u = 0 - u;
  std::string out;
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xc2\xb5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fmt_frac(out, u, prec);
    fmt_int(out, u);
  } else {
    out = "s";
    // Strips nine decimals, leaving whole seconds. 18367001000000 ns leaves 18367 with ".001":
    // 18367 % 60 = 7, then 306 % 60 = 6, then 5, giving "5h6m7.001s". Minutes show whenever hours
    // do, so one hour is "1h0m0s".
    u = fmt_frac(out, u, 9);
    fmt_int(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      fmt_int(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        fmt_int(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string format_float_g(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then Go's %g layout: with the shortest
  // digits the exponent form is used when the exponent is < -4 or >= 6.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // text is then taken apart: 1234567 comes as 1.234567e+06, so digs is "1234567" and exp is 6.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digs;
  for (size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digs += sci[i];
  int nd = static_cast<int>(digs.size());
  // The number of digits before the decimal point; below zero it counts leading zeros. 0.0001 has
  // exp -4 and dp -3, so three zeros go between "0." and "1". 100 has digs "1" and dp 3, so two
  // zeros are put back.
  int dp = exp + 1;
  const int eprec = 6;
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digs[0];
    if (nd > 1) out += "." + digs.substr(1);
    int e = exp;
    out += e < 0 ? "e-" : "e+";
    if (e < 0) e = -e;
    out += fmt::format("{:02d}", e);
    return out;
  }
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digs;
  } else if (dp >= nd) {
    out += digs + std::string(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digs.substr(0, static_cast<size_t>(dp)) + "." + digs.substr(static_cast<size_t>(dp));
  }
  return out;
}

// The alternative held by value is the flag's type: add_* picks it and parse() assigns inside it,
// so it does not change. def_text is separate because value gets overwritten while usage must
// still show the default.
struct FlagSet::Flag {
  std::string usage;
  std::string def_text;  // the default as Go prints it
  std::variant<std::string, bool, int, std::int64_t, std::uint64_t, double, Duration,
               std::vector<std::string>>
      value;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defined here because destroying the map's unique_ptrs needs the complete Flag, which the header
// only declares.
FlagSet::~FlagSet() = default;

// Each Flag has its own allocation, so references into it survive later additions to the map. Its
// variant starts as an empty string until the add_* caller assigns the type.
FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& usage) {
  if (flags_.count(name)) {
    fmt::print(stderr, "{} flag redefined: {}\n", name_, name);
    std::abort();
  }
  auto& f = flags_[name];
  f = std::make_unique<Flag>();
  f->usage = usage;
  return *f;
}

std::string& FlagSet::add_string(const std::string& n, std::string d, const std::string& u) {
  auto& f = define(n, u);
  f.def_text = d;
  f.value = std::move(d);
  return std::get<std::string>(f.value);
}
bool& FlagSet::add_bool(const std::string& n, bool d, const std::string& u) {
  auto& f = define(n, u);
  f.def_text = d ? "true" : "false";
  f.value = d;
  return std::get<bool>(f.value);
}
int& FlagSet::add_int(const std::string& n, int d, const std::string& u) {
  auto& f = define(n, u);
  f.def_text = std::to_string(d);
  f.value = d;
  return std::get<int>(f.value);
}
std::int64_t& FlagSet::add_int64(const std::string& n, std::int64_t d, const std::string& u) {
  auto& f = define(n, u);
  f.def_text = std::to_string(d);
  f.value = d;
  return std::get<std::int64_t>(f.value);
}
std::uint64_t& FlagSet::add_uint(const std::string& n, std::uint64_t d, const std::string& u) {
  auto& f = define(n, u);
  f.def_text = std::to_string(d);
  f.value = d;
  return std::get<std::uint64_t>(f.value);
}
double& FlagSet::add_float64(const std::string& n, double d, const std::string& u) {
  auto& f = define(n, u);
  f.def_text = format_float_g(d);
  f.value = d;
  return std::get<double>(f.value);
}
Duration& FlagSet::add_duration(const std::string& n, Duration d, const std::string& u) {
  auto& f = define(n, u);
  f.def_text = format_duration(d);
  f.value = d;
  return std::get<Duration>(f.value);
}

std::vector<std::string>& FlagSet::add_string_list(const std::string& n, const std::string& u) {
  auto& f = define(n, u);
  f.value = std::vector<std::string>();
  return std::get<std::vector<std::string>>(f.value);
}

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  size_t off = 0;
  // write may take part of the text or be interrupted by a signal, hence the loop. Any other
  // failure drops the rest.
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Returns kError so that parse() can leave in one statement. Flags handled before the bad one keep
// their new values: "-n 5 -x" stops at -x with n already 5.
FlagSet::Outcome FlagSet::fail(std::string message) {
  error_ = std::move(message);
  write(error_ + "\n" + usage());
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  positional_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Catches "---n=1", whose name would begin with a dash, and "-=x", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached after the lookup fails, so a program's own h or help flag wins.
      if (name == "help" || name == "h") {
        write(usage());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (auto* b = std::get_if<bool>(&f.value)) {
      if (has_value) {
        auto v = parse_bool(value);
        if (!v)
          return fail("invalid boolean value " + go_quote(value) + " for -" + name +
                      ": parse error");
        *b = *v;
      } else {
        *b = true;
      }
    } else {
      // Takes the next argument whatever it looks like, so "-endpoint -x" sets the value "-x" and
      // even "--" is consumed.
      if (!has_value && i + 1 < args.size()) {
        value = args[++i];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      NumErr err = NumErr::kOk;
      std::visit(
          [&](auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
              target = value;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              target.push_back(value);
            } else if constexpr (std::is_same_v<T, int>) {
              // Parsed as 64-bit and then narrowed, so with a 32-bit int 99999999999 is reported
              // as out of range, not as bad text. The target is written on success alone.
              std::int64_t v;
              err = parse_int_base0(value, v, 64);
              if (err == NumErr::kOk &&
                  (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()))
                err = NumErr::kRange;
              if (err == NumErr::kOk) target = static_cast<int>(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              std::int64_t v;
              err = parse_int_base0(value, v, 64);
              if (err == NumErr::kOk) target = v;
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
              std::uint64_t v;
              err = parse_uint_base0(value, v);
              if (err == NumErr::kOk) target = v;
            } else if constexpr (std::is_same_v<T, double>) {
              double v;
              err = parse_float(value, v);
              if (err == NumErr::kOk) target = v;
            } else if constexpr (std::is_same_v<T, Duration>) {
              auto v = parse_duration(value);
              if (v)
                target = *v;
              else
                err = NumErr::kParse;
            }
          },
          f.value);
      if (err != NumErr::kOk)
        return fail("invalid value " + go_quote(value) + " for flag -" + name + ": " +
                    num_err_text(err));
    }
    // Marked after the value is stored, so a failed conversion does not mark its flag.
    set_.insert(name);
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

Result<void> FlagSet::parse_args(std::span<const std::string> args) {
  switch (parse(args)) {
    case Outcome::kOk:
      return {};
    case Outcome::kHelp:
      // base:: is needed: inside the class, error alone names the member function.
      return base::error("flag: help requested", ErrorKind::kHelp);
    case Outcome::kError:
      break;
  }
  return base::error(error_, ErrorKind::kUsage);
}

void FlagSet::parse_or_exit(std::span<const std::string> args) {
  switch (parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::exit(0);
    case Outcome::kError:
      std::exit(2);
  }
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    const Flag& f = *flag;
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value.
    std::string usage = f.usage;
    std::string vname;
    // With socket back-quoted, "daemon socket path" gives the value name socket and loses its
    // quotes. An unpaired quote stays in the text and the type name is used.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        vname = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + vname + usage.substr(b + 1);
      }
    }
    if (vname.empty()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
              vname = "string";
            else if constexpr (std::is_same_v<T, bool>)
              vname = "";
            else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>)
              vname = "int";
            else if constexpr (std::is_same_v<T, std::uint64_t>)
              vname = "uint";
            else if constexpr (std::is_same_v<T, double>)
              vname = "float";
            else if constexpr (std::is_same_v<T, Duration>)
              vname = "duration";
            else if constexpr (std::is_same_v<T, std::vector<std::string>>)
              vname = "value";
          },
          f.value);
    }
    if (!vname.empty()) line += " " + vname;
    // "  -v" is exactly 4 characters: a one-letter flag without a value name keeps its usage on
    // the same line, anything longer moves it to the next.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    bool is_string = std::holds_alternative<std::string>(f.value);
    // The text def_text would have for the type's zero value. Equal texts print no default, which
    // also covers lists, whose def_text is never filled.
    std::string zero;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string> ||
                        std::is_same_v<T, std::vector<std::string>>)
            zero = "";
          else if constexpr (std::is_same_v<T, bool>)
            zero = "false";
          else if constexpr (std::is_same_v<T, Duration>)
            zero = "0s";
          else
            zero = "0";
        },
        f.value);
    if (f.def_text != zero) {
      if (is_string)
        line += " (default " + go_quote(f.def_text) + ")";
      else
        line += " (default " + f.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tavrin::base
