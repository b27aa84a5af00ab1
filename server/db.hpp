// A thin RAII wrapper over SQLite. Every statement is prepared and bound; no SQL
// text is ever built from request data. Each thread gets its own connection to the
// one database file (WAL: readers never wait for a writer; writers queue on the
// busy timeout), so last_id() and changes() always speak of this thread's statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vs {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }

  Stmt& bind(int idx, const Value& v);
  Stmt& bind_all(const std::vector<Value>& vs);
  bool step();  // true while a row is available
  void run();   // step to the end
  void reset();  // ready to bind and run again

  int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  bool is_null(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::string column_name(int col) const;
  int columns() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

class Db {
 public:
  Db();
  ~Db();
  // Opens (and configures) the calling thread's connection; later threads open theirs on first use.
  void open(const std::string& path);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);  // several statements, no parameters
  Stmt prepare(std::string_view sql) { return Stmt(raw(), sql); }
  // Runs one statement with parameters; returns the number of rows changed.
  int64_t run(std::string_view sql, const std::vector<Value>& params = {});
  int64_t last_id();
  int64_t changes();  // rows changed by the last statement
  // First column of the first row, or nullopt.
  std::optional<int64_t> scalar(std::string_view sql, const std::vector<Value>& params = {});
  std::optional<std::string> scalar_text(std::string_view sql, const std::vector<Value>& params = {});

  // BEGIN IMMEDIATE/COMMIT guard: rolls back when destroyed without commit(). Taking the
  // write lock at BEGIN makes a check and the change it allows one step that no other
  // writer can come between (a deferred transaction could fail to upgrade instead).
  class Tx {
   public:
    explicit Tx(Db& db);
    ~Tx();
    void commit();

   private:
    Db& db_;
    bool done_ = false;
  };

  sqlite3* raw();  // this thread's connection

 private:
  std::string path_;
  uint64_t serial_;  // tells connections of this Db from those of an earlier one at the same address
};

}  // namespace vs
