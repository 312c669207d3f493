/*
 * Finds the sessions that Grok has stored, in a SQLite search database and in one summary.json per
 * session, and tells whether a given id belongs to a directory. Discovery reads the database first
 * and the summaries second; the set of ids taken so far makes the database win where both name a
 * session. The checked discovery hands its first failure to the caller, while baseline and
 * confirmation treat a database that cannot be opened as absent. Each candidate carries the
 * fingerprint of its source, which lets the next scan take it over without reading that source
 * again.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/localstore/sqlite_internal.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {
namespace {

using namespace internal;
using localstore::internal::Stmt;

constexpr std::string_view kDatabase = "sessions/session_search.sqlite";

// The empty string means that there is no home to read. It is returned without going through
// clean_path, so that the callers' home.empty() test can recognise it.
std::string grok_home() {
  auto home = provider_home(".grok");
  return home.empty() ? "" : base::clean_path(home);
}

// nullopt when the database does not exist.
base::Result<std::optional<ReadOnlyDb>> open_grok_search(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ReadOnlyDb::open reports a missing database as an error like other failures, so absence is
    // told apart here first. Another errno, such as a denied permission, stays an error.
    if (errno == ENOENT) return std::optional<ReadOnlyDb>();
    return base::error(base::errno_error("stat " + path));
  }
  if (!S_ISREG(st.st_mode))
    return base::error("Grok session database is not a regular file: " + path);
  auto db = ReadOnlyDb::open(path);
  if (!db) return base::error(db.error());
  return std::optional<ReadOnlyDb>(std::move(*db));
}

// Folds a failed open and a missing database into nullopt, for callers that have no way to report
// an error. The double dereference goes through the Result and then the optional.
std::optional<ReadOnlyDb> open_quiet(const std::string& path) {
  auto db = open_grok_search(path);
  if (!db || !*db) return std::nullopt;
  return std::move(**db);
}

struct Summary {
  std::string id, cwd, summary;
};

// First JSON value of a summary file; nullopt when it is gone or not a
// regular file.
base::Result<std::optional<Summary>> read_summary(const std::string& path) {
  auto text = read_regular(path, 64 << 20);
  if (!text) return base::error(base::wrap(text.error(), "open Grok session summary"));
  if (!*text) return std::optional<Summary>();
  auto doc = base::json::decode(**text);
  if (!doc) return base::error(base::wrap(doc.error(), "decode Grok session summary"));
  Summary out;
  // Tolerates a wrong shape: an "info" that is no object, or a member that is no string, gives an
  // empty string. With {"info":5} both id and cwd stay empty, and discovery then refuses the
  // summary for its blank cwd.
  auto str = [](const base::json::Value& obj, const char* key) {
    const auto* v = obj.is_object() ? base::json::find_member(obj, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (const auto* info = base::json::find_member(doc->value, "info")) {
    out.id = str(*info, "id");
    out.cwd = str(*info, "cwd");
  }
  out.summary = str(doc->value, "summary");
  return std::optional<Summary>(std::move(out));
}

// The workspace folder cannot be told from the directory here, so the glob looks across the
// workspaces for a session folder named after the candidate. The folder name alone is not enough:
// the id and cwd inside the file must agree too. A summary that cannot be read or decoded is
// passed over.
bool legacy_session_exists(const std::string& home, std::string_view wd,
                           const std::string& candidate) {
  auto escaped = glob_escape(candidate);
  if (!escaped) return false;
  for (const auto& path :
       glob_paths(glob_escape_path(home) + "/sessions/*/" + *escaped + "/summary.json")) {
    auto s = read_summary(path);
    if (s && *s && (*s)->id == candidate && same_directory((*s)->cwd, wd)) return true;
  }
  return false;
}

std::string column_error(int col, const char* name) {
  return "sql: Scan error on column index " + std::to_string(col) + ", name \"" + name +
         "\": converting NULL to string is unsupported";
}

