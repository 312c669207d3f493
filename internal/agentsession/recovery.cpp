#include "internal/agentsession/recovery.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/agent_adapter.h"

namespace tavrin::agentsession {

namespace json = base::json;
namespace sa = sessionadapter;

namespace {

constexpr std::string_view kRecoveryAgents[] = {"claude-code", "codex", "gemini", "grok"};

std::string index_key(std::string_view agent, std::string_view native) {
  std::string k(agent);
  k += '/';
  k += native;
  return k;
}

const sa::Adapter& recovery_adapter(std::string_view agent) {
  return sa::ForVersion(agent, "", sa::kDefaultPlatform, "").SessionAdapter();
}

std::string format_time(base::SysTime t) {
  return t == base::SysTime{} ? std::string() : base::format_rfc3339_utc(t);
}

// ".json" or ".jsonl", by the part after the last "." of the last element.
bool json_source(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  const std::string ext = base::ascii_lower(path.substr(dot));
  return ext == ".json" || ext == ".jsonl";
}

// Equal in every member but the time of the scan.
bool same_but_scan_time(const RecoveryCandidate& a, const RecoveryCandidate& b) {
  return a.nativeSessionId == b.nativeSessionId && a.sourceFingerprint == b.sourceFingerprint &&
         a.sourcePath == b.sourcePath && a.modifiedAt == b.modifiedAt && a.name == b.name &&
         a.workingDirectory == b.workingDirectory && a.resumable == b.resumable &&
         a.managed == b.managed && a.directoryMatchCount == b.directoryMatchCount &&
         a.source == b.source && a.agentId == b.agentId;
}

void add_owned(std::unordered_set<std::string>& owned, std::string_view a, std::string_view b) {
  for (auto id : {a, b}) {
    id = base::trim_space(id);
    if (!id.empty()) owned.emplace(id);
  }
}

}  // namespace

json::Value recovery_to_json(const RecoveryCandidate& c) {
  json::Value v = json::Value::object();
  v["agentId"] = c.agentId;
  v["nativeSessionId"] = c.nativeSessionId;
  json::set_omitempty(v, "name", c.name);
  json::set_omitempty(v, "workingDirectory", c.workingDirectory);
  v["modifiedAt"] = c.modifiedAt;
  v["lastScannedAt"] = c.lastScannedAt;
  json::set_omitempty(v, "source", c.source);
  v["managed"] = c.managed;
  v["resumable"] = c.resumable;
  v["directoryMatchCount"] = c.directoryMatchCount;
  json::set_omitempty(v, "sourcePath", c.sourcePath);
  json::set_omitempty(v, "sourceFingerprint", c.sourceFingerprint);
  return v;
}

std::string recovery_index_text(const std::map<std::string, RecoveryCandidate>& index) {
  // Room for the whole text up front: it runs to megabytes, and each
  // regrowth or copy of it is faulted in again.
  std::size_t room = 2;
  for (const auto& [key, c] : index) {
    room += 256 + c.agentId.size() + c.nativeSessionId.size() + c.name.size() +
            c.workingDirectory.size() + c.modifiedAt.size() + c.lastScannedAt.size() +
            c.source.size() + c.sourcePath.size() + c.sourceFingerprint.size();
  }
  std::string out = "[";
  out.reserve(room);
  for (const auto& [key, c] : index) {
    if (out.size() > 1) out += ',';
    json::ObjectWriter w(out);
    w.string("agentId", c.agentId);
    w.string("nativeSessionId", c.nativeSessionId);
    w.string_omitempty("name", c.name);
    w.string_omitempty("workingDirectory", c.workingDirectory);
    w.string("modifiedAt", c.modifiedAt);
    w.string("lastScannedAt", c.lastScannedAt);
    w.string_omitempty("source", c.source);
    w.boolean("managed", c.managed);
    w.boolean("resumable", c.resumable);
    w.integer("directoryMatchCount", c.directoryMatchCount);
    w.string_omitempty("sourcePath", c.sourcePath);
    w.string_omitempty("sourceFingerprint", c.sourceFingerprint);
    w.close();
  }
  out += ']';
  return out;
}

base::Result<RecoveryCandidate> recovery_from_json(const json::Value& v) {
  constexpr std::string_view kType = "agentsession.RecoveryCandidate";
  RecoveryCandidate c;
  if (v.is_null()) return c;
  if (!v.is_object()) return base::error(json::unmarshal_error(json::kind_name(v), kType));
  const std::string t(kType);
  for (auto [name, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"agentId", &c.agentId},
           {"nativeSessionId", &c.nativeSessionId},
           {"name", &c.name},
           {"workingDirectory", &c.workingDirectory},
           {"modifiedAt", &c.modifiedAt},
           {"lastScannedAt", &c.lastScannedAt},
           {"source", &c.source},
           {"sourcePath", &c.sourcePath},
           {"sourceFingerprint", &c.sourceFingerprint}}) {
    auto s = json::get_string(v, name, t + "." + name);
    if (!s) return base::error(s.error());
    if (*s) *out = std::move(**s);
  }
  for (auto [name, out] : std::initializer_list<std::pair<const char*, bool*>>{
           {"managed", &c.managed}, {"resumable", &c.resumable}}) {
    auto b = json::get_bool(v, name, t + "." + name);
    if (!b) return base::error(b.error());
    if (*b) *out = **b;
  }
  auto n = json::get_int64(v, "directoryMatchCount", t + ".directoryMatchCount");
  if (!n) return base::error(n.error());
  c.directoryMatchCount = n->value_or(0);
  return c;
}

