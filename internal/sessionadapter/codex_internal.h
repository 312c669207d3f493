#pragma once
// The parts of the Codex store reader that its three files share.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sessionadapter::internal {

// Codex's homes, its own first (platform::codex_homes); empty when none is
// known.
std::vector<std::string> codex_homes();

// The conversation a rollout file stands for: its first line, a
// "session_meta" record of at most 64 KiB with the line feed. An empty id
// when the file has none.
struct RolloutIdentity {
  std::string id;
  std::string cwd;
  std::string timestamp;  // when the thread began
};
RolloutIdentity rollout_identity(const std::string& path);

// Whether any line after the first holds more than white space; reading
// stops at the first line over 1 MiB.
bool rollout_has_turns(const std::string& path);

// Rollouts of the day before, the day of and the day after `now` (local
// dates), each day's in name order.
std::vector<std::string> rollouts_around(const std::string& home, std::time_t now);
// Every dated rollout (name order at every level), then the archived ones.
std::vector<std::string> all_rollouts(const std::string& home);

// The rollouts of one thread id in the homes (dated and archived).
std::vector<std::string> rollouts_of(const std::vector<std::string>& homes, std::string_view id);

// The trimmed candidate when a rollout of exactly that id and directory
// exists in one of the homes and the candidate is not in the baseline; ""
// otherwise.
std::string confirm_rollout(const std::vector<std::string>& homes,
                            std::string_view working_directory,
                            std::string_view candidate, const std::vector<std::string>& baseline);

// state_N.sqlite / logs_N.sqlite of the home directory, highest N first
// (a middle that is no number counts as 0).
std::vector<std::string> numbered_databases(const std::string& home, std::string_view prefix);

}  // namespace tavrin::sessionadapter::internal
