// Route tables with sealed API keys, the route-credentials key file, and the
// sealing of secrets inside key-value state.

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/localstore/json_internal.h"
#include "internal/localstore/sqlite_internal.h"
#include "internal/localstore/store.h"

namespace tavrin::localstore {

namespace json = base::json;
using base::Error;
using internal::decode_object;
using internal::Stmt;
using internal::string_member;
using internal::Transaction;

namespace {

// The three tables share account, agent and model as columns, but no foreign key ties them, so
// code that deletes from one has to deal with the others itself. A candidate id can occur once per
// plan; its place in the list is kept in position. route_active leaves model_type out of its key,
// so an agent has at most one active model per account. IF NOT EXISTS lets the schema run on a
// database that already has it.
constexpr std::string_view kRouteSchema = R"sql(
CREATE TABLE IF NOT EXISTS route_profiles (
  account_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  model_type TEXT NOT NULL,
  payload BLOB NOT NULL,
  PRIMARY KEY(account_id, agent_id, model_type)
);
CREATE TABLE IF NOT EXISTS route_candidates (
  account_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  model_type TEXT NOT NULL,
  candidate_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  payload BLOB NOT NULL,
  PRIMARY KEY(account_id, agent_id, model_type, candidate_id)
);
CREATE TABLE IF NOT EXISTS route_active (
  account_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  model_type TEXT NOT NULL,
  PRIMARY KEY(account_id, agent_id)
);
)sql";

// Clean-up at open: custom candidates survive only under direct plans; a
// manual non-direct plan left without candidates goes, and so does an active
// row without its plan.
constexpr std::string_view kRouteCleanup = R"sql(
DELETE FROM route_candidates
 WHERE json_extract(CAST(payload AS TEXT), '$.source') = 'custom'
   AND EXISTS (SELECT 1 FROM route_profiles p
                WHERE p.account_id = route_candidates.account_id
                  AND p.agent_id = route_candidates.agent_id
                  AND p.model_type = route_candidates.model_type
                  AND COALESCE(json_extract(CAST(p.payload AS TEXT), '$.connectionMode'), '')
                      <> 'direct');
DELETE FROM route_profiles
 WHERE COALESCE(json_extract(CAST(payload AS TEXT), '$.connectionMode'), '') <> 'direct'
   AND json_extract(CAST(payload AS TEXT), '$.selectionMode') = 'manual'
   AND NOT EXISTS (SELECT 1 FROM route_candidates c
                    WHERE c.account_id = route_profiles.account_id
                      AND c.agent_id = route_profiles.agent_id
                      AND c.model_type = route_profiles.model_type);
DELETE FROM route_active
 WHERE NOT EXISTS (SELECT 1 FROM route_profiles p
                    WHERE p.account_id = route_active.account_id
                      AND p.agent_id = route_active.agent_id
                      AND p.model_type = route_active.model_type);
)sql";

// One lock for every store of the process: reading and creating the key
// file happen as one step.
std::mutex& route_key_mutex() {
  static std::mutex mu;
  return mu;
}