std::string recovery_directory_key(std::string_view dir) {
  dir = base::trim_space(dir);
  if (dir.empty()) return {};
  std::string cleaned = base::clean_path(dir);
  if (auto abs = base::absolute_path(cleaned)) return *abs;
  return cleaned;
}

bool same_recovery_directory(std::string_view a, std::string_view b) {
  const std::string ka = recovery_directory_key(a);
  return !ka.empty() && ka == recovery_directory_key(b);
}

bool native_session_owned_locked(const Table& table, std::string_view agent_id,
                                 std::string_view native, std::string_view skip) {
  native = base::trim_space(native);
  if (native.empty()) return false;
  auto holds = [&](std::string_view a, std::string_view b) {
    return base::trim_space(a) == native || base::trim_space(b) == native;
  };
  for (const auto& [id, e] : table.sessions) {
    if (id != skip && e.record().agentId == agent_id &&
        holds(e.record().nativeSessionId, e.record().candidateNativeSessionId)) {
      return true;
    }
  }
  for (const auto& [id, spec] : table.starts) {
    if (id != skip && spec.agentId == agent_id &&
        holds(spec.nativeSessionId, spec.candidateNativeSessionId)) {
      return true;
    }
  }
  return false;
}

void apply_indexed_title_locked(const Table& table, Session& s) {
  if (s.nameCustomized || base::is_blank(s.nativeSessionId)) return;
  auto it = table.recoveryIndex.find(index_key(s.agentId, s.nativeSessionId));
  if (it == table.recoveryIndex.end()) return;
  const auto name = base::trim_space(it->second.name);
  if (!name.empty()) s.name = std::string(name);
}

void bind_conversation_locked(const Table& table, Session& s, const std::string& native) {
  s.nativeSessionId = native;
  s.candidateNativeSessionId.clear();
  s.nativeSessionState = "confirmed";
  s.resumabilityState = "resumable";
  s.nativeSessionBaseline.clear();
  apply_indexed_title_locked(table, s);
}

void restore_session_title_locked(const Table& table, Session& fresh) {
  if (auto it = table.sessions.find(fresh.sessionId); it != table.sessions.end()) {
    const Session& old = it->second.record();
    if (old.agentId == fresh.agentId &&
        same_recovery_directory(old.workingDirectory, fresh.workingDirectory)) {
      fresh.name = old.name;
      fresh.nameCustomized = old.nameCustomized;
    }
  }
  apply_indexed_title_locked(table, fresh);
}

