/*
 * Decides whether the host's OS version satisfies the minimum in a JSON configuration.
 * CheckAgainst gets the minimum from MinimumOSVersion, asks for the host version only if there is
 * one, and hands both to VersionAtLeast. The configured minimum and both sides of the comparison
 * go through split_version, so they obey the same syntax.
 */
#include "internal/systemcompat/os_compat.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/system.h"

namespace tavrin::systemcompat {

namespace json = base::json;

namespace {

base::Result<std::vector<std::uint32_t>> split_version(std::string_view text) {
  std::string_view v = base::trim_space(text);
  if (v.empty()) return base::error("version is empty");
  std::vector<std::uint32_t> out;
  while (true) {
    auto dot = v.find('.');
    // For the last component dot is npos and substr takes the rest. A trailing dot, as in "14.",
    // leaves v empty for one more round, which ends in the empty-component error.
    std::string_view part = v.substr(0, dot);
    if (part.empty()) return base::error("version contains an empty component");
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first non-digit, so "14a" parses as 14 and only the end check
    // refuses it. A value over 32 bits sets ec and gets the same message.
    if (ec != std::errc() || end != part.data() + part.size()) {
      return base::error("version contains a non-numeric component");
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

base::Result<std::string> CurrentOSVersion() {
  auto v = platform::os_version();
  if (!v) return v;
  std::string_view trimmed = base::trim_space(*v);
  if (trimmed.empty()) return base::error("macOS version probe returned no result");
  return std::string(trimmed);
}

base::Result<std::string> MinimumOSVersion(std::string_view config_json) {
  if (config_json.empty()) return std::string();
  auto decode_failure = [](const base::Error& e) {
    return base::error(base::wrap(e, "decode system requirements"));
  };
  auto v = json::decode_all(config_json);
  if (!v) return decode_failure(v.error());
  // A JSON null, here or for systemRequirements, means that nothing is demanded; other non-object
  // values are errors.
  if (v->is_null()) return std::string();
  if (!v->is_object()) {
    return decode_failure(
        json::unmarshal_error(json::kind_name(*v), "systemcompat.requirementsDocument"));
  }
  const json::Value* req = json::find_member(*v, "systemRequirements");
  if (!req || req->is_null()) return std::string();
  if (!req->is_object()) {
    return decode_failure(json::unmarshal_error(json::kind_name(*req),
                                                "requirementsDocument.systemRequirements",
                                                "systemcompat.SystemRequirements"));
  }
  auto min = json::get_string(*req, "minimumOsVersion", "SystemRequirements.minimumOsVersion");
  if (!min) return decode_failure(min.error());
  std::string text(base::trim_space(min->value_or("")));
  if (text.empty()) return text;
  // The parts are thrown away: this parse only makes a malformed minimum fail here, under its own
  // message, before the host is asked.
  if (auto parts = split_version(text); !parts) {
    return base::error(
        base::wrap(parts.error(), "invalid minimum OS version " + base::go_quote(text)));
  }
  return text;
}

base::Result<void> CheckAgainst(std::string_view config_json,
                                const std::function<base::Result<std::string>()>& current) {
  auto min = MinimumOSVersion(config_json);
  if (!min) return base::error(min.error());
  // Must stay ahead of current(): without a minimum, an unreadable host version must not refuse
  // the operation.
  if (min->empty()) return {};
  auto now = current();
  if (!now) return base::error(base::Error("无法确认当前系统版本：" + now.error().message()));
  auto ok = VersionAtLeast(*now, *min);
  // The Chinese texts end in a full-width colon, not ": ".
  if (!ok) return base::error(base::Error("无法比较当前系统版本：" + ok.error().message()));
  if (!*ok) {
    return base::error("不支持该系统版本：需要 " + *min + " 或更高版本，当前为 " + *now);
  }
  return {};
}

base::Result<void> CheckCurrent(std::string_view config_json) {
  return CheckAgainst(config_json, [] { return CurrentOSVersion(); });
}

base::Result<bool> VersionAtLeast(std::string_view current, std::string_view minimum) {
  auto cur = split_version(current);
  if (!cur) {
    return base::error(
        base::wrap(cur.error(), "invalid current version " + base::go_quote(current)));
  }
  auto min = split_version(minimum);
  if (!min) {
    return base::error(
        base::wrap(min.error(), "invalid minimum version " + base::go_quote(minimum)));
  }
  // Running to the longer length lets the extra components count: "14.0.1" against "14" compares
  // 14 with 14, 0 with 0, then 1 with 0, and is enough.
  const std::size_t n = std::max(cur->size(), min->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t a = i < cur->size() ? (*cur)[i] : 0;
    std::uint32_t b = i < min->size() ? (*min)[i] : 0;
    // The first difference decides, as a number: 14.9 is below 14.10 because 9 < 10.
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace tavrin::systemcompat