// Reads route-credentials.key in `dir`, creating it when missing. The new
// key is written to a private temporary file and linked into place, so the
// key file is never seen short; when another creator wins the race, its key
// is the one used.
Result<std::string> route_key(const std::string& dir) {
  // The mutex covers the stores of this process; the link step below settles races with other
  // processes. It is not recursive, so route_key must not be called by code that already holds it.
  std::lock_guard lock(route_key_mutex());
  const std::string path = dir + "/" + std::string(kRouteKeyFile);
  // The second round is for a lost race: the first finds no file and fails to link with EEXIST,
  // the second reads the winner's key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = base::read_file_if_exists(path, 1 << 20);
    if (!existing) return base::error(existing.error());
    if (*existing) {
      // A file of the wrong size is reported and left in place. Replacing it would make whatever
      // was sealed under the former key impossible to open.
      if ((*existing)->size() != base::kAesKeySize) {
        return base::error("invalid local route credential key");
      }
      return std::move(**existing);
    }
    auto key = base::random_bytes(base::kAesKeySize);
    if (!key) return base::error(key.error());
    auto suffix = base::random_hex(8);
    if (!suffix) return base::error(suffix.error());
    // Same directory as the target, because a hard link cannot cross file systems.
    const std::string tmp = dir + "/." + std::string(kRouteKeyFile) + ".tmp-" + *suffix;
    {
      auto fd = base::create_exclusive(tmp, 0600);
      if (!fd) return base::error(fd.error());
      auto written = base::write_all(fd->get(), *key);
      // The bytes are synced before the file gets its final name, so that a crash does not leave
      // that name on a key that was not written out.
      if (written && ::fsync(fd->get()) != 0)
        written = base::error(base::errno_error("sync " + tmp));
      // Released first so that the descriptor is closed once, here, where a failed close can be
      // seen.
      int fd_num = fd->release();
      bool closed = ::close(fd_num) == 0;
      if (!written || !closed) {
        Error err = !written ? written.error() : base::errno_error("close " + tmp);
        ::unlink(tmp.c_str());
        return base::error(err);
      }
    }
    // link fails with EEXIST when the name is taken, whereas rename would silently replace a key
    // already in use.
    int rc = ::link(tmp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return std::move(*key);
    if (link_errno != EEXIST) return base::error(base::errno_error("link " + path, link_errno));
    // Someone else created it meanwhile: read theirs.
  }
  // Reached when both rounds found no file and then lost the link, as when the file is removed in
  // between.
  return base::error("invalid local route credential key");
}

// Text that AES-GCM authenticates along with a sealed key: it ties the key to its account, agent,
// model and candidate, and opening fails if one of them differs. The zero bytes keep the parts
// apart, so agent "ab" with model "c" differs from agent "a" with model "bc". Changing this layout
// makes stored keys unreadable.
std::string route_aad(std::string_view account, std::string_view agent, std::string_view model,
                      std::string_view candidate) {
  std::string aad;
  aad.append(account).push_back('\0');
  aad.append(agent).push_back('\0');
  aad.append(model).push_back('\0');
  aad.append(candidate);
  return aad;
}

// Removes every member whose name matches `name` the way readers match
// names (any letter case), so that no spelling of a secret survives.
void erase_member(json::Value& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end();) {
    if (base::equal_fold(it.key(), name)) {
      it = obj.erase(it);
    } else {
      ++it;
    }
  }
}

// Sets obj[name]: in place when a member of exactly that name exists, else
// appended; other spellings of the name are removed.
void set_member(json::Value& obj, std::string_view name, json::Value v) {
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) {
    json::Value keep = std::move(v);
    for (auto it = obj.begin(); it != obj.end();) {
      if (it.key() != name && base::equal_fold(it.key(), name)) {
        it = obj.erase(it);
      } else {
        ++it;
      }
    }
    // Looked up again by name, because the erasing above may have invalidated exact.
    obj[std::string(name)] = std::move(keep);
    return;
  }
  erase_member(obj, name);
  obj[std::string(name)] = std::move(v);
}

// The key-value secrets sealed at rest: key of the state, member of its
// top-level object.
struct SealedMember {
  std::string_view key;
  std::string_view member;
};
constexpr SealedMember kSealedMembers[] = {
    {"account_auth_session", "accessToken"},
};

// A sealed value is stored as this prefix and the sealed text.
constexpr std::string_view kSealedPrefix = "tavrin-sealed:v1:";

