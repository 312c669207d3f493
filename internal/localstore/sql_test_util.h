#pragma once
// For the tests of this directory: a store on a file in a fresh temporary
// directory, and SQL run on that file through a second, raw connection, the
// way another process would see it.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/localstore/store.h"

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

// The store at `<temp dir>/<db_relpath>`, opened in SetUp and closed, with
// the directory removed, in TearDown.
class StoreFixture : public ::testing::Test {
 protected:
  explicit StoreFixture(std::string db_relpath = "state.db") : db_relpath_(std::move(db_relpath)) {}

  void SetUp() override {
    char tmpl[] = "/tmp/localstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + db_relpath_;
    open();
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  virtual void open() {
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void reopen() {
    ASSERT_TRUE(store_->Close());
    open();
  }
  std::string sql(const std::string& q) { return run_sql(path_, q); }

  std::string dir_, path_;
  std::shared_ptr<Store> store_;

 private:
  std::string db_relpath_;
};

}  // namespace tavrin::localstore::internal
