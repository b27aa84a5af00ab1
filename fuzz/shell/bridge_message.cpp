// A message as a page posts it, through the real bridge dispatch with a test command table:
// whatever the text, exactly one answer, and its envelope is JSON the page can read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "commands.h"
#include "shell.h"

namespace {

using namespace vantory;

// Runs each background task at once on the calling thread, so a "later" command has resolved
// before dispatch returns and the answer count can be checked right after the call; emit still
// serialises the payload, replacing invalid UTF-8, so that arbitrary bytes in the arguments pass
// through the JSON dump without an exception.
struct InlineHost : Host {
  void emit(const std::string&, Json payload) override { (void)payload.dump(-1, ' ', true, Json::error_handler_t::replace); }
  void run_in_background(std::function<void()> task) override { task(); }
  void request_exit(int, std::chrono::milliseconds) override {}
};

// Built once per process and shared by every input: one command for each way a handler can end,
// which is resolving with a string, with a string or null, from a background task after an event,
// throwing, or returning without any answer.
const CommandTable& table() {
  static const CommandTable t = [] {
    CommandTable t;
    t.add("echo", [](const Json& args, Reply r, Host&) {
      auto text = string_arg(args, "echo", "text");
      if (!text) return r.reject(text.error());
      r.resolve(*text);
    });
    t.add("maybe", [](const Json& args, Reply r, Host&) {
      auto v = nullable_string_arg(args, "maybe", "value");
      if (!v) return r.reject(v.error());
      r.resolve(*v ? Json(**v) : Json(nullptr));
    });
    t.add("later", [](const Json& args, Reply r, Host& host) {
      host.run_in_background([r, args, &host] {
        host.emit("update://progress", args);
        r.resolve(args);
      });
    });
    // Neither this handler nor the next one answers by itself, yet the check below still demands
    // exactly one answer for them.
    t.add("throws", [](const Json&, Reply, Host&) { throw std::runtime_error("boom"); });
    t.add("silent", [](const Json&, Reply, Host&) {});
    return t;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  InlineHost host;
  int answers = 0;
  dispatch_bridge_message(text, "k3y", table(), host, [&](Outcome o) {
    ++answers;
    auto envelope = Json::parse(reply_envelope(o), nullptr, false);
    if (!envelope.is_object() || !envelope.contains("ok")) __builtin_trap();
  });
  // Whatever the text, the envelope callback must have run exactly once: zero or two answers both
  // fail.
  if (answers != 1) __builtin_trap();
  return 0;
}
