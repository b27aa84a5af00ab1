// A thin RAII wrapper over one SQLite connection. Every statement is prepared
// and bound; no SQL text is ever built from request data.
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
  Db() = default;
  ~Db();
  void open(const std::string& path);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);  // several statements, no parameters
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  // Runs one statement with parameters; returns the number of rows changed.
  int64_t run(std::string_view sql, const std::vector<Value>& params = {});
  int64_t last_id() const;
  int64_t changes() const;  // rows changed by the last statement
  // First column of the first row, or nullopt.
  std::optional<int64_t> scalar(std::string_view sql, const std::vector<Value>& params = {});
  std::optional<std::string> scalar_text(std::string_view sql, const std::vector<Value>& params = {});

  // BEGIN/COMMIT guard: rolls back when destroyed without commit().
  class Tx {
   public:
    explicit Tx(Db& db);
    ~Tx();
    void commit();

   private:
    Db& db_;
    bool done_ = false;
  };

  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vs
