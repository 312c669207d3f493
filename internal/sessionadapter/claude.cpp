#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {
namespace {

using namespace internal;
using base::json::Value;

constexpr std::size_t kMaxTurnLine = std::size_t(1) << 20;

std::string claude_projects() {
  auto home = provider_home(".claude");
  return home.empty() ? "" : home + "/projects";
}

std::string canonical_directory(std::string_view working_directory) {
  return base::resolved_path(working_directory);
}

bool is_dir(const std::string& path) {
  auto info = stat_path(path);
  return info && info->is_dir;
}

// The working directory's own project directory first, then every other
// subdirectory of the projects directory in name order.
std::vector<std::string> project_dirs(const std::string& projects,
                                      std::string_view working_directory) {
  std::vector<std::string> out;
  std::string own = base::join_path(projects, claudeProjectSlug(working_directory));
  if (is_dir(own)) out.push_back(own);
  if (auto entries = list_dir(projects)) {
    for (const auto& e : *entries) {
      std::string dir = projects + "/" + e.name;
      if (e.is_dir && dir != own) out.push_back(std::move(dir));
    }
  }
  return out;
}

std::string history_id(std::string_view name) {
  std::string_view stem = name.substr(0, name.rfind('.'));
  return matches_native_id(stem) ? std::string(stem) : "";
}

// History files (id, path) of a project directory in name order.
std::vector<std::pair<std::string, std::string>> history_files(const std::vector<DirEntry>& entries,
                                                               const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : entries) {
    if (e.is_dir || e.special || !has_extension_fold(e.name, ".jsonl")) continue;
    if (auto id = history_id(e.name); !id.empty())
      out.emplace_back(std::move(id), dir + "/" + e.name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> history_files(const std::string& dir) {
  auto entries = list_dir(dir);
  return entries ? history_files(*entries, dir) : decltype(history_files(dir)){};
}

struct History {
  std::string cwd, name;
  bool has_turn = false;
};

// The members of a history record that the metadata reads, in one pass
// over its keys; each is what find_member gives (the last key equal under
// case folding).
enum Member { kType, kCwd, kSlug, kSummary, kTitle, kAiTitle, kCustomTitle, kMembers };
constexpr std::string_view kMemberNames[kMembers] = {"type",  "cwd",     "slug",       "summary",
                                                     "title", "aiTitle", "customTitle"};

std::array<const Value*, kMembers> history_members(const Value& rec) {
  std::array<const Value*, kMembers> found{};
  for (auto it = rec.begin(); it != rec.end(); ++it)
    for (int m = 0; m < kMembers; ++m)
      if (base::equal_fold(it.key(), kMemberNames[m])) found[m] = &it.value();
  return found;
}

// One pass: metadata over every line, turns only up to the first line longer
// than 1 MiB.
History read_history(int fd) {
  History out;
  // The user's name for the conversation, then the one the model gave it
  // (an "ai-title" record), then older forms.
  std::string custom, ai_title, title, summary, slug;
  bool turns_open = true;
  each_line_of(fd, std::numeric_limits<std::size_t>::max(), [&](std::string_view line) {
    if (line.size() > kMaxTurnLine) turns_open = false;
    if (base::is_blank(line)) return true;
    auto doc = base::json::decode_all(line);
    if (!doc || !doc->is_object()) return true;
    const auto members = history_members(*doc);
    if (turns_open) {
      if (const auto* t = members[kType];
          t && t->is_string() && (*t == "user" || *t == "assistant"))
        out.has_turn = true;
    }
    for (int m = kCwd; m < kMembers; ++m) {
      const auto* v = members[m];
      if (v && !v->is_string() && !v->is_null()) return true;
    }
    auto text = [&](Member m) -> const std::string* {
      const auto* v = members[m];
      return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
    };
    if (auto cwd = text(kCwd); cwd && out.cwd.empty()) out.cwd = *cwd;
    if (auto v = text(kCustomTitle)) custom = std::string(base::trim_space(*v));
    auto set_nonempty = [&](Member m, std::string& field) {
      if (auto v = text(m); v && !v->empty()) field = std::string(base::trim_space(*v));
    };
    set_nonempty(kAiTitle, ai_title);
    set_nonempty(kTitle, title);
    set_nonempty(kSummary, summary);
    set_nonempty(kSlug, slug);
    return true;
  });
  for (auto* n : {&custom, &ai_title, &title, &summary, &slug}) {
    if (!n->empty()) {
      out.name = std::move(*n);
      break;
    }
  }
  return out;
}

}  // namespace

std::string claudeProjectSlug(std::string_view working_directory) {
  std::string out;
  for (std::size_t i = 0; i < working_directory.size();) {
    char c = working_directory[i];
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('-');
    i += std::max<std::size_t>(1, base::decode_rune(working_directory.substr(i)).width);
  }
  return out;
}

std::vector<std::string> claudeAdapter::CaptureBaseline(std::string_view working_directory) const {
  std::vector<std::string> out;
  auto projects = claude_projects();
  if (projects.empty() || base::is_blank(working_directory)) return out;
  for (const auto& dir : project_dirs(projects, canonical_directory(working_directory)))
    for (auto& [id, path] : history_files(dir)) out.push_back(std::move(id));
  return out;
}

std::string claudeAdapter::ConfirmCandidate(std::string_view working_directory,
                                            std::string_view candidate, std::string_view,
                                            const std::vector<std::string>& baseline) const {
  std::string id(base::trim_space(candidate));
  auto projects = claude_projects();
  if (projects.empty() || id.empty() || !matches_native_id(id)) return "";
  if (string_set(baseline).contains(id)) return "";
  // Only the folder's own project directories can hold it: the file of that
  // name, else (another letter case of the extension) their listing.
  std::string first = base::join_path(projects, claudeProjectSlug(base::clean_path(working_directory)));
  std::string second = base::join_path(projects, claudeProjectSlug(canonical_directory(working_directory)));
  for (const auto* dir : {&first, &second}) {
    if (dir == &second && second == first) break;
    if (!is_dir(*dir)) continue;
    if (auto info = stat_path(*dir + "/" + id + ".jsonl"); info && info->is_regular) return id;
    for (const auto& [file_id, path] : history_files(*dir))
      if (file_id == id) return id;
  }
  return "";
}

namespace {

// Both discoveries in one walk. A history whose fingerprint is unchanged is
// taken over without being opened; the others are opened once and read
// once. The checked walk fails where the plain one passes over: a listing
// that fails for another reason than absence, a history that cannot be
// closed. A history that cannot be opened is passed over by both.
base::Result<Candidates> discover(std::string_view working_directory, const Candidates& previous,
                                  bool checked) {
  auto projects = claude_projects();
  if (projects.empty()) return Candidates{};
  auto fail_projects = [](base::Error e) {
    return base::error(base::wrap(e, "discover Claude Code projects"));
  };
  if (checked) {
    struct stat st {};
    if (::stat(projects.c_str(), &st) != 0) {
      if (errno == ENOENT) return Candidates{};
      return fail_projects(
          base::wrap(base::errno_error("stat " + projects), "stat Claude Code project path"));
    }
    if (!S_ISDIR(st.st_mode))
      return fail_projects(base::Error("Claude Code project path is not a directory: " + projects));
  }
  // The projects directory's own histories first, then each project's.
  std::vector<std::string> dirs;
  auto entries = list_dir(projects);
  if (!entries) {
    if (checked && !entries.error().not_found) return fail_projects(entries.error().error);
    return Candidates{};
  }
  dirs.push_back(projects);
  for (const auto& e : *entries)
    if (e.is_dir) dirs.push_back(projects + "/" + e.name);

  // A previous list from the last walk meets the files in its own order:
  // while it does, each history is matched by one comparison; from the
  // first file out of order on, through a table by path.
  std::size_t in_order = 0;
  bool ordered = true;
  std::optional<PreviousByPath> by_path;
  OnePerId out;
  out.reserve(previous.size());
  std::string path, fingerprint;  // reused from file to file
  auto unchanged = [&](const FileEntry& f) -> const NativeSessionCandidate* {
    if (ordered && in_order < previous.size() && previous[in_order].SourcePath == path) {
      fingerprint_into(fingerprint, path, f.info, f.wal_listed);
      const auto& p = previous[in_order];
      if (!p.SourceFingerprint.empty() && p.SourceFingerprint == fingerprint) {
        ++in_order;
        return &p;
      }
    }
    ordered = false;
    if (!by_path) by_path.emplace(previous);
    const int first = by_path->first(path);
    if (first < 0) return nullptr;
    fingerprint_into(fingerprint, path, f.info, f.wal_listed);
    return by_path->unchanged(first, fingerprint);
  };
  const SameFolder folder(working_directory);
  auto wanted = [&](const NativeSessionCandidate& c) { return folder(c.WorkingDirectory); };
  // With nothing to take over every history is opened, and the open file
  // tells its metadata: the listing examines none of the plain files.
  const bool stat_listed = !previous.empty();
  for (const auto& dir : dirs) {
    auto files = list_files(dir, ".jsonl", stat_listed);
    if (!files) {
      if (!checked || files.error().not_found) continue;
      return base::error(base::wrap(files.error().error, "read Claude Code project history"));
    }
    for (const auto& f : files->files) {
      const std::string_view stem = f.name.substr(0, f.name.rfind('.'));
      if (!matches_native_id(stem)) continue;
      path.assign(dir).append("/").append(f.name);
      if (f.stated) {
        if (const NativeSessionCandidate* reused = unchanged(f)) {
          if (wanted(*reused)) out.add(*reused);
          continue;
        }
      }
      FileInfo opened;
      auto fd = open_regular_at(files->dir.get(), f.name, path, opened);
      // Gone, no longer a regular file, or not to be opened (a link to
      // nothing, another user's history): passed over, as by the plain walk.
      if (!fd || !*fd) continue;
      // Taken as the file was opened, before the read: a line written
      // meanwhile shows as a change at the next scan instead of being
      // taken for read.
      std::string opened_fingerprint = fingerprint_of(path, opened, f.wal_listed);
      auto history = read_history((*fd)->get());
      if (::close((*fd)->release()) != 0 && checked)
        return base::error(
            base::wrap(base::errno_error("close " + path), "close Claude Code history"));
      NativeSessionCandidate c;
      c.ID = std::string(stem);
      c.Name = std::move(history.name);
      c.WorkingDirectory = std::move(history.cwd);
      c.ModifiedAt = f.stated ? f.info.mtime : opened.mtime;
      c.Source = "Claude Code";
      c.Resumable = history.has_turn;
      c.ResumabilityKnown = true;
      c.SourcePath = path;
      c.SourceFingerprint = std::move(opened_fingerprint);
      if (wanted(c)) out.add(std::move(c));
    }
  }
  return out.take();
}

}  // namespace

Candidates claudeAdapter::DiscoverIncremental(std::string_view working_directory,
                                              const Candidates& previous) const {
  auto got = discover(working_directory, previous, false);
  return got ? std::move(*got) : Candidates{};
}

base::Result<Candidates> claudeAdapter::DiscoverIncrementalChecked(
    std::string_view working_directory, const Candidates& previous) const {
  return discover(working_directory, previous, true);
}

namespace {

// The text of a message the user typed, from one history record; none for
// every other record (the Agent's, tool results, the Agent's own notes and
// the records of a command such as /clear).
std::optional<std::string> typed_text(const Value& rec) {
  using base::json::find_member;
  const Value* type = find_member(rec, "type");
  if (type == nullptr || *type != "user") return std::nullopt;
  if (const Value* meta = find_member(rec, "isMeta"); meta != nullptr && *meta == true)
    return std::nullopt;
  const Value* message = find_member(rec, "message");
  if (message == nullptr || !message->is_object()) return std::nullopt;
  const Value* content = find_member(*message, "content");
  if (content == nullptr) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const Value* kind = find_member(part, "type");
      if (kind == nullptr || !kind->is_string()) continue;
      if (*kind == "tool_result") return std::nullopt;
      const Value* t = find_member(part, "text");
      if (*kind == "text" && t != nullptr && t->is_string()) {
        if (!text.empty()) text += "\n";
        text += t->get<std::string>();
      }
    }
  } else {
    return std::nullopt;
  }
  if (std::string_view(text).starts_with("<command-") ||
      std::string_view(text).starts_with("<local-command-"))
    return std::nullopt;
  return text;
}

std::optional<base::SysTime> record_time(const Value& rec) {
  const Value* t = base::json::find_member(rec, "timestamp");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  auto parsed = base::parse_rfc3339(t->get<std::string>());
  return parsed ? std::optional<base::SysTime>(*parsed) : std::nullopt;
}

}  // namespace

