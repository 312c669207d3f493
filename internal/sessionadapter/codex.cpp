/*
 * Finds Codex CLI conversations on disk by reading the first line of each rollout file and
 * matching the folder recorded there against a working directory. CaptureBaseline collects the ids
 * already present around today; ConfirmCandidate later accepts an id only if it is absent from
 * that baseline and a rollout for the same folder carries it. Discovery lists the rollouts of
 * every home, reuses the caller's previous results for unchanged files and adds titles from
 * codexSessionTitles. Its checked form walks the directories first to report failures, then hands
 * over to the plain form. The Feed methods identify a rollout and extract typed messages from
 * single lines.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/platform/dirs.h"
#include "internal/sessionadapter/codex_internal.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {
namespace internal {

namespace {

// Also the size of the read buffer in rollout_identity, so a scan reads at most 65,536 bytes of a
// rollout to identify it, however long the conversation is.
constexpr std::size_t kMaxFirstLine = 64 << 10;
constexpr std::size_t kMaxTurnLine = std::size_t(1) << 20;

// The suffix alone is 6 characters, so a file named just ".jsonl" is refused while "a.jsonl"
// passes.
bool is_rollout_name(const DirEntry& e) {
  return !e.is_dir && !e.special && e.name.size() > 6 && e.name.ends_with(".jsonl");
}

// A directory that cannot be listed adds nothing, and the caller cannot tell it from an empty one.
// DiscoverIncrementalChecked does its own listing for that reason.
void append_rollouts(const std::string& dir, std::vector<std::string>& out) {
  auto entries = list_dir(dir);
  if (!entries) return;
  for (const auto& e : *entries)
    if (is_rollout_name(e)) out.push_back(dir + "/" + e.name);
}

// Subdirectories in name order; links to directories count, as a glob's "*/"
// would take them.
std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = list_dir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string path = dir + "/" + e.name;
    if (e.is_dir) {
      out.push_back(std::move(path));
    } else if (auto info = stat_path(path); info && info->is_dir) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> codex_homes() { return platform::codex_homes(); }

// Each failure returns with all fields empty, and the id is filled in only after every required
// check has passed, so callers need to test only the id. The cwd may still be empty beside a valid
// id, and an unreadable timestamp does not cost the identity.
RolloutIdentity rollout_identity(const std::string& path) {
  RolloutIdentity out;
  // Non-blocking so that a FIFO with a rollout's name cannot hang a scan.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  std::string buf;
  // The check is made on the open descriptor, so the file examined is the very one that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    buf.resize(kMaxFirstLine);
    std::size_t got = 0;
    // A read may return less than was asked for, so this goes on until a line feed, the end of the
    // file, an error or a full buffer.
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      // Only the bytes just read are searched: with 4096 bytes held and 4096 more read, got is
      // 8192 and the search starts at 4096. Without a line feed find gives npos, the largest
      // size_t, so the comparison is false and reading goes on.
      if (buf.find('\n', got - static_cast<std::size_t>(n)) < got) break;
    }
    // Drops the zero-filled tail of the buffer, which would otherwise be parsed as part of a line
    // that has no line feed.
    buf.resize(got);
  }
  ::close(fd);
  auto nl = buf.find('\n');
  // The first line with its line feed must fit in 64 KiB; a file that ends
  // before that without one is its own first line.
  if (nl == std::string::npos && buf.size() >= kMaxFirstLine) return out;
  std::string_view line(buf.data(), nl == std::string::npos ? buf.size() : nl);
  auto doc = base::json::decode_all(line);
  if (!doc || !doc->is_object()) return out;
  auto type = base::json::get_string(*doc, "type", "");
  if (!type || !*type || **type != "session_meta") return out;
  const auto* payload = base::json::find_member(*doc, "payload");
  if (!payload || !payload->is_object()) return out;
  auto id = base::json::get_string(*payload, "id", "");
  auto cwd = base::json::get_string(*payload, "cwd", "");
  if (!id || !cwd || !*id || !matches_native_id(**id)) return out;
  out.id = **id;
  out.cwd = cwd->value_or("");
  if (auto at = base::json::get_string(*payload, "timestamp", ""); at && *at) out.timestamp = **at;
  return out;
}