// Shared by database rows and legacy summaries. The path is the source the data came from, so all
// rows of the database carry the same one and index_by_path can find them together.
NativeSessionCandidate grok_candidate(std::string id, std::string_view name, std::string cwd,
                                      base::SysTime modified, const std::string& path) {
  NativeSessionCandidate c;
  c.ID = std::move(id);
  c.Name = std::string(base::trim_space(name));
  c.WorkingDirectory = std::move(cwd);
  c.ModifiedAt = modified;
  c.Source = "Grok";
  c.Resumable = true;
  c.ResumabilityKnown = true;
  c.SourcePath = path;
  c.SourceFingerprint = source_fingerprint(path);
  return c;
}

}  // namespace

base::SysTime grokUpdatedTime(std::int64_t value) {
  // Times are kept in nanoseconds: seconds past their range saturate.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // 1,700,000,000 is read as seconds and 1,700,000,000,000 as milliseconds, which is the same
  // instant. kMaxSeconds is 9,223,372,036, so a value between it and 100,000,000,000 still counts
  // as seconds but saturates. Negative values take this branch as well.
  if (value <= 100'000'000'000) {
    if (value > kMaxSeconds) return base::SysTime::max();
    if (value < -kMaxSeconds) return base::SysTime::min();
    return base::SysTime(std::chrono::seconds(value));
  }
  return base::SysTime(std::chrono::milliseconds(value));
}

// Lists what the database already holds for the directory, so that ConfirmCandidate can refuse
// those ids later. Legacy summaries are not listed, and a failed query gives an empty list.
std::vector<std::string> grokAdapter::CaptureBaseline(std::string_view working_directory) const {
  std::vector<std::string> out;
  auto home = grok_home();
  if (home.empty() || base::is_blank(working_directory)) return out;
  auto db = open_quiet(base::join_path(home, kDatabase));
  if (!db) return out;
  auto stmt = Stmt::prepare(db->get(), "SELECT session_id, cwd FROM session_docs WHERE cwd = ?");
  if (!stmt) return out;
  stmt->bind_text(1, base::clean_path(working_directory));
  (void)stmt->each_row([&] {
    // A row with a null id or directory is skipped here, whereas discovery fails on it.
    if (stmt->is_null(0) || stmt->is_null(1)) return;
    auto id = stmt->text(0);
    if (matches_native_id(id) && same_directory(stmt->text(1), working_directory))
      out.push_back(std::move(id));
  });
  return out;
}

std::string grokAdapter::ConfirmCandidate(std::string_view working_directory,
                                          std::string_view candidate, std::string_view,
                                          const std::vector<std::string>& baseline) const {
  std::string id(base::trim_space(candidate));
  auto home = grok_home();
  if (home.empty() || id.empty() || !matches_native_id(id) || string_set(baseline).contains(id))
    return "";
  // The database is asked first, but a miss there does not settle the matter: without a database,
  // without a row, or with a row of another directory, the legacy summaries are still asked.
  if (auto db = open_quiet(base::join_path(home, kDatabase))) {
    auto stmt =
        Stmt::prepare(db->get(), "SELECT cwd FROM session_docs WHERE session_id = ? LIMIT 1");
    if (stmt) {
      stmt->bind_text(1, id);
      auto row = stmt->step();
      if (row && *row && !stmt->is_null(0) && same_directory(stmt->text(0), working_directory))
        return id;
    }
  }
  return legacy_session_exists(home, working_directory, id) ? id : "";
}

Candidates grokAdapter::DiscoverIncremental(std::string_view working_directory,
                                            const Candidates& previous) const {
  // A failure becomes an empty list, not the part that was found before it.
  auto got = DiscoverIncrementalChecked(working_directory, previous);
  return got ? std::move(*got) : Candidates{};
}

