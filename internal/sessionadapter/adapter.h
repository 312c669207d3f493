#pragma once
// Session adapters: per-Agent readers of the conversations ("native
// sessions") that an Agent keeps in its own store under the home directory.
// An adapter answers the ids that exist before a fresh start (baseline),
// confirms that a candidate id belongs to a working directory, and lists the
// store's conversations, taking over unchanged sources from a previous list.
//
// Adapters only read: no file of an Agent is written, locked or created;
// SQLite stores are opened read-only by URI with a 250 ms busy timeout. The
// home directory comes from HOME; when it is unset or blank no store is read.
//
// Thread rule: adapters are stateless singletons; any number of calls may run
// at once. CaptureNativeID and TrustCapturedID touch no files and never block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace tavrin::sessionadapter {

// One native session found in an Agent's store. SourcePath and
// SourceFingerprint are never serialised; they let a later incremental scan
// recognise an unchanged source.
struct NativeSessionCandidate {
  std::string ID;                // always matches the native session id pattern
  std::string Name;              // the Agent's title, trimmed; may be empty
  std::string WorkingDirectory;  // as recorded (not cleaned); may be empty
  base::SysTime ModifiedAt{};
  std::string Source;      // "Claude Code", "Codex CLI", "Gemini CLI", "Grok"
  bool Resumable = false;  // holds at least one turn
  bool ResumabilityKnown = false;
  std::string SourcePath;
  std::string SourceFingerprint;
};

using Candidates = std::vector<NativeSessionCandidate>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Ids that exist already for a fresh start in working_directory; order has
  // no meaning, duplicates may occur. Empty when the store is unknown.
  virtual std::vector<std::string> CaptureBaseline(std::string_view working_directory) const = 0;
  // An id printed in recent terminal output, or "". Reads no files.
  virtual std::string CaptureNativeID(std::string_view output) const = 0;
  // The trimmed candidate when it is a well-formed id, not in the baseline,
  // and the store holds a conversation of exactly that id belonging to
  // working_directory; "" otherwise.
  virtual std::string ConfirmCandidate(std::string_view working_directory,
                                       std::string_view candidate,
                                       std::string_view observation_started_at,
                                       const std::vector<std::string>& baseline) const = 0;
  // Every conversation of the store, one per id: where a reader has no rule
  // of its own (Codex: its own home first; Grok: the database first) the
  // newest source of an id wins, the first found on a tie. With a non-blank
  // working directory only those of it.
  virtual Candidates Discover(std::string_view working_directory) const = 0;
  virtual bool ResumeSupported() const = 0;
  virtual bool TrustCapturedID() const = 0;
};

// Discover, taking over whole every previous candidate whose source still
// has the fingerprint it carries.
class IncrementalDiscoverer {
 public:
  virtual ~IncrementalDiscoverer() = default;
  virtual Candidates DiscoverIncremental(std::string_view working_directory,
                                         const Candidates& previous) const = 0;
};

// The same list when the whole store could be read; otherwise an error that
// names the failed step. A part of the store that does not exist counts as
// empty, so a missing store gives an empty list and no error.
class CheckedIncrementalDiscoverer {
 public:
  virtual ~CheckedIncrementalDiscoverer() = default;
  virtual base::Result<Candidates> DiscoverIncrementalChecked(std::string_view working_directory,
                                                              const Candidates& previous) const = 0;
};

// A message the user typed into a conversation, as the Agent stored it.
struct StoredMessage {
  std::string Text;
  base::SysTime At{};  // the Agent's own stamp of it
};

// What a conversation file of the store stands for.
struct ConversationFile {
  std::string ID;
  // The folder recorded in it, as written; "" when the file's place in the
  // store tells its folder (Claude Code's project directories).
  std::string Folder;
  base::SysTime CreatedAt{};  // zero when not recorded
};

// How an Agent's store is watched as it grows, so that a session can be
// followed into the conversation its Agent writes to: where the
// conversations of a folder lie, what a file stands for, and which of its
// lines are messages the user typed. Claude Code, Codex and Gemini CLI have
// it. Reads only what it is asked about.
class ConversationFeed {
 public:
  virtual ~ConversationFeed() = default;
  // Conversation files lie `Depth` folders below `Root` (0: in Root); when
  // `Names` is not empty, the first folder below Root is one of them.
  struct Place {
    std::string Root;
    int Depth = 0;
    std::vector<std::string> Names;
  };
  // Where the conversations of working_directory may lie; none when the
  // home directory is unknown.
  virtual std::vector<Place> FeedPlaces(std::string_view working_directory) const = 0;
  // Whether a file's name, in such a folder, is a conversation's.
  virtual bool FeedFileName(std::string_view name) const = 0;
  // The conversation a file stands for; nullopt while it names none (its
  // first record not written yet) or when it is no conversation.
  virtual std::optional<ConversationFile> FeedIdentify(const std::string& path) const = 0;
  // Whether the conversation of `path` belongs to working_directory (as
  // given, or as it resolves): the folder it records is that folder, or,
  // when it records none, its place says so.
  virtual bool FeedInFolder(const ConversationFile& file, const std::string& path,
                            std::string_view working_directory) const;
  // The message the user typed that one whole line (without its line feed)
  // holds; nullopt for every other line. Cheap for the lines that hold none.
  virtual std::optional<StoredMessage> FeedMessage(std::string_view line) const = 0;
};

// The session adapter of an Agent id (trimmed, compared exactly):
// claude-code, codex, gemini and grok get their readers, any other id the
// no-resume adapter. A variant other than "default" would first be looked up
// among the variant factories (none is registered yet), which build from the
// native-session profile. The answer lives as long as the program.
const Adapter& ForVariant(std::string_view agent_id, std::string_view variant = "",
                          std::string_view profile = "");

// The one Codex thread that the newest readable log database ties to any of
// `pids` (those above 1) since observation_started_at (RFC 3339) and that
// the rollouts confirm for working_directory; "" when none or several. The
// log query runs for at most 3 s.
std::string CodexProcessCandidate(std::string_view working_directory,
                                  const std::vector<std::int64_t>& pids,
                                  std::string_view observation_started_at,
                                  const std::vector<std::string>& baseline);

// The thread id of the last "codex resume <id>" in Codex's output (the
// line it prints as it quits), as written; "" when there is none.
std::string CodexResumeID(std::string_view output);

// True when text holds a native session id: 8-4-4-4-12 hexadecimal digits
// (either case) with a word boundary on both sides, searched rather than
// anchored.
bool MatchesNativeSessionID(std::string_view text);

// True for the Agent id "grok" (trimmed, any letter case): its sessions count
// as resumable when discovery does not say otherwise.
bool DefaultResumable(std::string_view agent_id);

// The checked form when the adapter has it, else the incremental form, else
// Discover.
base::Result<Candidates> discover_with(const Adapter& adapter, std::string_view working_directory,
                                       const Candidates& previous);

}  // namespace tavrin::sessionadapter