bool rollout_has_turns(const std::string& path) {
  bool first = true, found = false;
  each_line(path, kMaxTurnLine, [&](std::string_view line) {
    // The first line is the identity record and is no turn, so it is skipped unseen. After it the
    // callback returns false, which ends the reading, at the first line that is not blank.
    if (first) {
      first = false;
      return true;
    }
    found = !base::is_blank(line);
    return !found;
  });
  return found;
}

std::vector<std::string> rollouts_around(const std::string& home, std::time_t now) {
  std::vector<std::string> out;
  for (int delta : {-1, 0, 1}) {
    // Broken down afresh on each pass, because mktime rewrites tm and the deltas would otherwise
    // add up.
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The day may leave its month here. On 1 March a delta of -1 gives day 0, which mktime turns
    // into the last day of February, so strftime writes a path such as 2023/02/28.
    tm.tm_mday += delta;
    tm.tm_hour = 12;  // away from a DST edge
    // Lets mktime work out whether daylight saving applies on the shifted day rather than carry
    // over today's setting.
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char day[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    append_rollouts(home + "/sessions/" + day, out);
  }
  return out;
}

std::vector<std::string> all_rollouts(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& year : subdirs(home + "/sessions"))
    for (const auto& month : subdirs(year))
      for (const auto& day : subdirs(month)) append_rollouts(day, out);
  // Archived files come last, and DiscoverIncremental keeps the first rollout of an id, so within
  // a home a dated rollout wins over an archived one.
  append_rollouts(home + "/archived_sessions", out);
  return out;
}

