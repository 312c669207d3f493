// libFuzzer target: the desktop's strict JSON reader. The input is read as
// a generic value and as a record that uses every field kind (nested
// records, the array form, optional, sequence and map fields, every integer
// width, floats). Whatever reads must write and read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/strict_json.h"

namespace {

namespace strict = tavrin::base::strict;

// Doc uses this both as a list element and as an optional member, and the fuzz entry reads a bare
// list of it, so one record is exercised in several positions.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> label;
  static constexpr std::string_view kStrictName = "Point";
  // Matches the two required fields that lead strict_fields, so the array form [1,2] is enough for
  // x and y, with label left unset.
  static constexpr std::size_t kStrictArrayMin = 2;
  static constexpr auto strict_fields() {
    return std::tuple{strict::required("x", &Point::x), strict::required("y", &Point::y),
                      strict::field("label", &Point::label)};
  }
};

struct Doc {
  bool ok = false;
  std::string name;
  std::uint8_t small = 0;
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  // Covers the range that offset cannot: 18446744073709551615 fits here but not in a signed 64-bit
  // field, while -1 fits only there.
  std::uint64_t big = 0;
  std::int64_t offset = 0;
  double ratio = 0;
  std::vector<Point> points;
  std::map<std::string, std::vector<std::uint16_t>> groups;
  std::optional<Point> origin;
  strict::Value extra;
  static constexpr std::string_view kStrictName = "Doc";
  static constexpr auto strict_fields() {
    return std::tuple{strict::required("ok", &Doc::ok),      strict::field("name", &Doc::name),
                      strict::field("small", &Doc::small),   strict::field("port", &Doc::port),
                      strict::field("count", &Doc::count),   strict::field("big", &Doc::big),
                      strict::field("offset", &Doc::offset), strict::field("ratio", &Doc::ratio),
                      strict::field("points", &Doc::points), strict::field("groups", &Doc::groups),
                      strict::field("origin", &Doc::origin), strict::field("extra", &Doc::extra)};
  }
};

// Aborts rather than using assert, which NDEBUG would remove; the fuzzer sees the abort as a
// crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Compares written texts rather than values, so T needs no operator==; Point and Doc declare none.
template <class T>
void round_trip(const T& v) {
  std::string compact = strict::write(strict::to_value(v));
  auto again = strict::read<T>(compact);
  check(again.has_value());
  check(strict::write(strict::to_value(*again)) == compact);
  std::string pretty = strict::write(strict::to_value(v), strict::Style::kPretty);
  auto from_pretty = strict::read<T>(pretty);
  check(from_pretty.has_value());
  // Rewritten in the compact style before comparing, so the layout of the pretty text cannot cause
  // a difference.
  check(strict::write(strict::to_value(*from_pretty)) == compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto v = strict::read<strict::Value>(input)) {
    // The first written text is the reference, not the input, which may hold whitespace that
    // writing does not keep.
    std::string text = strict::write(*v);
    auto again = strict::read<strict::Value>(text);
    check(again.has_value());
    check(strict::write(*again) == text);
  }
  // Each type is tried on the same input independently; a failed read is a normal outcome and not
  // a finding.
  if (auto d = strict::read<Doc>(input)) round_trip(*d);
  if (auto p = strict::read<std::vector<Point>>(input)) round_trip(*p);
  return 0;
}
