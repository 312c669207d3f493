/*
 * Wraps the SQLite C API so that statements and transactions release themselves and failures come
 * back as Error values. A statement is prepared, bound and then stepped; a failed bind is
 * remembered and comes out at the next step, which lets binds be chained unchecked. A transaction
 * takes the write lock at its start and is rolled back when it is dropped before a successful
 * commit.
 */
#include "internal/localstore/sqlite_internal.h"

namespace tavrin::localstore::internal {

Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return Error("sql: database is closed");
  return Error(sqlite3_errmsg(db));
}

Error sqlite_error(sqlite3* db, int rc) {
  if (db == nullptr) return Error("sql: database is closed");
  // The connection's message can be stale for codes raised by the API itself
  // (misuse, range), so prefer the code's own text for those.
  if (rc == SQLITE_MISUSE || rc == SQLITE_RANGE) return Error(sqlite3_errstr(rc));
  return Error(sqlite3_errmsg(db));
}

Result<void> exec(sqlite3* db, std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return base::error(err);
  }
  return {};
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  Stmt s;
  s.db_ = db;
  // The length is passed, so sql need not be terminated. Only the first statement in it is
  // compiled.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr);
  if (rc != SQLITE_OK) return base::error(sqlite_error(db, rc));
  return s;
}

Stmt& Stmt::bind_text(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so v may go away after the call.
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first failure is kept, as later ones would hide the cause.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

namespace {

int bind_blob_with(sqlite3_stmt* stmt, int i, std::string_view v, sqlite3_destructor_type keep) {
  // A zero-length blob must still be a blob, not NULL: pass a non-null pointer.
  static const char kEmpty = 0;
  const void* data = v.empty() ? &kEmpty : v.data();
  return sqlite3_bind_blob64(stmt, i, data, v.size(), keep);
}

}  // namespace

Stmt& Stmt::bind_blob(int i, std::string_view v) {
  int rc = bind_blob_with(stmt_, i, v, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind_blob_in_place(int i, std::string_view v) {
  int rc = bind_blob_with(stmt_, i, v, SQLITE_STATIC);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind_int(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind_text_or_null(int i, std::string_view v) {
  return v.empty() ? bind_null(i) : bind_text(i, v);
}

Result<bool> Stmt::step() {
  // Running with a parameter left unbound would use NULL in its place, so a failed bind stops the
  // statement here.
  if (bind_rc_ != SQLITE_OK) return base::error(sqlite3_errstr(bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::error(sqlite_error(db_, rc));
}

Result<void> Stmt::run() {
  // Rows, if the statement gives any, are stepped over.
  return each_row([] {});
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // size. Using the length keeps embedded zero bytes.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  // SQLite also gives a null pointer for a zero-length blob.
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

Result<Transaction> Transaction::begin(sqlite3* db) {
  // IMMEDIATE takes the write lock now, so work that reads first and writes later cannot lose to
  // another writer in between.
  auto r = exec(db, "BEGIN IMMEDIATE");
  if (!r) return base::error(r.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
  sqlite3* db = db_;
  auto r = exec(db, "COMMIT");
  if (!r) return r;  // the destructor rolls back
  db_ = nullptr;
  return {};
}

}  // namespace tavrin::localstore::internal