namespace {

// Neither blank nor with white space at either end, told from its ends
// alone (the common case); otherwise the Unicode rules decide.
bool plain_ascii(std::string_view s) {
  auto solid = [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u > ' ' && u < 0x7f;
  };
  return !s.empty() && solid(s.front()) && solid(s.back());
}

std::string_view trimmed(std::string_view s) { return plain_ascii(s) ? s : base::trim_space(s); }

// The scan's candidate made what the index keeps (id and name trimmed,
// resumability settled), so that it can be handed to the next scan as a
// previous candidate and compared with it.
void make_indexed(sa::NativeSessionCandidate& c, bool gemini) {
  if (auto id = trimmed(c.ID); id.size() != c.ID.size()) c.ID = std::string(id);
  if (auto name = trimmed(c.Name); name.size() != c.Name.size()) c.Name = std::string(name);
  c.Resumable = c.ResumabilityKnown || gemini ? c.Resumable : true;
  c.ResumabilityKnown = true;
}

bool same_candidate(const sa::NativeSessionCandidate& a, const sa::NativeSessionCandidate& b) {
  return a.ID == b.ID && a.SourcePath == b.SourcePath &&
         a.SourceFingerprint == b.SourceFingerprint && a.ModifiedAt == b.ModifiedAt &&
         a.Name == b.Name && a.WorkingDirectory == b.WorkingDirectory &&
         a.Resumable == b.Resumable && a.Source == b.Source;
}

// The previous candidates of one Agent's index entries, for a refresh after
// a restart (no scan of this daemon's own yet).
sa::Candidates indexed_candidates_locked(const Table& table, std::string_view agent) {
  sa::Candidates previous;
  for (const auto& [key, c] : table.recoveryIndex) {
    if (c.agentId != agent) continue;
    sa::NativeSessionCandidate p;
    p.ID = c.nativeSessionId;
    p.Name = c.name;
    p.WorkingDirectory = c.workingDirectory;
    if (auto t = base::parse_rfc3339(c.modifiedAt)) p.ModifiedAt = *t;
    p.Source = c.source;
    p.Resumable = c.resumable;
    p.ResumabilityKnown = true;
    p.SourcePath = c.sourcePath;
    p.SourceFingerprint = c.sourceFingerprint;
    previous.push_back(std::move(p));
  }
  return previous;
}

// Keeps, in place and in order, the candidates that can be indexed (an id
// and a folder), settled as the index keeps them; the ids of the others go
// to `skipped`.
void keep_indexable(sa::Candidates& scan, bool gemini, std::vector<std::string>& skipped) {
  std::size_t kept = 0;
  for (auto& c : scan) {
    if (trimmed(c.ID).empty() || trimmed(c.WorkingDirectory).empty()) {
      skipped.push_back(std::move(c.ID));
      continue;
    }
    make_indexed(c, gemini);
    if (&c != &scan[kept]) scan[kept] = std::move(c);
    ++kept;
  }
  scan.erase(scan.begin() + static_cast<std::ptrdiff_t>(kept), scan.end());
}

// A source that is still there but gave none of its indexed records was
// not read; dropping its entries would lose them. An id found in another
// source (a copy of the conversation, the newer one kept) loses nothing.
base::Result<void> check_unread_sources(const sa::Candidates& previous, const sa::Candidates& scan,
                                        const std::vector<std::string>& skipped) {
  std::unordered_set<std::string_view> found_ids;
  found_ids.reserve(scan.size() + skipped.size());
  for (const auto& c : scan) found_ids.insert(c.ID);
  for (const auto& id : skipped) found_ids.insert(id);
  for (const auto& p : previous) {
    if (found_ids.contains(p.ID) || !json_source(p.SourcePath)) continue;
    struct stat st {};
    if (::stat(p.SourcePath.c_str(), &st) == 0) {
      return base::error(
          "native session source is still present but its indexed record could "
          "not be read: " +
          p.SourcePath);
    }
    if (errno != ENOENT) {
      return base::error(
          base::wrap(base::errno_error("stat " + p.SourcePath), "stat native session source"));
    }
  }
  return {};
}

// The index entries of a scan, with their directory counts.
std::vector<RecoveryCandidate> index_entries(const sa::Candidates& scan, const std::string& agent,
                                             const std::string& scanned_at,
                                             const std::unordered_set<std::string>& owned) {
  std::vector<RecoveryCandidate> fresh;
  fresh.reserve(scan.size());
  for (const auto& c : scan) {
    RecoveryCandidate r;
    r.agentId = agent;
    r.nativeSessionId = c.ID;
    r.name = c.Name;
    r.workingDirectory = c.WorkingDirectory;
    r.modifiedAt = format_time(c.ModifiedAt);
    r.lastScannedAt = scanned_at;
    r.source = c.Source;
    r.managed = owned.contains(r.nativeSessionId);
    r.resumable = c.Resumable;
    r.sourcePath = c.SourcePath;
    r.sourceFingerprint = c.SourceFingerprint;
    fresh.push_back(std::move(r));
  }
  // Entries of one directory come one after the other: its key is made
  // once for each run of them.
  std::unordered_map<std::string, std::int64_t> per_directory;
  std::vector<const std::int64_t*> counts;
  counts.reserve(fresh.size());
  const std::string* run = nullptr;
  std::int64_t* count = nullptr;
  for (const auto& r : fresh) {
    if (run == nullptr || r.workingDirectory != *run) {
      run = &r.workingDirectory;
      count = &per_directory[recovery_directory_key(r.workingDirectory)];
    }
    ++*count;
    counts.push_back(count);
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i].directoryMatchCount = *counts[i];
  return fresh;
}

// Puts one Agent's new entries in the index; true when it changed. An
// entry that the scan found as it was keeps the time of the scan that made
// it, so that a scan finding nothing new leaves the index, and the stored
// copy of it, exactly as they were. After the same scan as the last one
// (`fresh` unused) only whether a session holds an entry can change: the
// entries marked managed then (`managed_before`) and those owned now.
bool update_index_locked(Table& table, const std::string& agent, bool same_scan,
                         std::vector<RecoveryCandidate>& fresh,
                         const std::unordered_set<std::string>& owned,
                         const std::string& scanned_at) {
  auto& index = table.recoveryIndex;
  bool changed = false;
  auto& managed_before = table.recoveryManaged[agent];
  if (same_scan) {
    std::vector<std::string> ids = managed_before;
    ids.insert(ids.end(), owned.begin(), owned.end());
    for (const auto& id : ids) {
      auto it = index.find(index_key(agent, id));
      if (it == index.end()) continue;
      RecoveryCandidate& r = it->second;
      const bool managed = owned.contains(r.nativeSessionId);
      if (r.managed == managed) continue;
      r.managed = managed;
      r.lastScannedAt = scanned_at;
      changed = true;
    }
  } else {
    std::size_t unchanged = 0, before = 0;
    for (auto& r : fresh) {
      auto it = index.find(index_key(r.agentId, r.nativeSessionId));
      if (it == index.end() || !same_but_scan_time(it->second, r)) continue;
      r.lastScannedAt = it->second.lastScannedAt;
      ++unchanged;
    }
    for (const auto& [key, r] : index) before += r.agentId == agent;
    changed = unchanged != fresh.size() || before != fresh.size();
    if (changed) {
      std::erase_if(index, [&](const auto& kv) { return kv.second.agentId == agent; });
      for (auto& r : fresh) index[index_key(r.agentId, r.nativeSessionId)] = std::move(r);
    }
  }
  managed_before.clear();
  for (const auto& id : owned) {
    if (auto it = index.find(index_key(agent, id)); it != index.end() && it->second.managed)
      managed_before.push_back(id);
  }
  return changed;
}

// One Agent's sessions after its index was rebuilt: their native ids,
// resumability and titles.
void settle_sessions_locked(Table& table, const std::string& agent) {
  const auto& index = table.recoveryIndex;
  const bool default_resumable = sa::DefaultResumable(agent);
  for (auto& [id, e] : table.sessions) {
    if (e.record().agentId != agent || !e.record().resumeSupported) continue;
    // Worked on a copy: most records come out as they were, and only a
    // changed one is encoded and saved again.
    Session s = e.record();
    auto keep = [&] {
      if (!(s == e.record())) e.edit() = std::move(s);
    };
    // Only a candidate that the store holds becomes the native id: output
    // can carry ids that are no conversation.
    const auto candidate = base::trim_space(s.candidateNativeSessionId);
    if (base::is_blank(s.nativeSessionId) && !candidate.empty() &&
        index.contains(index_key(agent, candidate))) {
      s.nativeSessionId = std::string(candidate);
      s.candidateNativeSessionId.clear();
      s.nativeSessionState = "confirmed";
    }
    const std::string native(base::trim_space(s.nativeSessionId));
    if (native.empty()) {
      s.resumabilityState = "not-resumable";
      keep();
      continue;
    }
    auto it = index.find(index_key(agent, native));
    // Found in the store while running; a scan that missed it (one from
    // before it was written, a chat read in mid-write) does not undo that.
    const bool missed_while_running = it == index.end() && s.status == kRunning &&
                                      s.resumabilityState == "resumable" &&
                                      s.nativeSessionState == "confirmed";
    if (it != index.end() && it->second.resumable) {
      s.nativeSessionState = "confirmed";
      s.resumabilityState = "resumable";
    } else if (!missed_while_running) {
      s.resumabilityState = default_resumable ? "resumable" : "not-resumable";
    }
    apply_indexed_title_locked(table, s);
    if (s.nativeSessionState != "pending") s.nativeSessionBaseline.clear();
    keep();
  }
}

}  // namespace

