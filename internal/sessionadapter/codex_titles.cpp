/*
 * Gathers thread titles for a home from its session index file and its state database, and orders
 * numbered databases for this and the process lookup. The index is read first; the newest state
 * database that accepts a query then refines the result, so ids known only to the index keep their
 * title from there.
 */
#include <algorithm>
#include <charconv>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/localstore/sqlite_internal.h"
#include "internal/sessionadapter/codex_internal.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {
namespace internal {

std::vector<std::string> numbered_databases(const std::string& home, std::string_view prefix) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  auto entries = list_dir(home);
  if (!entries) return {};
  constexpr std::string_view kSuffix = ".sqlite";
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    // The length test stops prefix and suffix from overlapping and keeps the subtraction below
    // from wrapping round.
    if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix))
      continue;
    auto middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
    // A number must fill the whole middle: "12" gives 12, but "5-old" stops after the 5 and is set
    // back to 0.
    if (ec != std::errc() || end != middle.data() + middle.size()) n = 0;
    found.emplace_back(n, home + "/" + e.name);
  }
  // Compared as numbers, 10 comes before 9, which name order would reverse. Equal numbers keep
  // their listing order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [n, path] : found) out.push_back(std::move(path));
  return out;
}

}  // namespace internal

using namespace internal;
using localstore::internal::Stmt;

std::unordered_map<std::string, std::string> codexSessionTitles(const std::string& home) {
  std::unordered_map<std::string, std::string> index;
  each_line(home + "/session_index.jsonl", std::size_t(1) << 20, [&](std::string_view line) {
    auto doc = base::json::decode_all(line);
    if (!doc || !doc->is_object()) return true;
    auto id = base::json::get_string(*doc, "id", "");
    auto name = base::json::get_string(*doc, "thread_name", "");
    if (!id || !name || !*id || !matches_native_id(**id)) return true;
    // A later line replaces an earlier one for the same id, even when its name is blank.
    index[**id] = std::string(base::trim_space(name->value_or("")));
    return true;
  });
  // The index stays unchanged beside the result, because each database row below still looks up
  // its index title there.
  auto out = index;
  for (const auto& path : numbered_databases(home, "state_")) {
    if (!regular_file(path)) continue;
    auto db = ReadOnlyDb::open(path);
    if (!db) continue;
    auto with_name = Stmt::prepare(db->get(), "SELECT id, title, name FROM threads");
    // The query fails to prepare when the table has no name column; the second form puts NULL
    // there so that the column positions stay the same.
    auto stmt = with_name ? std::move(with_name)
                          : Stmt::prepare(db->get(), "SELECT id, title, NULL FROM threads");
    if (!stmt) continue;
    (void)stmt->each_row([&] {
      if (stmt->is_null(0)) return;
      auto id = stmt->text(0);
      if (!matches_native_id(id)) return;
      auto from_index = index.find(id);
      // In order of preference: the thread's name, its index title, its database title. With a
      // blank name, index title "Fix build" and database title "hello", the result is "Fix build".
      std::string picks[] = {stmt->text(2),
                             from_index == index.end() ? std::string() : from_index->second,
                             stmt->text(1)};
      for (const auto& p : picks) {
        if (!base::is_blank(p)) {
          out[id] = std::string(base::trim_space(p));
          break;
        }
      }
    });
    break;  // only the newest database that answers
  }
  return out;
}

}  // namespace tavrin::sessionadapter
