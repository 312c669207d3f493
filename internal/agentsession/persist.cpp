/*
 * Turns session records into rows of the store and back, with the host token sealed in the row and
 * in the clear in memory. On a save, session_row builds the payload and compares it with the
 * SavedForm of the last write, and save_session writes the row only when they differ. On a load,
 * read_saved_sessions decodes the records first and then opens their tokens, filling a SavedForm
 * for each record that came from a row. That form must go back into the next save, or the token is
 * sealed afresh and the row rewritten.
 */
#include "internal/agentsession/persist.h"

#include "internal/base/json.h"

namespace tavrin::agentsession {

namespace json = base::json;

namespace {

// The same mark as the other secrets sealed in state.db.
constexpr std::string_view kSealedPrefix = "tavrin-sealed:v1:";

// For session "s1" this gives daemon_sessions, NUL, s1, NUL, token. Seal and unseal must build
// identical bytes: after a change here, tokens already stored no longer open.
std::string token_aad(std::string_view session_id) {
  std::string aad(kLegacySessionsKey);
  aad.push_back('\0');
  aad.append(session_id).push_back('\0');
  aad.append("token");
  return aad;
}

}  // namespace

base::Result<std::optional<localstore::SessionRow>> session_row(localstore::Store& store,
                                                                const Session& s,
                                                                const SavedForm& saved,
                                                                SavedForm& next) {
  next = saved;
  Session stored = s;
  // The attachment is left out of the row, so attaching or detaching alone causes no write.
  stored.attached = false;
  stored.attachmentKind.clear();
  if (!s.token.empty()) {
    // Reusing the sealed text for an unchanged token keeps the payload comparable with the last
    // one. `sealed` is empty before the first seal and after a load that found no usable sealed
    // token.
    if (next.sealed.empty() || next.token != s.token) {
      auto sealed = store.Seal(s.token, token_aad(s.sessionId));
      if (!sealed) return base::error(base::wrap(sealed.error(), "seal session token"));
      next.token = s.token;
      next.sealed = std::string(kSealedPrefix) + *sealed;
    }
    stored.token = next.sealed;
  }
  std::string payload = encode_session(stored);
  if (payload == saved.payload) return std::nullopt;
  next.payload = payload;
  return localstore::SessionRow{s.sessionId,        s.agentId, s.status,
                                s.workingDirectory, s.pid,     s.nativeSessionId,
                                std::move(payload)};
}

base::Result<void> save_session(localstore::Store& store, const Session& s, SavedForm& saved) {
  SavedForm next;
  auto row = session_row(store, s, saved, next);
  if (!row) return base::error(row.error());
  if (!*row) return {};
  if (auto r = store.UpsertSessions({std::move(**row)}); !r) return r;
  // Updated only after the write succeeded, so a failed write is tried again by the next save.
  saved = std::move(next);
  return {};
}

base::Result<std::vector<SavedSession>> read_saved_sessions(localstore::Store& store,
                                                            const base::Logger& log) {
  auto rows = store.ListSessions();
  if (!rows) return base::error(rows.error());
  std::vector<SavedSession> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto v = json::decode_all(row.Payload);
    auto s = v ? session_from_json(*v) : base::Result<Session>(base::error(v.error()));
    if (!s) {
      return base::error(base::wrap(s.error(), "decode persisted session " + row.SessionID));
    }
    // What the row holds, so that the save after the load writes only the
    // records the load changed.
    SavedForm saved;
    saved.payload = std::move(row.Payload);
    // Still the text as stored; the loop over the tokens below clears it if it proves unsealed or
    // cannot be opened.
    saved.sealed = s->token;
    out.push_back({std::move(*s), std::move(saved), true});
  }
  if (rows->empty()) {
    auto legacy = store.Get(kLegacySessionsKey);
    if (!legacy) return base::error(legacy.error());
    if (*legacy) {
      auto v = json::decode_all(**legacy);
      if (!v) return base::error(v.error());
      if (!v->is_null() && !v->is_array()) {
        return base::error(json::unmarshal_error(json::kind_name(*v), "[]agentsession.Session"));
      }
      if (v->is_array()) {
        for (const auto& item : *v) {
          auto s = session_from_json(item);
          if (!s) return base::error(s.error());
          // The empty form matches no payload, so the first save writes a row.
          out.push_back({std::move(*s), {}, false});
        }
      }
    }
  }
  // Every token opened in one batch, under one read of the key.
  std::vector<std::size_t> sealed;
  std::vector<std::string> aads;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& [s, saved, as_stored] = out[i];
    if (s.token.empty()) continue;
    if (!s.token.starts_with(kSealedPrefix)) {  // a token from before sealing
      saved.sealed.clear();
      as_stored = false;
      continue;
    }
    sealed.push_back(i);
    aads.push_back(token_aad(s.sessionId));
  }
  std::vector<localstore::Store::SealedText> items;
  items.reserve(sealed.size());
  // `sealed`, `aads`, `items` and `opened` run in parallel: if records 0 and 2 of three have
  // sealed tokens, `sealed` is {0, 2} and opened[1] belongs to record 2.
  for (std::size_t j = 0; j < sealed.size(); ++j) {
    items.push_back(
        {std::string_view(out[sealed[j]].session.token).substr(kSealedPrefix.size()), aads[j]});
  }
  auto opened = store.UnsealAll(items);
  for (std::size_t j = 0; j < sealed.size(); ++j) {
    auto& [s, saved, as_stored] = out[sealed[j]];
    if (opened[j]) {
      s.token = std::move(*opened[j]);
      // Paired with `saved.sealed`, this lets the next save reuse the stored text.
      saved.token = s.token;
    } else {
      log.warn("saved session token could not be opened",
               {{"sessionId", s.sessionId}, {"error", opened[j].error().message()}});
      s.token.clear();
      saved.sealed.clear();
      as_stored = false;
    }
  }
  return out;
}

}  // namespace tavrin::agentsession