base::Result<void> Recovery::refresh(std::string_view agent_id) const {
  const std::string agent(base::trim_space(agent_id));
  if (agent.empty()) return base::error("Agent is required");
  const sa::Adapter& adapter = recovery_adapter(agent);
  if (!adapter.ResumeSupported()) return {};

  std::unordered_set<std::string> owned;
  // The last scan's candidates when this daemon made one, else the index's
  // entries (a refresh after a restart).
  sa::Candidates previous;
  if (auto it = core_.table->recoveryScan.find(agent); it != core_.table->recoveryScan.end()) {
    previous = std::move(it->second);
    core_.table->recoveryScan.erase(it);
  }
  const bool from_scan = !previous.empty();
  base::SysTime scanned;
  {
    auto srv = core_.server.lock();
    if (!srv) return {};
    scanned = srv->clock().now();
    std::lock_guard lock(srv->mu());
    for (const auto& [id, e] : core_.table->sessions) {
      if (e.record().agentId == agent) {
        add_owned(owned, e.record().nativeSessionId, e.record().candidateNativeSessionId);
      }
    }
    if (!from_scan) previous = indexed_candidates_locked(*core_.table, agent);
  }

  auto found = sa::discover_with(adapter, "", previous);
  if (!found) {
    return base::error(base::wrap(found.error(), fmt::format("scan native {} sessions", agent)));
  }
  // Settled in place: the scan keeps the list the adapter made.
  sa::Candidates scan = std::move(*found);
  // Every id the scan returned, those it does not index included.
  std::vector<std::string> skipped;
  keep_indexable(scan, base::equal_fold_ascii(agent, "gemini"), skipped);
  // What the last scan found, found again as it was: the entries stand, but
  // for whether a session holds them.
  const bool same_scan = from_scan && scan.size() == previous.size() &&
                         std::equal(scan.begin(), scan.end(), previous.begin(), same_candidate);
  if (!same_scan) {
    if (auto r = check_unread_sources(previous, scan, skipped); !r) return r;
  }
  const std::string scanned_at = base::format_rfc3339_utc(scanned);
  std::vector<RecoveryCandidate> fresh;
  if (!same_scan) fresh = index_entries(scan, agent, scanned_at, owned);

  auto srv = core_.server.lock();
  if (!srv) return {};
  std::lock_guard lock(srv->mu());
  const bool changed =
      update_index_locked(*core_.table, agent, same_scan, fresh, owned, scanned_at);
  core_.table->recoveryScan[agent] = std::move(scan);
  settle_sessions_locked(*core_.table, agent);
  if (changed) {
    if (auto r =
            srv->store()->Put(kRecoveryIndexKey, recovery_index_text(core_.table->recoveryIndex));
        !r)
      return r;
  }
  return persist_locked(*core_.table, *srv->store());
}

