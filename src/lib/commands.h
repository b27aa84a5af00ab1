// The shell's command table and the services a command may use.
//
// How a command is written (this is all a command module needs to know):
//
//   void register_my_commands(vantory::CommandTable& table) {
//     // Answers at once, on the window's (main) thread.
//     table.add("get_thing", [](const vantory::Json& args, vantory::Reply reply, vantory::Host&) {
//       auto path = vantory::string_arg(args, "get_thing", "path");   // reads and checks one key
//       if (!path) return reply.reject(path.error());
//       reply.resolve(*path);
//     });
//     // Runs long work on the worker pool and answers later, from that thread.
//     table.add("fetch", [](const vantory::Json& args, vantory::Reply reply, vantory::Host& host) {
//       host.run_in_background([reply, &host]() mutable {
//         host.emit("update://progress", {{"downloaded", 1}});   // delivered on the main thread
//         reply.resolve("/some/path");                           // any thread
//       });
//     });
//   }
//
// Guarantees the bridge gives every command:
// - The handler is called on the main thread. It may answer before it returns, or keep (copy or
//   move) the Reply and answer later from any thread; the answer reaches the page on the main
//   thread.
// - Every call gets exactly one answer: the first resolve/reject wins, later ones are ignored;
//   a Reply dropped without an answer rejects with "命令 {name} 未返回结果"; a handler that throws
//   rejects with "命令 {name} 执行失败：{what}". An unknown name rejects with "未知命令：{name}".
// - The page sees a rejection as one string, unchanged (so reject with the exact user-facing text).
//
// Nothing here includes a GTK header: commands are tested without a window (see
// tests/shell/commands_test.cpp for a recording Host to copy).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantory {

using Json = nlohmann::ordered_json;  // keeps payload keys in the order they were written (progress events)

// A command's answer: its JSON result, or the one message string the page is rejected with.
struct Outcome {
  bool ok = false;
  Json value;         // meaningful when ok
  std::string error;  // meaningful when !ok

  static Outcome success(Json v) { return {true, std::move(v), {}}; }
  static Outcome failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// An expected failure carried as a value: either T or the message the caller will show.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Result fail(std::string message) { return Result(std::move(message), 0); }
  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::string message, int) : error_(std::move(message)) {}
  std::optional<T> value_;
  std::string error_;
};

// The one answer to one call. Cheap to copy; all copies share the call; thread-safe.
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;
  // `command` names the call in the fallback messages; `sink` receives the single outcome
  // (the bridge's sink hands it to the main thread).
  Reply(std::string command, Sink sink);

  void resolve(Json value) const;          // answers with a result (null for "no result")
  void reject(std::string message) const;  // answers with an error string
  void complete(Outcome outcome) const;    // either of the above
  bool done() const;                       // true once answered
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the running shell offers a command. Every method may be called from any thread.
class Host {
 public:
  virtual ~Host() = default;
  // Delivers {payload} to every page listener of `event` on the main thread; a failure to
  // deliver is ignored and never reported to the caller.
  virtual void emit(const std::string& event, Json payload) = 0;
  // Runs `task` on the worker pool (threads that may block).
  virtual void run_in_background(std::function<void()> task) = 0;
  // Ends the program with `exit_code` once `delay` has passed (the event loop stops, the window
  // closes). Running background tasks are not waited for.
  virtual void request_exit(int exit_code, std::chrono::milliseconds delay) = 0;
};

using Handler = std::function<void(const Json& args, Reply reply, Host& host)>;

// Name → handler. Filled before the window exists, read-only afterwards.
class CommandTable {
 public:
  // Adds or replaces the command `name`.
  void add(std::string name, Handler handler);
  bool contains(std::string_view name) const;
  // Runs `name` with `args` (a JSON object; null counts as {}), answering through `reply`
  // exactly once whatever happens (unknown name, non-object args, throwing handler).
  void dispatch(const std::string& name, const Json& args, const Reply& reply, Host& host) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Argument readers: each names the command and the key in its error text.
//   missing key        → "命令 {command} 缺少参数 {key}"
//   wrong JSON type    → "命令 {command} 的参数 {key} 类型错误：应为{字符串|字符串或 null}"
Result<std::string> string_arg(const Json& args, std::string_view command, std::string_view key);
// A key that must be present and is a string or null (null → empty optional).
Result<std::optional<std::string>> nullable_string_arg(const Json& args, std::string_view command,
                                                       std::string_view key);

}  // namespace vantory
