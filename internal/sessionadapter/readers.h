#pragma once
// The store readers, one per Agent. Each is an empty value; ForVariant hands
// out one static instance of each.

#include <unordered_map>

#include "internal/sessionadapter/adapter.h"

namespace tavrin::sessionadapter {

// Agents without native session support: nothing found, nothing resumable.
class noResume final : public Adapter {
 public:
  std::vector<std::string> CaptureBaseline(std::string_view) const override { return {}; }
  std::string CaptureNativeID(std::string_view) const override { return ""; }
  std::string ConfirmCandidate(std::string_view, std::string_view, std::string_view,
                               const std::vector<std::string>&) const override {
    return "";
  }
  Candidates Discover(std::string_view) const override { return {}; }
  bool ResumeSupported() const override { return false; }
  bool TrustCapturedID() const override { return false; }
};

// Common shape of the four readers: resume supported, captured ids never
// trusted, Discover is DiscoverIncremental with no previous candidates.
class StoreReader : public Adapter,
                    public IncrementalDiscoverer,
                    public CheckedIncrementalDiscoverer {
 public:
  std::string CaptureNativeID(std::string_view) const override { return ""; }
  Candidates Discover(std::string_view working_directory) const override {
    return DiscoverIncremental(working_directory, {});
  }
  bool ResumeSupported() const override { return true; }
  bool TrustCapturedID() const override { return false; }
};

// ~/.grok: the search database sessions/session_search.sqlite and legacy
// sessions/<workspace>/<session>/summary.json. Discovery is all-or-nothing:
// one unreadable row or invalid summary empties it.
class grokAdapter final : public StoreReader {
 public:
  std::vector<std::string> CaptureBaseline(std::string_view working_directory) const override;
  std::string ConfirmCandidate(std::string_view working_directory, std::string_view candidate,
                               std::string_view observation_started_at,
                               const std::vector<std::string>& baseline) const override;
  Candidates DiscoverIncremental(std::string_view working_directory,
                                 const Candidates& previous) const override;
  base::Result<Candidates> DiscoverIncrementalChecked(std::string_view working_directory,
                                                      const Candidates& previous) const override;
};

// ~/.gemini/tmp/<project>/{.project_root,chats/*.json[l]}: chats read whole
// as a stream of JSON records, with $set and $rewindTo records.
class geminiAdapter final : public StoreReader, public ConversationFeed {
 public:
  std::vector<Place> FeedPlaces(std::string_view working_directory) const override;
  bool FeedFileName(std::string_view name) const override;
  std::optional<ConversationFile> FeedIdentify(const std::string& path) const override;
  std::optional<StoredMessage> FeedMessage(std::string_view line) const override;
  bool FeedInFolder(const ConversationFile& file, const std::string& path,
                    std::string_view working_directory) const override;
  std::vector<std::string> CaptureBaseline(std::string_view working_directory) const override;
  std::string ConfirmCandidate(std::string_view working_directory, std::string_view candidate,
                               std::string_view observation_started_at,
                               const std::vector<std::string>& baseline) const override;
  Candidates DiscoverIncremental(std::string_view working_directory,
                                 const Candidates& previous) const override;
  base::Result<Candidates> DiscoverIncrementalChecked(std::string_view working_directory,
                                                      const Candidates& previous) const override;
};

// ~/.claude/projects/<project slug>/<id>.jsonl: one history file per
// conversation; the project directory of the working directory decides.
class claudeAdapter final : public StoreReader, public ConversationFeed {
 public:
  std::vector<Place> FeedPlaces(std::string_view working_directory) const override;
  bool FeedFileName(std::string_view name) const override;
  std::optional<ConversationFile> FeedIdentify(const std::string& path) const override;
  std::optional<StoredMessage> FeedMessage(std::string_view line) const override;
  bool FeedInFolder(const ConversationFile& file, const std::string& path,
                    std::string_view working_directory) const override;
  std::vector<std::string> CaptureBaseline(std::string_view working_directory) const override;
  std::string ConfirmCandidate(std::string_view working_directory, std::string_view candidate,
                               std::string_view observation_started_at,
                               const std::vector<std::string>& baseline) const override;
  Candidates DiscoverIncremental(std::string_view working_directory,
                                 const Candidates& previous) const override;
  base::Result<Candidates> DiscoverIncrementalChecked(std::string_view working_directory,
                                                      const Candidates& previous) const override;
};

// Codex's home ($CODEX_HOME, else ~/.codex; then ~/.codex-cli where it
// exists, its own first): rollout files sessions/YYYY/MM/DD/*.jsonl and
// archived_sessions/*.jsonl, whose first line names the conversation, with
// titles from session_index.jsonl and the newest state database. The only
// reader that finds ids in terminal output.
class codexAdapter final : public StoreReader, public ConversationFeed {
 public:
  std::vector<Place> FeedPlaces(std::string_view working_directory) const override;
  bool FeedFileName(std::string_view name) const override;
  std::optional<ConversationFile> FeedIdentify(const std::string& path) const override;
  std::optional<StoredMessage> FeedMessage(std::string_view line) const override;
  std::vector<std::string> CaptureBaseline(std::string_view working_directory) const override;
  std::string CaptureNativeID(std::string_view output) const override;
  std::string ConfirmCandidate(std::string_view working_directory, std::string_view candidate,
                               std::string_view observation_started_at,
                               const std::vector<std::string>& baseline) const override;
  Candidates DiscoverIncremental(std::string_view working_directory,
                                 const Candidates& previous) const override;
  base::Result<Candidates> DiscoverIncrementalChecked(std::string_view working_directory,
                                                      const Candidates& previous) const override;
};

// Thread id to title for the Codex home directory: the session index, then
// per thread the newest answering state database's name, the index title or
// the database's title, the first that is not blank.
std::unordered_map<std::string, std::string> codexSessionTitles(const std::string& codex_home);

// A working directory with every character other than an ASCII letter,
// digit or "-" (each invalid UTF-8 byte counting as one) replaced by "-".
std::string claudeProjectSlug(std::string_view working_directory);

// Seconds or milliseconds: values up to 1e11 are Unix seconds.
base::SysTime grokUpdatedTime(std::int64_t value);

}  // namespace tavrin::sessionadapter
