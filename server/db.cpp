/*
 * Implements the SQLite wrapper. Stmt owns one prepared statement and turns any non-OK result into
 * std::runtime_error carrying SQLite's message. Db gives each thread its own connection, opened
 * lazily by raw() and kept in a thread-local map keyed by the Db's serial. Every Db call goes
 * through raw(), so open() must come first; until then raw() throws because the path is empty. Tx
 * runs BEGIN IMMEDIATE and COMMIT on the calling thread's connection, so a transaction and its
 * statements must stay on one thread.
 */
#include "db.hpp"

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <unordered_map>

namespace vs {

namespace {
// [[noreturn]] lets callers such as step() end after this call without a return statement.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db), st_(nullptr) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK)
    fail(db_, "prepare");
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the Value need not outlive the binding; a failed
// bind, such as an index past the statement's parameters, throws.
Stmt& Stmt::bind(int idx, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(st_, idx);
  else if (auto* i = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(st_, idx, *i);
  else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st_, idx, *d);
  else {
    const auto& s = std::get<std::string>(v);
    rc = sqlite3_bind_text(st_, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Stmt& Stmt::bind_all(const std::vector<Value>& vs) {
  for (size_t i = 0; i < vs.size(); ++i) bind(static_cast<int>(i + 1), vs[i]);
  return *this;
}

// Any result other than a row or the end throws, including SQLITE_BUSY once the busy timeout has
// run out.
bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Stmt::run() {
  while (step()) {
  }
}

// clear_bindings puts every parameter back to NULL, so a reused statement must be bound again in
// full.
void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::f64(int col) const { return sqlite3_column_double(st_, col); }
// The length comes from column_bytes, so text holding NUL bytes comes back whole; a NULL column
// gives an empty string.
std::string Stmt::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::optional<int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::string Stmt::column_name(int col) const { return sqlite3_column_name(st_, col); }
int Stmt::columns() const { return sqlite3_column_count(st_); }

namespace {

std::atomic<uint64_t> g_serial{1};

// The connections one thread holds, by Db serial; closed when the thread ends.
struct ThreadConnections {
  std::unordered_map<uint64_t, sqlite3*> open;
  ~ThreadConnections() {
    for (auto& [serial, db] : open) sqlite3_close_v2(db);
  }
};
thread_local ThreadConnections t_connections;

}  // namespace

Db::Db() : serial_(g_serial.fetch_add(1)) {}

Db::~Db() {
  // Only this thread's connection can be closed here; other threads close theirs as they end.
  auto it = t_connections.open.find(serial_);
  if (it != t_connections.open.end()) {
    sqlite3_close_v2(it->second);
    t_connections.open.erase(it);
  }
}

void Db::open(const std::string& path) {
  path_ = path;
  raw();
}

sqlite3* Db::raw() {
  auto it = t_connections.open.find(serial_);
  if (it != t_connections.open.end()) return it->second;
  // Each thread's first call opens another connection to the same file.
  if (path_.empty()) throw std::runtime_error("database not opened");
  sqlite3* db = nullptr;
  // NOMUTEX: a connection never leaves its thread.
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    // sqlite3_open_v2 can return a handle even when it fails, so it is closed before throwing.
    sqlite3_close_v2(db);
    throw std::runtime_error("open " + path_ + ": " + msg);
  }
  // Writers wait for each other here; a long write (a 500-card batch) takes well under this.
  sqlite3_busy_timeout(db, 30000);
  t_connections.open.emplace(serial_, db);
  // foreign_keys and synchronous apply per connection, so each thread's new connection sets them.
  exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
  return db;
}

void Db::exec(std::string_view sql) {
  char* err = nullptr;
  std::string s(sql);
  if (sqlite3_exec(raw(), s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "exec";
    sqlite3_free(err);
    throw std::runtime_error("exec: " + msg);
  }
}

int64_t Db::run(std::string_view sql, const std::vector<Value>& params) {
  Stmt st(raw(), sql);
  st.bind_all(params);
  st.run();
  return sqlite3_changes64(raw());
}

int64_t Db::last_id() { return sqlite3_last_insert_rowid(raw()); }
int64_t Db::changes() { return sqlite3_changes64(raw()); }

std::optional<int64_t> Db::scalar(std::string_view sql, const std::vector<Value>& params) {
  Stmt st(raw(), sql);
  st.bind_all(params);
  // No row and a NULL first column both give nullopt.
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.i64(0);
}

std::optional<std::string> Db::scalar_text(std::string_view sql, const std::vector<Value>& params) {
  Stmt st(raw(), sql);
  st.bind_all(params);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.text(0);
}

Db::Tx::Tx(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
Db::Tx::~Tx() {
  if (!done_) {
    try {
      // A failed ROLLBACK is swallowed, because a destructor that throws during unwinding would
      // end the program.
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}
void Db::Tx::commit() {
  db_.exec("COMMIT");
  // done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace vs