void Recovery::run(const base::ContextPtr& ctx) const {
  auto all = [&] {
    for (auto agent : kRecoveryAgents) {
      if (ctx->done()) return;
      (void)refresh(agent);
    }
  };
  all();
  auto next = std::chrono::steady_clock::now() + kRecoveryPeriod;
  for (;;) {
    if (ctx->done()) return;
    if (auto agent = core_.table->refresh.take()) {
      (void)refresh(*agent);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      all();
      next = std::chrono::steady_clock::now() + kRecoveryPeriod;
      continue;
    }
    pollfd fds[2] = {{ctx->fd(), POLLIN, 0}, {core_.table->refresh.fd(), POLLIN, 0}};
    (void)::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
  }
}

base::Result<void> Recovery::load() const {
  auto srv = core_.server.lock();
  if (!srv) return {};
  auto text = srv->store()->Get(kRecoveryIndexKey);
  if (!text) return base::error(text.error());
  if (!*text) return {};
  // Entries keep what their scan said, resumability included, so that an
  // unchanged file taken over after a restart says the same again.
  auto decode = [&]() -> base::Result<std::vector<RecoveryCandidate>> {
    auto v = json::decode_all(**text);
    if (!v) return base::error(v.error());
    std::vector<RecoveryCandidate> out;
    if (v->is_null()) return out;
    if (!v->is_array()) {
      return base::error(
          json::unmarshal_error(json::kind_name(*v), "[]agentsession.RecoveryCandidate"));
    }
    for (const auto& item : *v) {
      auto c = recovery_from_json(item);
      if (!c) return base::error(c.error());
      if (base::is_blank(c->agentId) || base::is_blank(c->nativeSessionId)) continue;
      out.push_back(std::move(*c));
    }
    return out;
  };
  auto entries = decode();
  if (!entries) {
    // The index is a cache that the first refresh builds again.
    srv->log().warn("stored recovery index dropped", {{"error", entries.error().message()}});
    if (auto r = srv->store()->Delete(kRecoveryIndexKey); !r) {
      srv->log().warn("dropping the stored recovery index failed",
                      {{"error", r.error().message()}});
    }
    return {};
  }
  std::lock_guard lock(srv->mu());
  for (auto& c : *entries) {
    const std::string key = index_key(c.agentId, c.nativeSessionId);
    core_.table->recoveryIndex[key] = std::move(c);
  }
  return {};
}

