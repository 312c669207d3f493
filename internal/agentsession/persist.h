#pragma once
// Session records at rest: one row of state.db's sessions table per
// session, its payload the record's JSON with the host token sealed under
// the route-credentials key (AES-256-GCM, bound to the session id), and the
// older key-value list `daemon_sessions`, read only when no row exists.
//
// Thread rule: the store serialises its own calls; callers keep one
// SavedForm per session under their own lock.

#include <optional>
#include <string>
#include <vector>

#include "internal/agentsession/record.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/localstore/store.h"

namespace tavrin::agentsession {

inline constexpr std::string_view kLegacySessionsKey = "daemon_sessions";

// What was last written for one session, so an unchanged record is not
// written again and its token is not sealed again.
struct SavedForm {
  std::string token;   // the token that `sealed` holds
  std::string sealed;  // its sealed form as stored
  std::string payload;
};

// The row that saves the session, or nullopt when `saved` holds exactly
// this already; `next` receives what to keep once the row is written.
// Errors: the seal's.
base::Result<std::optional<localstore::SessionRow>> session_row(localstore::Store& store,
                                                                const Session& s,
                                                                const SavedForm& saved,
                                                                SavedForm& next);

// Writes the session's row unless it holds exactly this already. Errors: the
// seal's or the store's.
base::Result<void> save_session(localstore::Store& store, const Session& s, SavedForm& saved);

// One saved session with what its row holds.
struct SavedSession {
  Session session;
  SavedForm saved;  // empty for a legacy record: it has no row yet
  // The session is what its row holds (its token sealed there as `saved`
  // says): false for a legacy record, a token from before sealing and a
  // token that could not be opened.
  bool as_stored = false;
};

// Every saved session with its token opened: the rows, or when there are
// none the legacy list. A token that cannot be opened is dropped with a
// warning (its host can no longer be reached). Errors: the store's, or
// "decode persisted session %s: %w".
base::Result<std::vector<SavedSession>> read_saved_sessions(localstore::Store& store,
                                                            const base::Logger& log);

}  // namespace tavrin::agentsession
