/*
 * Implements the one-answer Reply and the command table. Every copy of a Reply shares one State,
 * whose atomic done flag lets only the first complete reach the sink. If the last copy dies
 * unanswered, the State destructor sends a failure instead. dispatch looks up the handler and
 * turns an unknown name, non-object arguments or a thrown exception into a rejection. The argument
 * readers return Result values whose messages name the command and the key.
 */
#include "commands.h"

#include <atomic>
#include <exception>

namespace vantory {

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  // The last copy of a Reply going away unanswered still owes the page its one answer.
  ~State() {
    // This uses the same gate as complete, so a destructor and a late answer never both send. Sink
    // exceptions are swallowed because a destructor must not throw.
    if (!done.exchange(true) && sink) {
      try {
        sink(Outcome::failure("命令 " + command + " 未返回结果"));
      } catch (...) {
      }
    }
  }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Reply::complete(Outcome outcome) const {
  // exchange returns the previous value atomically, so among racing callers only one sees false
  // and calls the sink.
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(outcome));
}
void Reply::resolve(Json value) const { complete(Outcome::success(std::move(value))); }
void Reply::reject(std::string message) const { complete(Outcome::failure(std::move(message))); }
bool Reply::done() const { return state_->done.load(); }
const std::string& Reply::command() const { return state_->command; }

void CommandTable::add(std::string name, Handler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

// std::less<> is transparent, so a string_view is looked up without building a std::string.
bool CommandTable::contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

void CommandTable::dispatch(const std::string& name, const Json& args, const Reply& reply, Host& host) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return reply.reject("未知命令：" + name);
  if (!args.is_null() && !args.is_object()) return reply.reject("命令 " + name + " 的参数应为对象");
  // The conditional yields a temporary, either an empty object or a copy of args, and the const
  // reference extends its life through the call.
  const Json& given = args.is_null() ? Json::object() : args;
  try {
    // A handler that rejects and then throws keeps its own answer; the reject in the catch is
    // ignored.
    it->second(given, reply, host);
  } catch (const std::exception& e) {
    reply.reject("命令 " + name + " 执行失败：" + e.what());
  } catch (...) {
    reply.reject("命令 " + name + " 执行失败：未知错误");
  }
}

namespace {
std::string missing(std::string_view command, std::string_view key) {
  return "命令 " + std::string(command) + " 缺少参数 " + std::string(key);
}
std::string mistyped(std::string_view command, std::string_view key, std::string_view expected) {
  return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 类型错误：应为" + std::string(expected);
}
}  // namespace

Result<std::string> string_arg(const Json& args, std::string_view command, std::string_view key) {
  // Non-object args are reported as a missing key, the same as an absent one.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) return Result<std::string>::fail(missing(command, key));
  if (!it->is_string()) return Result<std::string>::fail(mistyped(command, key, "字符串"));
  return it->get<std::string>();
}

Result<std::optional<std::string>> nullable_string_arg(const Json& args, std::string_view command,
                                                       std::string_view key) {
  using R = Result<std::optional<std::string>>;
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) return R::fail(missing(command, key));
  // A present null gives an empty optional; an absent key is still an error.
  if (it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return R::fail(mistyped(command, key, "字符串或 null"));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace vantory