base::Result<std::vector<std::string>> Recovery::offered(std::string_view agent_id,
                                                         std::string_view directory) const {
  const std::string agent(base::trim_space(agent_id));
  if (agent.empty()) return base::error("Agent is required");
  if (!recovery_adapter(agent).ResumeSupported()) return std::vector<std::string>{};
  std::vector<RecoveryCandidate> picked;
  {
    auto srv = core_.server.lock();
    if (!srv) return std::vector<std::string>{};
    std::lock_guard lock(srv->mu());
    std::unordered_set<std::string> owned;
    for (const auto& [id, e] : core_.table->sessions) {
      if (e.record().agentId == agent) {
        add_owned(owned, e.record().nativeSessionId, e.record().candidateNativeSessionId);
      }
    }
    for (const auto& [id, spec] : core_.table->starts) {
      if (spec.agentId == agent)
        add_owned(owned, spec.nativeSessionId, spec.candidateNativeSessionId);
    }
    const bool any_directory = base::is_blank(directory);
    for (const auto& [key, c] : core_.table->recoveryIndex) {
      const std::string native(base::trim_space(c.nativeSessionId));
      if (c.agentId != agent || native.empty() || !c.resumable || owned.contains(native)) continue;
      if (!any_directory && !same_recovery_directory(c.workingDirectory, directory)) continue;
      RecoveryCandidate out = c;
      out.managed = false;
      out.sourcePath.clear();
      out.sourceFingerprint.clear();
      picked.push_back(std::move(out));
    }
  }
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
    if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
    return a.nativeSessionId < b.nativeSessionId;
  });
  std::vector<std::string> out;
  out.reserve(picked.size());
  for (const auto& c : picked) out.push_back(json::marshal(recovery_to_json(c)));
  return out;
}

base::Result<Session> Recovery::bind(std::string_view session_id,
                                     std::string_view native_id) const {
  const std::string id(base::trim_space(session_id)), native(base::trim_space(native_id));
  if (id.empty() || native.empty()) {
    return base::error("session and native session ID are required");
  }
  auto srv = core_.server.lock();
  if (!srv) return base::error("session not found");
  std::lock_guard lock(srv->mu());
  Table& table = *core_.table;
  auto it = table.sessions.find(id);
  if (it == table.sessions.end()) return base::error("session not found");
  const Session& seen = it->second.record();
  if (!seen.resumeSupported) return base::error("Agent session resume is not supported");
  if (seen.status == kRunning || seen.status == kStopping) {
    return base::error("cannot change the native identity of an active session");
  }
  auto indexed = table.recoveryIndex.find(index_key(seen.agentId, native));
  if (indexed == table.recoveryIndex.end() || !indexed->second.resumable ||
      !same_recovery_directory(indexed->second.workingDirectory, seen.workingDirectory)) {
    return base::error("native session is not indexed for this Agent and directory");
  }
  if (table.starts.contains(id)) return base::error("session is already starting");
  if (native_session_owned_locked(table, seen.agentId, native, id)) {
    return base::error("该原生会话已在会话列表中或正在导入，请从会话列表打开");
  }
  Session& s = it->second.edit();
  bind_conversation_locked(table, s, native);
  if (auto r = persist_locked(table, *srv->store()); !r) return base::error(r.error());
  return s;
}

}  // namespace tavrin::agentsession