base::Result<Candidates> grokAdapter::DiscoverIncrementalChecked(std::string_view working_directory,
                                                                 const Candidates& previous) const {
  Candidates out;
  auto home = grok_home();
  if (home.empty()) return out;
  auto by_path = index_by_path(previous);
  std::unordered_set<std::string> taken;
  const std::string db_path = base::join_path(home, kDatabase);

  // An unchanged database is taken over whole and never opened.
  std::string fingerprint = source_fingerprint(db_path);
  // A previous scan without database rows leaves nothing to compare, so the database is opened
  // again. Rows with differing fingerprints also count as changed.
  const auto prev_db = by_path.of(db_path);
  bool unchanged = fingerprint != "missing" && !prev_db.empty() &&
                   std::all_of(prev_db.begin(), prev_db.end(),
                               [&](const auto* c) { return c->SourceFingerprint == fingerprint; });
  if (unchanged) {
    for (const auto* c : prev_db) {
      if (taken.insert(c->ID).second) out.push_back(*c);
    }
  } else {
    auto db = open_grok_search(db_path);
    if (!db) return base::error(base::wrap(db.error(), "open Grok session database"));
    if (*db) {
      std::string sql = "SELECT session_id, cwd, updated_at, title FROM session_docs";
      bool filter = !base::is_blank(working_directory);
      if (filter) sql += " WHERE cwd = ?";
      auto stmt = Stmt::prepare((*db)->get(), sql);
      if (!stmt) return base::error(base::wrap(stmt.error(), "query Grok session database"));
      if (filter) stmt->bind_text(1, base::clean_path(working_directory));
      static const char* const kColumns[] = {"session_id", "cwd", "updated_at", "title"};
      for (;;) {
        auto row = stmt->step();
        if (!row) return base::error(base::wrap(row.error(), "iterate Grok session rows"));
        if (!*row) break;
        // Checked before the id is looked at, so a null fails the discovery even in a row whose id
        // would have been skipped.
        for (int col = 0; col < 4; ++col)
          if (stmt->is_null(col))
            return base::error("read Grok session row: " + column_error(col, kColumns[col]));
        auto id = stmt->text(0);
        if (!matches_native_id(id) || !taken.insert(id).second) continue;
        out.push_back(grok_candidate(std::move(id), stmt->text(3), stmt->text(1),
                                     grokUpdatedTime(stmt->integer(2)), db_path));
      }
    }
  }

  // Legacy summaries: sessions/<workspace>/<session>/summary.json.
  const std::string sessions = base::join_path(home, "sessions");
  auto workspaces = list_dir(sessions);
  if (!workspaces && !workspaces.error().not_found)
    return base::error(base::wrap(workspaces.error().error, "read Grok sessions directory"));
  // The paths are gathered before a summary is read, so a folder that cannot be listed fails the
  // discovery first.
  std::vector<std::string> summaries;
  if (workspaces) {
    for (const auto& ws : *workspaces) {
      if (!ws.is_dir) continue;
      auto dirs = list_dir(sessions + "/" + ws.name);
      if (!dirs) {
        if (dirs.error().not_found) continue;
        return base::error(base::wrap(dirs.error().error, "read Grok workspace directory"));
      }
      for (const auto& d : *dirs) {
        if (!d.is_dir) continue;
        std::string path = sessions + "/" + ws.name + "/" + d.name + "/summary.json";
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;
          return base::error(
              base::wrap(base::errno_error("stat " + path), "stat Grok session summary"));
        }
        // A pipe or directory under this name is left out before it could be opened.
        if (S_ISREG(st.st_mode)) summaries.push_back(std::move(path));
      }
    }
  }
  for (const auto& path : summaries) {
    // An unchanged summary is not read again, even when its candidate is not wanted; the continue
    // holds in both cases.
    if (const auto* prev = reuse_unchanged_source(path, by_path)) {
      if (same_directory(prev->WorkingDirectory, working_directory) &&
          taken.insert(prev->ID).second)
        out.push_back(*prev);
      continue;
    }
    auto read = read_summary(path);
    if (!read) return base::error(read.error());
    if (!*read) continue;  // gone, or no longer a regular file
    const Summary* s = &**read;
    // Comes before the directory comparison, so an invalid summary fails the discovery whichever
    // directory was asked for.
    if (!matches_native_id(s->id) || base::is_blank(s->cwd))
      return base::error("Grok session summary has invalid identity: " + path);
    if (!same_directory(s->cwd, working_directory) || taken.contains(s->id)) continue;
    auto info = stat_path(path);
    if (!info)
      return base::error(
          base::wrap(base::errno_error("stat " + path), "stat Grok session summary"));
    taken.insert(s->id);
    out.push_back(grok_candidate(s->id, s->summary, s->cwd, info->mtime, path));
  }
  return out;
}

}  // namespace tavrin::sessionadapter