const SealedMember* sealed_member_for(std::string_view key) {
  for (const auto& m : kSealedMembers) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

std::string state_aad(const SealedMember& m) {
  std::string aad = "daemon_kv";
  aad.push_back('\0');
  aad.append(m.key).push_back('\0');
  aad.append(m.member);
  return aad;
}

// Rewrites the raw spans of the members of `text` that `replace` answers for.
// Only top-level members are looked at; everything else stays byte for byte.
template <class Fn>
Result<std::string> splice_members(const std::string& text, std::string_view member, Fn replace) {
  // The raw spans have to be views into text: their offsets are found below by pointer
  // subtraction.
  auto members = json::raw_members(text);
  if (!members) return text;  // not an object: nothing to seal
  std::string out;
  std::size_t pos = 0;
  for (const auto& m : *members) {
    if (!base::equal_fold(m.key, member)) continue;
    auto repl = replace(m.raw);
    if (!repl) return base::error(repl.error());
    if (!*repl) continue;
    // With {"a":1,"k":"x"} and member k, the raw value starts at 11 and is 3 long: bytes 0 to 10
    // are copied, the replacement follows, and pos becomes 14, where the closing brace is.
    std::size_t start = static_cast<std::size_t>(m.raw.data() - text.data());
    out.append(text, pos, start - pos);
    out.append(**repl);
    pos = start + m.raw.size();
  }
  // A replaced value ends past the opening brace, so pos is still 0 only when nothing was
  // replaced.
  if (pos == 0) return text;
  out.append(text, pos);
  return out;
}

// API subscription catalog snapshots: every group's `key` is sealed, bound
// to the snapshot's own state key.
constexpr std::string_view kCatalogPrefix = "api-subscription-catalog-cache-v2:";

bool is_catalog_key(std::string_view key) { return key.starts_with(kCatalogPrefix); }

// The whole state key goes in, so a group key sealed for one snapshot does not open in another.
// The group's place in the list is not part of it, so groups may be reordered.
std::string catalog_aad(std::string_view key) {
  std::string aad = "daemon_kv";
  aad.push_back('\0');
  aad.append(key).push_back('\0');
  aad.append("groups.key");
  return aad;
}

// Rewrites the `key` member of each object of the top-level `groups` list;
// every other byte stays as it is.
template <class Fn>
Result<std::string> splice_group_keys(const std::string& text, Fn replace) {
  auto members = json::raw_members(text);
  if (!members) return text;
  for (const auto& m : *members) {
    if (!base::equal_fold(m.key, "groups") || m.raw.empty() || m.raw.front() != '[') continue;
    // The list is built anew from its elements, joined by bare commas. When a key changes, the
    // whitespace between elements is therefore lost, while the bytes inside an element, apart from
    // its key, stay.
    std::string list = "[";
    std::string_view rest = m.raw.substr(1);
    bool changed = false;
    for (;;) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',' || rest.front() == '\n' ||
                               rest.front() == '\t' || rest.front() == '\r')) {
        rest.remove_prefix(1);
      }
      if (rest.empty() || rest.front() == ']') break;
      auto element = json::first_value(rest);
      if (!element) return text;
      std::string item(*element);
      if (!item.empty() && item.front() == '{') {
        auto spliced = splice_members(item, "key", replace);
        if (!spliced) return base::error(spliced.error());
        changed = changed || *spliced != item;
        item = std::move(*spliced);
      }
      if (list.size() > 1) list += ",";
      list += item;
      // The separators were skipped above, so the element starts at the front of rest and its
      // length is what has to go.
      rest.remove_prefix(element->size());
    }
    if (!changed) return text;
    list += "]";
    const std::size_t start = static_cast<std::size_t>(m.raw.data() - text.data());
    return text.substr(0, start) + list + text.substr(start + m.raw.size());
  }
  return text;
}
}  // namespace

// ---- sealing ----

Result<std::string> Store::Seal(std::string_view plaintext, std::string_view aad) {
  // The key file is read on each call, and created here if it does not exist yet.
  auto key = route_key(dir_);
  if (!key) return base::error(key.error());
  auto sealed = base::aes_gcm_seal(*key, plaintext, aad);
  if (!sealed) return base::error(sealed.error());
  return base::base64_encode(*sealed);
}

namespace {

// Unseal's steps, with the key asked of `key` only once the text is well
// formed.
template <class KeyFn>
Result<std::string> unseal_with(std::string_view sealed, std::string_view aad, KeyFn&& key) {
  auto raw = base::base64_decode(sealed);
  // Checked before the key is asked for: route_key creates a missing file, and a malformed text
  // does not get that far.
  if (!raw || raw->size() < base::kGcmNonceSize) {
    return base::error("invalid encrypted route credential");
  }
  const Result<std::string>& k = key();
  if (!k) return base::error(k.error());
  return base::aes_gcm_open(*k, *raw, aad);
}

}  // namespace

Result<std::string> Store::Unseal(std::string_view sealed, std::string_view aad) {
  std::optional<Result<std::string>> key;
  return unseal_with(sealed, aad,
                     [&]() -> const Result<std::string>& { return key.emplace(route_key(dir_)); });
}

