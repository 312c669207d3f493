#pragma once
// Small RAII helpers over the SQLite C API, shared by the files of this
// directory. Every helper reports failures as Error values carrying SQLite's
// own message, the way callers above expect database errors to read.
//
// Thread rule: none of these lock anything. The Store serialises every use of
// its connection with its own mutex (see store.h).

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::localstore::internal {

using base::Error;
using base::Result;

// The connection's last error as an Error ("database is locked", ...).
Error sqlite_error(sqlite3* db);
Error sqlite_error(sqlite3* db, int rc);

// Runs one or more statements that return no rows.
Result<void> exec(sqlite3* db, std::string_view sql);

// One prepared statement. Binding indexes start at 1, column indexes at 0.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

  Stmt& bind_text(int i, std::string_view v);
  Stmt& bind_blob(int i, std::string_view v);
  // The same without a copy: v must stay as it is until the statement has
  // run (for documents of megabytes).
  Stmt& bind_blob_in_place(int i, std::string_view v);
  Stmt& bind_int(int i, std::int64_t v);
  Stmt& bind_null(int i);
  // Text, or NULL when the text is empty.
  Stmt& bind_text_or_null(int i, std::string_view v);

  // true: a row is ready; false: done. Errors carry SQLite's message.
  Result<bool> step();
  // Steps until done (for statements that return nothing).
  Result<void> run();
  // Calls fn() with the statement on each row in turn. fn returns void or
  // Result<void>; its first error, or SQLite's, ends the loop and is the
  // result.
  template <class Fn>
  Result<void> each_row(Fn&& fn) {
    for (;;) {
      auto row = step();
      if (!row) return base::error(row.error());
      if (!*row) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
        fn();
      } else if (auto r = fn(); !r) {
        return r;
      }
    }
  }

  bool is_null(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  std::string blob(int col) const;  // NULL reads as ""
  std::int64_t integer(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Remembers a bind failure so that step() reports it.
  int bind_rc_ = SQLITE_OK;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Result<void> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace tavrin::localstore::internal
