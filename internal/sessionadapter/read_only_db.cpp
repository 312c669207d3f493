// Read-only access to the Agents' SQLite databases that leaves their files
// as they were. A plain read-only connection is not enough: on a WAL-mode
// database it creates the -wal and -shm companions when they are missing,
// takes locks on the database and writes its read marks into the -shm. So:
//   - without a -wal companion the database is opened immutable: no lock,
//     no companion file, nothing but reads;
//   - with one, the connection goes through the "tavrin-store" VFS, which
//     opens every file read-only and never creates one, answers every lock
//     as granted without taking it, and keeps the wal-index in private
//     memory instead of the -shm, rebuilding it from the -wal on first use.
// Without locks a read may meet a checkpoint of the Agent's; that shows as a
// failed or stale query, which the readers pass over until the next scan.

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter::internal {
namespace {

constexpr const char* kStoreVfs = "tavrin-store";

// A file of the store VFS: our methods in front of the default VFS's file,
// which follows this header in the same allocation.
struct StoreFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::vector<void*>* regions;  // the private wal-index; null until mapped
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<StoreFile*>(f)->real; }

int store_close(sqlite3_file* f) {
  auto* s = reinterpret_cast<StoreFile*>(f);
  if (s->regions) {
    for (void* r : *s->regions) sqlite3_free(r);
    delete s->regions;
    s->regions = nullptr;
  }
  return s->real->pMethods ? s->real->pMethods->xClose(s->real) : SQLITE_OK;
}
int store_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buf, n, offset);
}
int store_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int store_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int store_sync(sqlite3_file*, int) { return SQLITE_OK; }
int store_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int store_lock(sqlite3_file*, int) { return SQLITE_OK; }
int store_unlock(sqlite3_file*, int) { return SQLITE_OK; }
int store_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int store_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int store_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int store_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

int store_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto* s = reinterpret_cast<StoreFile*>(f);
  *out = nullptr;
  if (!s->regions) s->regions = new std::vector<void*>();
  auto& regions = *s->regions;
  const auto i = static_cast<std::size_t>(region);
  if (i >= regions.size() || !regions[i]) {
    if (!extend) return SQLITE_OK;
    if (i >= regions.size()) regions.resize(i + 1, nullptr);
    regions[i] = sqlite3_malloc(size);
    if (!regions[i]) return SQLITE_NOMEM;
    std::memset(regions[i], 0, static_cast<std::size_t>(size));
  }
  *out = regions[i];
  return SQLITE_OK;
}
int store_shm_lock(sqlite3_file*, int, int, int) { return SQLITE_OK; }
void store_shm_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }
int store_shm_unmap(sqlite3_file* f, int) {
  auto* s = reinterpret_cast<StoreFile*>(f);
  if (s->regions) {
    for (void* r : *s->regions) sqlite3_free(r);
    s->regions->clear();
  }
  return SQLITE_OK;
}

// Version 2: shared memory, no memory-mapped reads (every page comes
// through store_read).
const sqlite3_io_methods kStoreMethods = {
    2,
    store_close,
    store_read,
    store_write,
    store_truncate,
    store_sync,
    store_file_size,
    store_lock,
    store_unlock,
    store_check_reserved,
    store_file_control,
    store_sector_size,
    store_device,
    store_shm_map,
    store_shm_lock,
    store_shm_barrier,
    store_shm_unmap,
    nullptr,
    nullptr,
};

sqlite3_vfs* parent_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int store_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
               int* out_flags) {
  auto* s = reinterpret_cast<StoreFile*>(f);
  s->base.pMethods = nullptr;
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  s->real->pMethods = nullptr;
  s->regions = nullptr;
  flags &= ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE |
             SQLITE_OPEN_DELETEONCLOSE);
  flags |= SQLITE_OPEN_READONLY;
  int got = 0;
  sqlite3_vfs* parent = parent_vfs(vfs);
  const int rc = parent->xOpen(parent, name, s->real, flags, &got);
  if (out_flags) *out_flags = got | SQLITE_OPEN_READONLY;
  if (rc == SQLITE_OK) s->base.pMethods = &kStoreMethods;
  return rc;
}

int store_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

sqlite3_vfs* store_vfs() {
  static sqlite3_vfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* parent = sqlite3_vfs_find(nullptr);
    vfs = *parent;
    vfs.pNext = nullptr;
    vfs.zName = kStoreVfs;
    vfs.pAppData = parent;
    vfs.szOsFile = static_cast<int>(sizeof(StoreFile)) + parent->szOsFile;
    vfs.xOpen = store_open;
    vfs.xDelete = store_delete;
    sqlite3_vfs_register(&vfs, 0);
  });
  return &vfs;
}

}  // namespace

std::string read_only_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out + "?mode=ro";
}

ReadOnlyDb::~ReadOnlyDb() {
  if (db_) sqlite3_close_v2(db_);
}

base::Result<ReadOnlyDb> ReadOnlyDb::open(const std::string& path) {
  // Only regular files: opening a named pipe would wait for a writer.
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT && p != path) continue;
      return base::error(base::errno_error("stat " + p));
    }
    if (!S_ISREG(st.st_mode)) return base::error(p + " is not a regular file");
  }
  std::string uri = read_only_uri(path);
  if (!base::path_exists(path + "-wal")) uri += "&immutable=1";
  ReadOnlyDb out;
  int rc = sqlite3_open_v2(uri.c_str(), &out.db_,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           store_vfs()->zName);
  if (rc != SQLITE_OK) {
    std::string msg = out.db_ ? sqlite3_errmsg(out.db_) : sqlite3_errstr(rc);
    return base::error(msg);
  }
  // The log is the Agent's to fold into the database, never ours.
  sqlite3_db_config(out.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(out.db_, 250);
  return out;
}

int ReadOnlyDb::progress(void* self) {
  auto* db = static_cast<ReadOnlyDb*>(self);
  return db->limited_ && std::chrono::steady_clock::now() >= db->deadline_ ? 1 : 0;
}

void ReadOnlyDb::set_time_limit(std::chrono::milliseconds limit) {
  deadline_ = std::chrono::steady_clock::now() + limit;
  limited_ = true;
  sqlite3_progress_handler(db_, 1000, &ReadOnlyDb::progress, this);
}

}  // namespace tavrin::sessionadapter::internal
