#pragma once
// For the tests of this directory: SQL run on a database file through a
// second, raw connection, the way another process would see the file.

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace tavrin::localstore::internal {

// The rows of `q`, one line each, columns joined by "|", NULL as "NULL".
// An SQL error fails the calling test.
inline std::string run_sql(const std::string& db_path, const std::string& q) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::string out;
  char* err = nullptr;
  sqlite3_exec(
      db, q.c_str(),
      [](void* p, int n, char** vals, char**) {
        auto* s = static_cast<std::string*>(p);
        for (int i = 0; i < n; ++i) {
          if (i) *s += "|";
          *s += vals[i] ? vals[i] : "NULL";
        }
        *s += "\n";
        return 0;
      },
      &out, &err);
  if (err) {
    ADD_FAILURE() << err;
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace tavrin::localstore::internal