std::vector<Result<std::string>> Store::UnsealAll(std::span<const SealedText> items) {
  std::vector<Result<std::string>> out;
  out.reserve(items.size());
  std::optional<Result<std::string>> key;  // read when first needed, then kept
  auto get_key = [&]() -> const Result<std::string>& {
    // A failed read is kept too: the remaining well-formed items get the same error without
    // another try at the file.
    if (!key) key.emplace(route_key(dir_));
    return *key;
  };
  // Results stand in the order of items, and a failed one does not stop the rest.
  for (const auto& item : items) out.push_back(unseal_with(item.sealed, item.aad, get_key));
  return out;
}

// Counterpart of open_state_locked: both must pick the same member and build the same
// authenticated text for a key, or sealed values no longer open. A key that is neither a catalog
// snapshot nor listed in kSealedMembers comes back unchanged.
Result<std::string> Store::seal_state_locked(std::string_view key, std::string json_text) {
  if (is_catalog_key(key)) {
    const std::string aad = catalog_aad(key);
    return splice_group_keys(
        json_text, [&](std::string_view raw) -> Result<std::optional<std::string>> {
          if (raw.size() <= 2 || raw.front() != '"') return std::optional<std::string>();
          auto sealed = Seal(raw, aad);
          if (!sealed) return base::error(wrap(sealed.error(), "seal " + std::string(key)));
          // A secret that itself begins with the prefix is sealed like the others, so it opens
          // back to what it was.
          return std::optional<std::string>(json::quote(std::string(kSealedPrefix) + *sealed));
        });
  }
  const SealedMember* m = sealed_member_for(key);
  if (m == nullptr) return json_text;
  const std::string aad = state_aad(*m);
  return splice_members(
      json_text, m->member, [&](std::string_view raw) -> Result<std::optional<std::string>> {
        // Only a non-empty text is a secret; the raw literal (quotes and
        // escapes as given) is what gets sealed, so opening restores it exactly.
        if (raw.size() <= 2 || raw.front() != '"') return std::optional<std::string>();
        auto sealed = Seal(raw, aad);
        if (!sealed) return base::error(wrap(sealed.error(), "seal " + std::string(key)));
        return std::optional<std::string>(json::quote(std::string(kSealedPrefix) + *sealed));
      });
}

Result<std::string> Store::open_state_locked(std::string_view key, std::string stored) {
  if (is_catalog_key(key)) {
    const std::string aad = catalog_aad(key);
    return splice_group_keys(
        stored, [&](std::string_view raw) -> Result<std::optional<std::string>> {
          // Decoded first, so that the prefix check and the base64 text are free of JSON escapes.
          auto v = json::decode_all(raw);
          if (!v || !v->is_string()) return std::optional<std::string>();
          const std::string& text = v->get_ref<const std::string&>();
          if (!text.starts_with(kSealedPrefix)) return std::optional<std::string>();
          auto opened = Unseal(std::string_view(text).substr(kSealedPrefix.size()), aad);
          if (!opened) return base::error(wrap(opened.error(), "open sealed " + std::string(key)));
          // What was sealed is the literal with its quotes, so it is spliced in without quoting
          // again.
          return std::optional<std::string>(std::move(*opened));
        });
  }
  const SealedMember* m = sealed_member_for(key);
  if (m == nullptr) return stored;
  const std::string aad = state_aad(*m);
  return splice_members(
      stored, m->member, [&](std::string_view raw) -> Result<std::optional<std::string>> {
        auto v = json::decode_all(raw);
        if (!v || !v->is_string()) return std::optional<std::string>();
        const std::string& s = v->get_ref<const std::string&>();
        if (!s.starts_with(kSealedPrefix)) return std::optional<std::string>();
        auto opened = Unseal(std::string_view(s).substr(kSealedPrefix.size()), aad);
        // One value that does not open fails the whole read, so the sealed text is not handed on
        // as if it were the token.
        if (!opened) return base::error(wrap(opened.error(), "open sealed " + std::string(key)));
        return std::optional<std::string>(std::move(*opened));
      });
}

// ---- migration ----

