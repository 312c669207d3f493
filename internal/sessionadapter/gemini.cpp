#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/gemini_chat.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {
namespace {

using namespace internal;

constexpr std::size_t kMaxFile = std::size_t(1) << 32;

bool chat_entry(const DirEntry& e) {
  return !e.is_dir && !e.special &&
         (has_extension_fold(e.name, ".json") || has_extension_fold(e.name, ".jsonl"));
}

enum class Kind { kMissing, kDir, kOther, kError };
Kind examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::kMissing : Kind::kError;
  return S_ISDIR(st.st_mode) ? Kind::kDir : Kind::kOther;
}

// Each folder once a run: the scans that meet it come every few minutes.
void say_unlistable_once(const std::string& chats, const base::Error& why) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(chats).second) return;
  }
  base::default_logger().warn("Gemini chats folder cannot be listed; its chats are passed over",
                              {{"path", chats}, {"error", why}});
}

// A chats directory that a checked walk may take: missing gives false, and
// so does one that is not this user's to look into.
base::Result<bool> checked_chats(const std::string& chats) {
  switch (examine(chats)) {
    case Kind::kMissing:
      return false;
    case Kind::kDir:
      return true;
    case Kind::kError: {
      const int e = errno;
      base::Error why = base::errno_error("stat " + chats, e);
      if (e == EACCES || e == EPERM) {
        say_unlistable_once(chats, why);
        return false;
      }
      return base::error(base::wrap(why, "stat Gemini project chats"));
    }
    case Kind::kOther:
      return base::error("Gemini chats path is not a directory: " + chats);
  }
  return false;
}

// The chats directories of a working directory. The checked walk fails on
// what the plain walk passes over, and takes no missing chats directory.
base::Result<std::vector<std::string>> project_dirs(const std::string& tmp,
                                                    std::string_view working_directory,
                                                    bool checked) {
  std::vector<std::string> out;
  auto projects = list_dir(tmp);
  if (!projects) {
    if (!checked || projects.error().not_found) return out;
    return base::error(projects.error().error);
  }
  std::string filter(base::trim_space(working_directory));
  if (!filter.empty()) filter = base::clean_path(filter);
  // Gemini CLI records the folder it runs in, links resolved.
  const SameFolder folder(filter);
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    std::string dir = tmp + "/" + p.name;
    // A marker that cannot be read (another user's, left by `sudo gemini`)
    // places its project nowhere; the walk goes on without it.
    auto marker = read_regular(dir + "/.project_root", kMaxFile);
    if (!marker || !*marker || !folder(base::trim_space(**marker))) continue;
    std::string chats = dir + "/chats";
    if (checked) {
      auto ok = checked_chats(chats);
      if (!ok) return base::error(ok.error());
      if (!*ok) continue;
    }
    out.push_back(std::move(chats));
  }
  if (!out.empty()) return out;
  auto take_fallback = [&](const std::string& chats) -> base::Result<void> {
    if (checked) {
      auto ok = checked_chats(chats);
      if (!ok) return base::error(ok.error());
      if (*ok) out.push_back(chats);
    } else if (examine(chats) == Kind::kDir) {
      out.push_back(chats);
    }
    return {};
  };
  if (!filter.empty()) {
    auto slash = filter.rfind('/');
    std::string last = slash == std::string::npos ? filter : filter.substr(slash + 1);
    if (!last.empty() && last != "." && filter != "/") {
      if (auto r = take_fallback(tmp + "/" + last + "/chats"); !r) return base::error(r.error());
    }
    return out;
  }
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    if (auto r = take_fallback(tmp + "/" + p.name + "/chats"); !r) return base::error(r.error());
  }
  return out;
}

// The plain walk never fails.
std::vector<std::string> plain_dirs(const std::string& tmp, std::string_view working_directory) {
  auto dirs = project_dirs(tmp, working_directory, false);
  return dirs ? std::move(*dirs) : std::vector<std::string>{};
}

std::vector<std::string> chat_files(const std::string& chats) {
  std::vector<std::string> out;
  auto entries = list_dir(chats);
  if (!entries) return out;
  for (const auto& e : *entries)
    if (chat_entry(e)) out.push_back(chats + "/" + e.name);
  return out;
}

// Whether a chat's file name can belong to `id`: Gemini CLI ends it with
// "-" and the id's first 8 digits; a name of any other form may be anyone's.
bool name_may_hold(std::string_view file, std::string_view id) {
  std::string_view stem = file.substr(file.rfind('/') + 1);
  stem = stem.substr(0, stem.rfind('.'));
  if (stem.size() < 9 || stem[stem.size() - 9] != '-') return true;
  const std::string_view digits = stem.substr(stem.size() - 8);
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
    return true;
  return base::equal_fold_ascii(digits, id.substr(0, 8));
}

// The id a chat was created with, from its start alone.
std::string chat_id(const std::string& path) {
  auto fd = open_regular(path);
  return fd && *fd ? read_chat_id((*fd)->get()) : "";
}

