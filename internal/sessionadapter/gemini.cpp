#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {
namespace {

using namespace internal;
using base::json::Value;

constexpr std::size_t kMaxFile = std::size_t(1) << 32;

std::string text_of(const Value& obj, std::string_view key) {
  const auto* v = base::json::find_member(obj, key);
  if (!v || !v->is_string()) return "";
  return std::string(base::trim_space(v->get_ref<const std::string&>()));
}

struct ChatMetadata {
  std::string id, name;
  bool resumable = false;
};

class MessageList {
 public:
  void add(const Value& msg, bool default_turn) {
    std::string kind = text_of(msg, "type");
    if (kind.empty()) kind = text_of(msg, "role");
    bool turn =
        kind == "user" || kind == "gemini" || kind == "assistant" || (kind.empty() && default_turn);
    std::string id = text_of(msg, "id");
    if (!id.empty()) {
      auto [it, fresh] = index_.try_emplace(id, turns_.size());
      if (!fresh) {
        turns_[it->second] = turn;
        return;
      }
    }
    turns_.push_back(turn);
    ids_.push_back(std::move(id));
  }
  void rewind_to(const std::string& id) {
    auto it = index_.find(id);
    std::size_t pos = it == index_.end() ? 0 : it->second;
    for (std::size_t i = pos; i < ids_.size(); ++i)
      if (!ids_[i].empty()) index_.erase(ids_[i]);
    turns_.resize(pos);
    ids_.resize(pos);
  }
  void clear() { *this = MessageList(); }
  bool any_turn() const {
    for (bool t : turns_)
      if (t) return true;
    return false;
  }

 private:
  std::vector<bool> turns_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A chat is a stream of JSON records; only a content valid to its end counts.
ChatMetadata chat_metadata(std::string_view content) {
  std::string id, title, name, summary;
  MessageList messages;
  std::size_t pos = 0;
  while (!base::is_blank(content.substr(pos))) {
    auto got = base::json::decode(content.substr(pos));
    if (!got) return {};
    pos += got->end;
    const Value* rec = &got->value;
    if (rec->is_null()) continue;
    if (!rec->is_object()) return {};
    if (const auto* rewind = base::json::find_member(*rec, "$rewindTo")) {
      messages.rewind_to(
          rewind->is_string() ? std::string(base::trim_space(rewind->get<std::string>())) : "");
      continue;
    }
    if (const auto* set = base::json::find_member(*rec, "$set")) {
      if (!set->is_object()) continue;
      rec = set;
    }
    if (auto sid = text_of(*rec, "sessionId"); matches_native_id(sid)) id = sid;
    if (base::json::find_member(*rec, "title")) title = text_of(*rec, "title");
    if (base::json::find_member(*rec, "name")) name = text_of(*rec, "name");
    if (base::json::find_member(*rec, "summary")) summary = text_of(*rec, "summary");
    for (const char* key : {"messages", "history", "turns"}) {
      const auto* list = base::json::find_member(*rec, key);
      if (!list || !list->is_array()) continue;
      messages.clear();
      for (const auto& m : *list)
        if (m.is_object()) messages.add(m, true);
    }
    if (!text_of(*rec, "type").empty() && base::json::find_member(*rec, "content"))
      messages.add(*rec, false);
  }
  ChatMetadata out;
  out.id = std::move(id);
  out.name = !title.empty() ? title : !name.empty() ? name : summary;
  out.resumable = messages.any_turn();
  return out;
}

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

// A chats directory that a checked walk may take: missing gives false.
base::Result<bool> checked_chats(const std::string& chats) {
  switch (examine(chats)) {
    case Kind::kMissing:
      return false;
    case Kind::kDir:
      return true;
    case Kind::kError:
      return base::error(
          base::wrap(base::errno_error("stat " + chats), "stat Gemini project chats"));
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
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    std::string dir = tmp + "/" + p.name;
    auto marker = read_regular(dir + "/.project_root", kMaxFile);
    if (!marker) {
      if (checked) return base::error(base::wrap(marker.error(), "read project marker " + dir));
      continue;
    }
    if (!*marker || !same_directory(base::trim_space(**marker), filter)) continue;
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

std::string chat_id(const std::string& path) {
  auto content = read_regular(path, kMaxFile);
  return content && *content ? chat_metadata(**content).id : "";
}

std::string gemini_tmp() {
  auto home = provider_home(".gemini");
  return home.empty() ? "" : home + "/tmp";
}

NativeSessionCandidate make_candidate(const std::string& path, const ChatMetadata& meta,
                                      std::string working_directory, const FileInfo& info) {
  NativeSessionCandidate c;
  c.ID = meta.id;
  c.Name = meta.name;
  c.WorkingDirectory = std::move(working_directory);
  c.ModifiedAt = info.mtime;
  c.Source = "Gemini CLI";
  c.Resumable = meta.resumable;
  c.ResumabilityKnown = true;
  c.SourcePath = path;
  c.SourceFingerprint = source_fingerprint(path);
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
      if (chat_id(file) == id) return id;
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
        auto content = read_regular(file, kMaxFile);
        ChatMetadata meta = content && *content ? chat_metadata(**content) : ChatMetadata{};
        if (meta.id.empty()) continue;
        c = make_candidate(file, meta,
                           marker && *marker ? std::string(base::trim_space(**marker)) : "", *info);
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
      return base::error(base::wrap(entries.error().error, "read Gemini chat directory"));
    }
    for (const auto& e : *entries) {
      if (!chat_entry(e)) continue;
      std::string file = chats + "/" + e.name;
      auto info = stat_path(file);
      if (!info)
        return base::error(base::wrap(base::errno_error("stat " + file), "stat Gemini chat"));
      if (!info->is_regular) continue;
      NativeSessionCandidate c;
      if (const auto* prev = reuse_unchanged_source(file, by_path)) {
        c = *prev;
      } else {
        auto content = read_regular(file, kMaxFile);
        if (!content) return base::error(base::wrap(content.error(), "read Gemini chat"));
        if (!*content) continue;  // gone, or no longer a regular file
        auto meta = chat_metadata(**content);
        if (meta.id.empty()) continue;
        auto marker = read_regular(base::parent_dir(chats) + "/.project_root", kMaxFile);
        if (!marker) return base::error(base::wrap(marker.error(), "read Gemini project marker"));
        c = make_candidate(file, meta, *marker ? std::string(base::trim_space(**marker)) : "",
                           *info);
      }
      out.add(std::move(c));
    }
  }
  return out.take();
}

}  // namespace tavrin::sessionadapter