Result<void> Store::migrate_routes_locked() {
  if (auto r = internal::exec(db_, kRouteSchema); !r) return r;
  auto tx = Transaction::begin(db_);
  if (!tx) return base::error(tx.error());
  // The order of the statements matters. A manual plan that is not direct and has just a custom
  // candidate loses that candidate first, is then deleted for having none, and last its active row
  // goes, all in one run. A payload without connectionMode counts as not direct: COALESCE turns
  // the NULL into '', since NULL <> 'direct' would not be true. The payloads are cast because they
  // are stored as BLOB and json_extract is to read them as text.
  if (auto r = internal::exec(db_, kRouteCleanup); !r) return r;
  return tx->commit();
}

// ---- routes ----

Result<void> Store::ReplaceRoutes(std::string_view account_id,
                                  const std::vector<json::Value>& plans,
                                  const std::map<std::string, std::string>& active) {
  if (account_id.empty()) return base::error("route account is required");
  // Fetched before the transaction, so a key that cannot be read or created ends the call before
  // the stored routes are touched.
  auto key = route_key(dir_);
  if (!key) return base::error(key.error());

  return with_db([&]() -> Result<void> {
    auto tx = Transaction::begin(db_);
    if (!tx) return base::error(tx.error());
    // All of the account's rows go first; empty plans and active therefore clear the account. An
    // error further down drops the transaction and the former routes remain.
    for (const char* sql : {"DELETE FROM route_candidates WHERE account_id = ?",
                            "DELETE FROM route_profiles WHERE account_id = ?",
                            "DELETE FROM route_active WHERE account_id = ?"}) {
      auto stmt = Stmt::prepare(db_, sql);
      if (!stmt) return base::error(stmt.error());
      stmt->bind_text(1, account_id);
      if (auto r = stmt->run(); !r) return r;
    }

    for (const auto& plan_in : plans) {
      // Anything but an object is stored as an empty plan with empty agent and model. Two plans
      // with the same agent and model collide on the primary key, which fails the whole call.
      json::Value plan = plan_in.is_object() ? plan_in : json::Value::object();
      const std::string agent = string_member(plan, "agentId");
      const std::string model = string_member(plan, "modelType");
      json::Value candidates = json::Value::array();
      if (const json::Value* c = json::find_member(plan, "candidates"); c && c->is_array()) {
        candidates = *c;
      }
      // The candidates may carry plain API keys, so they are taken out before the plan is
      // marshaled; their own rows hold them, and RoutePlans puts the list back.
      set_member(plan, "candidates", nullptr);
      auto ps =
          Stmt::prepare(db_,
                        "INSERT INTO route_profiles(account_id, agent_id, model_type, payload) "
                        "VALUES(?, ?, ?, ?)");
      if (!ps) return base::error(ps.error());
      ps->bind_text(1, account_id)
          .bind_text(2, agent)
          .bind_text(3, model)
          .bind_blob(4, json::marshal(plan));
      if (auto r = ps->run(); !r) return r;

      // Numbers the candidates from 0 in list order, by which RoutePlans sorts them. A repeated id
      // breaks the primary key and fails the whole call.
      std::int64_t position = 0;
      for (auto cand : candidates) {
        if (!cand.is_object()) cand = json::Value::object();
        const std::string id = string_member(cand, "id");
        const std::string api_key = string_member(cand, "apiKey");
        if (!api_key.empty()) {
          // The id bound in here is the one that stays in the payload, from which RoutePlans
          // rebuilds the same text.
          auto sealed = base::aes_gcm_seal(*key, api_key, route_aad(account_id, agent, model, id));
          if (!sealed) return base::error(sealed.error());
          set_member(cand, "secretRef", base::base64_encode(*sealed));
          set_member(cand, "hasKey", true);
        } else {
          // A reference that came in with the candidate is dropped, so hasKey false and a sealed
          // key do not occur together.
          erase_member(cand, "secretRef");
          set_member(cand, "hasKey", false);
        }
        // Done on both paths and for all spellings, before marshaling. {"id":"c","apiKey":"k"} is
        // stored with id, secretRef and hasKey true.
        erase_member(cand, "apiKey");
        auto cs = Stmt::prepare(db_,
                                "INSERT INTO route_candidates(account_id, agent_id, model_type, "
                                "candidate_id, position, payload) VALUES(?, ?, ?, ?, ?, ?)");
        if (!cs) return base::error(cs.error());
        cs->bind_text(1, account_id)
            .bind_text(2, agent)
            .bind_text(3, model)
            .bind_text(4, id)
            .bind_int(5, position++)
            .bind_blob(6, json::marshal(cand));
        if (auto r = cs->run(); !r) return r;
      }
    }
    // No check is made that the plan exists; kRouteCleanup deletes active rows without one.
    for (const auto& [agent, model] : active) {
      auto as = Stmt::prepare(db_,
                              "INSERT INTO route_active(account_id, agent_id, model_type) "
                              "VALUES(?, ?, ?)");
      if (!as) return base::error(as.error());
      as->bind_text(1, account_id).bind_text(2, agent).bind_text(3, model);
      if (auto r = as->run(); !r) return r;
    }
    return tx->commit();
  });
}