// A chat read whole, as a stream; nullopt when the file is gone or no
// longer a regular file.
base::Result<std::optional<ChatMetadata>> chat_metadata(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return base::error(fd.error());
  if (!*fd) return std::optional<ChatMetadata>();
  auto meta = read_chat_metadata((*fd)->get(), path);
  if (!meta) return base::error(meta.error());
  return std::optional<ChatMetadata>(std::move(*meta));
}

std::string gemini_tmp() {
  auto home = provider_home(".gemini");
  return home.empty() ? "" : home + "/tmp";
}

// fingerprint is the file's as it was before it was read: a write during
// the read shows as a change at the next scan.
NativeSessionCandidate make_candidate(const std::string& path, const ChatMetadata& meta,
                                      std::string working_directory, const FileInfo& info,
                                      std::string fingerprint) {
  NativeSessionCandidate c;
  c.ID = meta.id;
  c.Name = meta.name;
  c.WorkingDirectory = std::move(working_directory);
  c.ModifiedAt = info.mtime;
  c.Source = "Gemini CLI";
  c.Resumable = meta.resumable;
  c.ResumabilityKnown = true;
  c.SourcePath = path;
  c.SourceFingerprint = std::move(fingerprint);
  return c;
}

}  // namespace

std::vector<std::string> geminiAdapter::CaptureBaseline(std::string_view working_directory) const {
  std::vector<std::string> out;
  auto tmp = gemini_tmp();
  if (tmp.empty()) return out;
  for (const auto& chats : plain_dirs(tmp, working_directory))
    for (const auto& file : chat_files(chats))
      if (auto id = chat_id(file); !id.empty()) out.push_back(std::move(id));
  return out;
}

std::string geminiAdapter::ConfirmCandidate(std::string_view working_directory,
                                            std::string_view candidate, std::string_view,
                                            const std::vector<std::string>& baseline) const {
  std::string id(base::trim_space(candidate));
  auto tmp = gemini_tmp();
  if (tmp.empty() || id.empty() || !matches_native_id(id) || string_set(baseline).contains(id))
    return "";
  for (const auto& chats : plain_dirs(tmp, working_directory))
    for (const auto& file : chat_files(chats))
      if (name_may_hold(file, id) && chat_id(file) == id) return id;
  return "";
}

Candidates geminiAdapter::DiscoverIncremental(std::string_view working_directory,
                                              const Candidates& previous) const {
  auto tmp = gemini_tmp();
  if (tmp.empty()) return {};
  auto by_path = index_by_path(previous);
  OnePerId out;
  for (const auto& chats : plain_dirs(tmp, working_directory)) {
    for (const auto& file : chat_files(chats)) {
      auto info = stat_path(file);
      if (!info || !info->is_regular) continue;
      NativeSessionCandidate c;
      if (const auto* prev = reuse_unchanged_source(file, by_path)) {
        c = *prev;
      } else {
        auto marker = read_regular(base::parent_dir(chats) + "/.project_root", kMaxFile);
        std::string fingerprint = source_fingerprint(file);
        auto meta = chat_metadata(file);
        if (!meta || !*meta || (*meta)->id.empty()) continue;
        c = make_candidate(file, **meta,
                           marker && *marker ? std::string(base::trim_space(**marker)) : "", *info,
                           std::move(fingerprint));
      }
      out.add(std::move(c));
    }
  }
  return out.take();
}

base::Result<Candidates> geminiAdapter::DiscoverIncrementalChecked(
    std::string_view working_directory, const Candidates& previous) const {
  auto tmp = gemini_tmp();
  if (tmp.empty()) return Candidates{};
  auto dirs = project_dirs(tmp, working_directory, true);
  if (!dirs) return base::error(base::wrap(dirs.error(), "discover Gemini projects"));
  auto by_path = index_by_path(previous);
  OnePerId out;
  for (const auto& chats : *dirs) {
    auto entries = list_dir(chats);
    if (!entries) {
      if (entries.error().not_found) continue;
      // Another user's (a `sudo gemini` run): its chats are not this user's
      // to offer, and the rest of the store still is.
      if (entries.error().denied) {
        say_unlistable_once(chats, entries.error().error);
        continue;
      }
      return base::error(base::wrap(entries.error().error, "read Gemini chat directory"));
    }
    // A chat that cannot be examined or opened (a link to nothing, one that
    // another user left) is passed over, as the plain walk does; one that
    // opens but cannot be read fails the walk.
    for (const auto& e : *entries) {
      if (!chat_entry(e)) continue;
      std::string file = chats + "/" + e.name;
      auto info = stat_path(file);
      if (!info || !info->is_regular) continue;
      NativeSessionCandidate c;
      if (const auto* prev = reuse_unchanged_source(file, by_path)) {
        c = *prev;
      } else {
        std::string fingerprint = source_fingerprint(file);
        auto fd = open_regular(file);
        if (!fd || !*fd) continue;
        auto meta = read_chat_metadata((*fd)->get(), file);
        if (!meta) return base::error(base::wrap(meta.error(), "read Gemini chat"));
        if (meta->id.empty()) continue;
        auto marker = read_regular(base::parent_dir(chats) + "/.project_root", kMaxFile);
        c = make_candidate(file, *meta,
                           marker && *marker ? std::string(base::trim_space(**marker)) : "", *info,
                           std::move(fingerprint));
      }
      out.add(std::move(c));
    }
  }
  return out.take();
}