std::vector<ConversationFeed::Place> claudeAdapter::FeedPlaces(
    std::string_view working_directory) const {
  auto projects = claude_projects();
  const SameFolder folder(working_directory);
  if (projects.empty() || folder.any()) return {};
  Place p{projects, 1, {claudeProjectSlug(folder.given())}};
  if (!folder.resolved().empty()) {
    std::string other = claudeProjectSlug(folder.resolved());
    if (other != p.Names[0]) p.Names.push_back(std::move(other));
  }
  return {std::move(p)};
}

bool claudeAdapter::FeedInFolder(const ConversationFile&, const std::string& path,
                                 std::string_view working_directory) const {
  // The project directory it lies in is the folder's.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::size_t before = path.rfind('/', slash - 1);
  const std::string_view project =
      std::string_view(path).substr(before == std::string::npos ? 0 : before + 1,
                                    slash - (before == std::string::npos ? 0 : before + 1));
  for (const auto& place : FeedPlaces(working_directory))
    for (const auto& name : place.Names)
      if (name == project) return true;
  return false;
}

bool claudeAdapter::FeedFileName(std::string_view name) const {
  return has_extension_fold(name, ".jsonl") && !history_id(name).empty();
}

std::optional<ConversationFile> claudeAdapter::FeedIdentify(const std::string& path) const {
  std::string id = history_id(std::string_view(path).substr(path.rfind('/') + 1));
  if (id.empty()) return std::nullopt;
  return ConversationFile{std::move(id), "", {}};
}

std::optional<StoredMessage> claudeAdapter::FeedMessage(std::string_view line) const {
  if (line.find("\"user\"") == std::string_view::npos) return std::nullopt;
  auto doc = base::json::decode_all(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto text = typed_text(*doc);
  auto at = record_time(*doc);
  if (!text || !at) return std::nullopt;
  return StoredMessage{std::move(*text), *at};
}

}  // namespace tavrin::sessionadapter