std::vector<std::string> rollouts_of(const std::vector<std::string>& homes, std::string_view id) {
  std::vector<std::string> out;
  auto escaped = glob_escape(id);
  // An empty id would leave a pattern that matches every rollout.
  if (!escaped || id.empty()) return out;
  for (const auto& home : homes) {
    for (const char* pattern : {"/sessions/*/*/*/*", "/archived_sessions/*"}) {
      // For dated files the first three stars stand for year, month and day, and the fourth for
      // the start of the file name. A name only has to contain the id, so a match is a hint that
      // the caller must check against the file's first line.
      auto found = glob_paths(glob_escape_path(home) + pattern + *escaped + "*.jsonl");
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

std::string confirm_rollout(const std::vector<std::string>& homes,
                            std::string_view working_directory, std::string_view candidate,
                            const std::vector<std::string>& baseline) {
  std::string id(base::trim_space(candidate));
  // These tests need no rollout to be read, so they come before the search. An id in the baseline
  // was there before the session and cannot be taken as its new thread.
  if (id.empty() || !matches_native_id(id) || base::is_blank(working_directory) ||
      homes.empty() || string_set(baseline).contains(id))
    return "";
  const SameFolder folder(working_directory);
  for (const auto& path : rollouts_of(homes, id)) {
    // The file name only narrowed the search; the id and folder recorded inside the file decide.
    auto identity = rollout_identity(path);
    if (identity.id == id && folder(identity.cwd)) return id;
  }
  return "";
}

}  // namespace internal

using namespace internal;

std::vector<std::string> codexAdapter::CaptureBaseline(std::string_view working_directory) const {
  std::vector<std::string> out;
  if (base::is_blank(working_directory)) return out;
  // Taken once, so that all homes are scanned for the same three days even if midnight passes
  // during the loop.
  const std::time_t now = std::time(nullptr);
  const SameFolder folder(working_directory);
  for (const auto& home : codex_homes()) {
    for (const auto& path : rollouts_around(home, now)) {
      auto identity = rollout_identity(path);
      if (!identity.id.empty() && folder(identity.cwd))
        out.push_back(std::move(identity.id));
    }
  }
  return out;
}

std::string CodexResumeID(std::string_view output) {
  constexpr std::string_view kLine = "codex resume ";
  // The last occurrence counts, so an earlier resume hint in the same output is ignored.
  const auto at = output.rfind(kLine);
  if (at == std::string_view::npos) return "";
  // When the output ends right after the words, the start equals the size and substr gives an
  // empty view instead of throwing.
  const std::string_view rest = output.substr(at + kLine.size(), 64);
  auto id = find_native_id(rest);
  // The id right after the words, nothing between.
  return id && id->data() == rest.data() ? std::string(*id) : "";
}

// Unlike CodexResumeID, this takes an id without asking for any particular words before it.
std::string codexAdapter::CaptureNativeID(std::string_view output) const {
  auto id = find_native_id(output);
  return id ? std::string(*id) : "";
}

// Decides from the rollout files and the baseline alone; the unnamed third argument plays no part.
std::string codexAdapter::ConfirmCandidate(std::string_view working_directory,
                                           std::string_view candidate, std::string_view,
                                           const std::vector<std::string>& baseline) const {
  return confirm_rollout(codex_homes(), working_directory, candidate, baseline);
}

Candidates codexAdapter::DiscoverIncremental(std::string_view working_directory,
                                             const Candidates& previous) const {
  Candidates out;
  const auto homes = codex_homes();
  if (homes.empty()) return out;
  auto by_path = index_by_path(previous);
  // Codex's own home first: its rollouts and titles win over the old place's.
  std::unordered_map<std::string, std::string> titles;
  std::vector<std::string> rollouts;
  for (const auto& home : homes) {
    // merge leaves keys that are already present untouched, which is what gives the earlier home's
    // title precedence.
    titles.merge(codexSessionTitles(home));
    auto found = all_rollouts(home);
    rollouts.insert(rollouts.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
  }
  std::unordered_set<std::string> taken;
  const SameFolder folder(working_directory);
  for (const auto& path : rollouts) {
    auto info = stat_path(path);
    if (!info || !info->is_regular) continue;
    NativeSessionCandidate c;
    // An unchanged file is not opened again: its identity and resumability come from the previous
    // result. The folder, duplicate and title steps below still apply to it.
    if (const auto* prev = reuse_unchanged_source(path, by_path)) {
      c = *prev;
    } else {
      auto identity = rollout_identity(path);
      if (identity.id.empty()) continue;
      c.ID = std::move(identity.id);
      c.WorkingDirectory = std::move(identity.cwd);
      c.ModifiedAt = info->mtime;
      c.Source = "Codex CLI";
      c.Resumable = rollout_has_turns(path);
      c.ResumabilityKnown = true;
      c.SourcePath = path;
      c.SourceFingerprint = source_fingerprint(path);
    }
    // The insert must stay last in this condition. It marks the id as taken, and a rollout of
    // another folder must not do that, or a later match with the same id would be dropped.
    if (c.ID.empty() || !folder(c.WorkingDirectory) || !taken.insert(c.ID).second)
      continue;
    // Reused candidates pass here too, so a renamed thread gets its new title although its rollout
    // did not change. Without a title the candidate keeps the name it had.
    if (auto t = titles.find(c.ID); t != titles.end() && !t->second.empty()) c.Name = t->second;
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<Candidates> codexAdapter::DiscoverIncrementalChecked(
    std::string_view working_directory, const Candidates& previous) const {
  const auto homes = codex_homes();
  if (homes.empty()) return Candidates{};
  // A missing directory has no entries; any other listing failure ends the
  // walk. Only directories count as year, month and day directories.
  auto listing = [](const std::string& dir,
                    const char* what) -> base::Result<std::vector<DirEntry>> {
    auto entries = list_dir(dir);
    if (entries) return std::move(*entries);
    // A home without a sessions or archived directory is therefore an ordinary empty result, not
    // an error.
    if (entries.error().not_found) return std::vector<DirEntry>{};
    return base::error(base::wrap(entries.error().error, what));
  };
  auto dirs_of = [&](const std::string& dir,
                     const char* what) -> base::Result<std::vector<std::string>> {
    auto entries = listing(dir, what);
    if (!entries) return base::error(entries.error());
    std::vector<std::string> out;
    for (const auto& e : *entries) {
      std::string path = dir + "/" + e.name;
      auto info = e.is_dir ? std::optional<FileInfo>(FileInfo{.is_dir = true}) : stat_path(path);
      if (info && info->is_dir) out.push_back(std::move(path));
    }
    return out;
  };
  std::vector<std::string> files;
  auto add_files = [&](const std::string& dir, const char* what) -> base::Result<void> {
    auto entries = listing(dir, what);
    if (!entries) return base::error(entries.error());
    for (const auto& e : with_extension(std::move(*entries), ".jsonl"))
      files.push_back(dir + "/" + e.name);
    return {};
  };
  for (const auto& home : homes) {
    auto years = dirs_of(home + "/sessions", "read Codex sessions directory");
    if (!years) return base::error(years.error());
    for (const auto& year : *years) {
      auto months = dirs_of(year, "read Codex session year directory");
      if (!months) return base::error(months.error());
      for (const auto& month : *months) {
        auto days = dirs_of(month, "read Codex session month directory");
        if (!days) return base::error(days.error());
        for (const auto& day : *days)
          if (auto r = add_files(day, "read Codex session day directory"); !r)
            return base::error(r.error());
      }
    }
    if (auto r = add_files(home + "/archived_sessions", "read Codex archived sessions directory");
        !r)
      return base::error(r.error());
  }
  // A rollout that cannot be opened (a link to nothing, another user's file)
  // is passed over: the plain discovery does not take it either.
  for (const auto& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    if (::close(fd) != 0)
      return base::error(base::wrap(base::errno_error("close " + path), "close Codex rollout"));
  }
  // The walk above only proves that the directories can be listed; the candidates come from a
  // second walk made by the plain discovery.
  return DiscoverIncremental(working_directory, previous);
}

namespace {

// The text the user typed, from one rollout line: a user message event,
// older ("user_message") or newer (a completed "UserMessage" item).
std::optional<std::string> typed_text(const base::json::Value& line) {
  using base::json::find_member;
  const auto* type = find_member(line, "type");
  const auto* payload = find_member(line, "payload");
  if (type == nullptr || *type != "event_msg" || payload == nullptr || !payload->is_object())
    return std::nullopt;
  const auto* kind = find_member(*payload, "type");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  if (*kind == "user_message") {
    const auto* message = find_member(*payload, "message");
    if (message != nullptr && message->is_string()) return message->get<std::string>();
    return std::nullopt;
  }
  if (*kind != "item_completed") return std::nullopt;
  const auto* item = find_member(*payload, "item");
  if (item == nullptr || !item->is_object()) return std::nullopt;
  const auto* item_type = find_member(*item, "type");
  const auto* content = find_member(*item, "content");
  if (item_type == nullptr || *item_type != "UserMessage" || content == nullptr ||
      !content->is_array())
    return std::nullopt;
  // Text parts are joined with line feeds, so "a" and "b" give "a\nb", and other parts are
  // skipped. A message without any text part gives an empty string, not nullopt.
  std::string text;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    const auto* part_type = find_member(part, "type");
    const auto* t = find_member(part, "text");
    if (part_type == nullptr || *part_type != "text" || t == nullptr || !t->is_string()) continue;
    if (!text.empty()) text += "\n";
    text += t->get<std::string>();
  }
  return text;
}

}  // namespace

std::vector<ConversationFeed::Place> codexAdapter::FeedPlaces(
    std::string_view working_directory) const {
  std::vector<Place> out;
  if (base::is_blank(working_directory)) return out;
  // Every day's folder: a thread reopened from inside the Agent goes on in
  // the rollout of the day it began.
  for (const auto& home : codex_homes()) out.push_back({home + "/sessions", 3, {}});
  return out;
}

// Keeps the same name rule as is_rollout_name, so the feed and the scans accept the same file
// names.
bool codexAdapter::FeedFileName(std::string_view name) const {
  return name.size() > 6 && name.ends_with(".jsonl");
}

std::optional<ConversationFile> codexAdapter::FeedIdentify(const std::string& path) const {
  auto identity = rollout_identity(path);
  if (identity.id.empty()) return std::nullopt;
  ConversationFile f{std::move(identity.id), std::move(identity.cwd), {}};
  // A start time that does not parse leaves CreatedAt at its initial value; the conversation is
  // still identified.
  if (auto at = base::parse_rfc3339(identity.timestamp)) f.CreatedAt = *at;
  return f;
}

std::optional<StoredMessage> codexAdapter::FeedMessage(std::string_view line) const {
  // A cheap substring test that spares most of the work of decoding unrelated lines. Both
  // spellings are needed for the two event forms, and a line that merely mentions one is turned
  // away by typed_text.
  if (line.find("UserMessage") == std::string_view::npos &&
      line.find("user_message") == std::string_view::npos)
    return std::nullopt;
  auto doc = base::json::decode_all(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto text = typed_text(*doc);
  auto stamp = base::json::get_string(*doc, "timestamp", "");
  // The time comes from the outer record, not its payload; a message without a valid one is
  // dropped.
  if (!text || !stamp || !*stamp) return std::nullopt;
  auto at = base::parse_rfc3339(**stamp);
  if (!at) return std::nullopt;
  return StoredMessage{std::move(*text), *at};
}

}  // namespace tavrin::sessionadapter