namespace {

// The text of a message the user typed, from one chat record: a "user"
// record whose parts are all text (a tool's answer comes as a user record
// too, with other parts).
std::optional<std::string> typed_text(const base::json::Value& rec) {
  using base::json::find_member;
  const auto* type = find_member(rec, "type");
  const auto* content = find_member(rec, "content");
  if (type == nullptr || *type != "user" || content == nullptr) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    for (const auto& part : *content) {
      const auto* t = part.is_object() ? find_member(part, "text") : nullptr;
      if (t == nullptr || !t->is_string()) return std::nullopt;
      if (!text.empty()) text += "\n";
      text += t->get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  // The context Gemini CLI sends first comes as a user record too.
  if (std::string_view(text).starts_with("<session_context>")) return std::nullopt;
  return text;
}

std::optional<base::SysTime> time_of(const base::json::Value& rec, std::string_view key) {
  auto t = base::json::get_string(rec, key, "");
  if (!t || !*t) return std::nullopt;
  auto at = base::parse_rfc3339(**t);
  return at ? std::optional<base::SysTime>(*at) : std::nullopt;
}

}  // namespace

std::vector<ConversationFeed::Place> geminiAdapter::FeedPlaces(
    std::string_view working_directory) const {
  auto tmp = gemini_tmp();
  if (tmp.empty() || base::is_blank(working_directory)) return {};
  // A project's folder may come after the session's start; each one's
  // marker tells whose it is (FeedInFolder).
  return {{tmp, 2, {}}};
}

bool geminiAdapter::FeedFileName(std::string_view name) const {
  return has_extension_fold(name, ".jsonl");
}

namespace {

// The eight digits a chat's file name ends with ("...-<8 hex>.jsonl"), or "".
std::string_view name_digits(std::string_view path) {
  std::string_view stem = path.substr(path.rfind('/') + 1);
  stem = stem.substr(0, stem.rfind('.'));
  return stem.size() > 8 && stem[stem.size() - 9] == '-' ? stem.substr(stem.size() - 8)
                                                          : std::string_view();
}

// The id and start a chat names in its first record.
std::optional<ConversationFile> chat_head(const std::string& path) {
  std::optional<ConversationFile> out;
  each_line(path, kMaxHeadLine, [&](std::string_view line) {
    auto doc = base::json::decode_all(line);
    if (doc && doc->is_object()) {
      auto id = base::json::get_string(*doc, "sessionId", "");
      if (id && *id && matches_native_id(**id)) {
        out = ConversationFile{**id, "", {}};
        if (auto at = time_of(*doc, "startTime")) out->CreatedAt = *at;
      }
    }
    return false;
  });
  return out;
}

}  // namespace

std::optional<ConversationFile> geminiAdapter::FeedIdentify(const std::string& path) const {
  if (auto head = chat_head(path)) return head;
  // A resumed chat that goes on in a file of its own ("...-1-<8 digits>")
  // names neither its conversation nor its start: it is the conversation
  // of the chat with those digits that does.
  const std::string digits(name_digits(path));
  if (digits.empty()) return std::nullopt;
  const std::string chats = base::parent_dir(path);
  for (const auto& other : chat_files(chats)) {
    if (other == path || name_digits(other) != digits) continue;
    if (auto head = chat_head(other); head && head->ID.substr(0, 8) == digits) return head;
  }
  return std::nullopt;
}

bool geminiAdapter::FeedInFolder(const ConversationFile&, const std::string& path,
                                 std::string_view working_directory) const {
  const std::string project = base::parent_dir(base::parent_dir(path));
  auto marker = read_regular(project + "/.project_root", kMaxFile);
  if (marker && *marker) return SameFolder(working_directory)(base::trim_space(**marker));
  // Without a marker a project's folder is named after the folder's last part.
  const std::string filter = base::clean_path(std::string(base::trim_space(working_directory)));
  const auto slash = filter.rfind('/');
  const std::string last = slash == std::string::npos ? filter : filter.substr(slash + 1);
  return !last.empty() && project.substr(project.rfind('/') + 1) == last;
}

std::optional<StoredMessage> geminiAdapter::FeedMessage(std::string_view line) const {
  if (line.find("\"user\"") == std::string_view::npos) return std::nullopt;
  auto doc = base::json::decode_all(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto text = typed_text(*doc);
  auto at = time_of(*doc, "timestamp");
  if (!text || !at) return std::nullopt;
  return StoredMessage{std::move(*text), *at};
}

}  // namespace tavrin::sessionadapter