Result<RouteSet> Store::RoutePlans(std::string_view account_id) {
  return with_db([&]() -> Result<RouteSet> {
    RouteSet out;
    {
      auto stmt = Stmt::prepare(db_,
                                "SELECT payload FROM route_profiles WHERE account_id = ? "
                                "ORDER BY agent_id, model_type");
      if (!stmt) return base::error(stmt.error());
      stmt->bind_text(1, account_id);
      auto stepped = stmt->each_row([&]() -> Result<void> {
        auto plan = decode_object(stmt->blob(0), "routingplan.Plan");
        if (!plan) return base::error(plan.error());
        // Replaces the stored null, so that candidates can be appended below and a plan without
        // candidates shows an empty list.
        set_member(*plan, "candidates", json::Value::array());
        out.plans.push_back(std::move(*plan));
        return {};
      });
      if (!stepped) return base::error(stepped.error());
    }
    // An account without plans is answered without touching the key file, which a mere read would
    // otherwise create.
    if (!out.plans.empty()) {
      auto key = route_key(dir_);
      if (!key) return base::error(key.error());
      for (auto& plan : out.plans) {
        // ReplaceRoutes filled the columns from these same members, so they both find the rows and
        // rebuild the authenticated text.
        const std::string agent = string_member(plan, "agentId");
        const std::string model = string_member(plan, "modelType");
        auto stmt = Stmt::prepare(db_,
                                  "SELECT payload FROM route_candidates WHERE account_id = ? AND "
                                  "agent_id = ? AND model_type = ? ORDER BY position");
        if (!stmt) return base::error(stmt.error());
        stmt->bind_text(1, account_id).bind_text(2, agent).bind_text(3, model);
        json::Value& list = plan["candidates"];
        auto stepped = stmt->each_row([&]() -> Result<void> {
          auto cand = decode_object(stmt->blob(0), "routingplan.Candidate");
          if (!cand) return base::error(cand.error());
          const std::string ref = string_member(*cand, "secretRef");
          if (!ref.empty()) {
            auto raw = base::base64_decode(ref);
            if (!raw || raw->size() < base::kGcmNonceSize) {
              return base::error("invalid encrypted route credential");
            }
            auto opened = base::aes_gcm_open(
                *key, *raw, route_aad(account_id, agent, model, string_member(*cand, "id")));
            // One key that does not open fails the whole call; no partial set is returned.
            if (!opened) return base::error(opened.error());
            set_member(*cand, "apiKey", std::move(*opened));
            erase_member(*cand, "secretRef");
          }
          list.push_back(std::move(*cand));
          return {};
        });
        if (!stepped) return base::error(stepped.error());
      }
    }
    auto stmt = Stmt::prepare(db_,
                              "SELECT agent_id, model_type FROM route_active WHERE "
                              "account_id = ?");
    if (!stmt) return base::error(stmt.error());
    stmt->bind_text(1, account_id);
    auto stepped = stmt->each_row([&]() -> Result<void> {
      out.active[stmt->text(0)] = stmt->text(1);
      return {};
    });
    if (!stepped) return base::error(stepped.error());
    return out;
  });
}

}  // namespace tavrin::localstore
