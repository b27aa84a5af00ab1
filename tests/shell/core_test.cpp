// The shell's core without a window: command dispatch, argument checks, the platform commands,
// the URL and origin rules, the command line and the bridge script.
#ifdef _WIN32
#include <windows.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "commands.h"
#include "shell.h"
#include "worker_pool.h"

using namespace vantory;

namespace {

// Records every answer a call gets, so a test sees "exactly one" directly.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Outcome> got;

  Reply reply(const std::string& command) {
    return Reply(command, [this](Outcome o) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(o));
      changed.notify_all();
    });
  }
  std::vector<Outcome> wait_for(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= n; });
    return got;
  }
};

struct RecordingHost : Host {
  std::vector<std::pair<std::string, Json>> events;
  std::vector<int> exits;
  WorkerPool pool{2};
  void emit(const std::string& e, Json p) override { events.emplace_back(e, std::move(p)); }
  void run_in_background(std::function<void()> t) override { pool.post(std::move(t)); }
  void request_exit(int code, std::chrono::milliseconds) override { exits.push_back(code); }
};

Outcome call(const CommandTable& table, const std::string& name, const Json& args) {
  Answers answers;
  RecordingHost host;
  table.dispatch(name, args, answers.reply(name), host);
  auto got = answers.wait_for(1);
  EXPECT_EQ(got.size(), 1u) << name;
  return got.empty() ? Outcome::failure("no answer") : got.front();
}

}  // namespace

TEST(CommandDispatch, EveryCallGetsExactlyOneAnswerNamingTheCommand) {
  CommandTable table;
  table.add("echo", [](const Json& args, Reply r, Host&) {
    auto text = string_arg(args, "echo", "text");
    if (!text) return r.reject(text.error());
    r.resolve(*text);
    r.resolve("second answer is dropped");
  });
  table.add("throws", [](const Json&, Reply, Host&) { throw std::runtime_error("boom"); });
  table.add("silent", [](const Json&, Reply, Host&) {});
  table.add("answers_then_throws", [](const Json&, Reply r, Host&) {
    r.resolve(1);
    throw std::runtime_error("late");
  });

  struct Row {
    std::string name;
    Json args;
    bool ok;
    std::string text;  // the result, or the error's expected words
  };
  const Row rows[] = {
      {"echo", {{"text", "hi"}}, true, "hi"},
      {"echo", nullptr, false, "命令 echo 缺少参数 text"},
      {"echo", Json::object(), false, "命令 echo 缺少参数 text"},
      {"echo", {{"text", 5}}, false, "命令 echo 的参数 text 类型错误"},
      {"echo", {{"text", nullptr}}, false, "命令 echo 的参数 text 类型错误"},
      {"echo", Json::array({"hi"}), false, "命令 echo 的参数应为对象"},
      {"nope", Json::object(), false, "未知命令：nope"},
      {"throws", Json::object(), false, "命令 throws 执行失败：boom"},
      {"silent", Json::object(), false, "命令 silent 未返回结果"},
      {"answers_then_throws", Json::object(), true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    Outcome o = call(table, row.name, row.args);
    EXPECT_EQ(o.ok, row.ok) << o.error;
    if (row.ok && !row.text.empty()) EXPECT_EQ(o.value, row.text);
    if (!row.ok) EXPECT_NE(o.error.find(row.text), std::string::npos) << o.error;
  }
}

TEST(CommandDispatch, WorkerThreadAnswerAndEventsReachTheHost) {
  CommandTable table;
  table.add("slow", [](const Json&, Reply r, Host& host) {
    host.run_in_background([r, &host] {
      host.emit("update://progress", {{"percent", 100}});
      host.request_exit(0, std::chrono::milliseconds(800));
      r.resolve("/done");  // last: the test reads what the task did once the answer is in
    });
  });
  Answers answers;
  RecordingHost host;
  table.dispatch("slow", Json::object(), answers.reply("slow"), host);
  auto got = answers.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "/done");
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].first, "update://progress");
  EXPECT_EQ(host.exits, std::vector<int>{0});
}

// What reaches the native side from a page, judged before any command runs: only a JSON object
// with this launch's key and a string command is dispatched; its args go to the command as
// they are (the command's own checks answer a malformed one).
TEST(BridgeMessage, OnlyTheKeyAndAStringCommandReachTheTable) {
  CommandTable table;
  std::vector<Json> ran;
  table.add("echo", [&ran](const Json& args, Reply r, Host&) {
    ran.push_back(args);
    auto text = string_arg(args, "echo", "text");
    if (!text) return r.reject(text.error());
    r.resolve(*text);
  });
  const std::string refused = bridge_refusal;
  struct Row {
    std::string message;
    bool ok;
    std::string answer;  // the value, or the whole error
  };
  const Row rows[] = {
      {R"({"key":"k3y","cmd":"echo","args":{"text":"hi"}})", true, "hi"},
      // The right key, but no command or not a string one: refused like a stranger.
      {R"({"key":"k3y"})", false, refused},
      {R"({"key":"k3y","args":{"text":"hi"}})", false, refused},
      {R"({"key":"k3y","cmd":null})", false, refused},
      {R"({"key":"k3y","cmd":7})", false, refused},
      {R"({"key":"k3y","cmd":["echo"]})", false, refused},
      {R"({"key":"k3y","cmd":{"name":"echo"}})", false, refused},
      // A string command that is not in the table, or a near miss of one.
      {R"({"key":"k3y","cmd":""})", false, "未知命令："},
      {R"({"key":"k3y","cmd":"ECHO"})", false, "未知命令：ECHO"},
      {R"({"key":"k3y","cmd":"echo\u0000"})", false, std::string("未知命令：echo") + '\0'},
      // The right command with malformed args: the command's own answer.
      {R"({"key":"k3y","cmd":"echo"})", false, "命令 echo 缺少参数 text"},
      {R"({"key":"k3y","cmd":"echo","args":null})", false, "命令 echo 缺少参数 text"},
      {R"({"key":"k3y","cmd":"echo","args":"text"})", false, "命令 echo 的参数应为对象"},
      {R"({"key":"k3y","cmd":"echo","args":[{"text":"hi"}]})", false, "命令 echo 的参数应为对象"},
      {R"({"key":"k3y","cmd":"echo","args":{"text":{"toString":"hi"}}})", false, "命令 echo 的参数 text 类型错误：应为字符串"},
      // Wrong, missing or mistyped key; not an object; not JSON.
      {R"({"key":"K3Y","cmd":"echo","args":{"text":"hi"}})", false, refused},
      {R"({"key":"k3y ","cmd":"echo","args":{"text":"hi"}})", false, refused},
      {R"({"cmd":"echo","args":{"text":"hi"}})", false, refused},
      {R"({"key":null,"cmd":"echo","args":{"text":"hi"}})", false, refused},
      {R"({"key":["k3y"],"cmd":"echo","args":{"text":"hi"}})", false, refused},
      {R"(["k3y","echo"])", false, refused},
      {R"("k3y")", false, refused},
      {R"({"key":"k3y","cmd":"echo","args":{"text":"hi"})", false, refused},
      {"", false, refused},
      // Not UTF-8 (a lone surrogate as the page's engine might write it): its own answer.
      {"{\"key\":\"k3y\",\"cmd\":\"echo\",\"args\":{\"text\":\"\xED\xA0\xBD\"}}", false, bridge_message_not_text},
      {"\xFF", false, bridge_message_not_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    RecordingHost host;
    std::vector<Outcome> answers;
    const size_t ran_before = ran.size();
    dispatch_bridge_message(row.message, "k3y", table, host, [&answers](Outcome o) { answers.push_back(std::move(o)); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ok, row.ok);
    if (row.ok) EXPECT_EQ(answers[0].value, row.answer);
    else EXPECT_EQ(answers[0].error, row.answer);
    if (row.answer == refused) EXPECT_EQ(ran.size(), ran_before) << "a refused message ran the command";
  }
}

// The pool behind every blocking command, from many threads at once: each task runs exactly
// once, as many run side by side as there are threads, and a pool that goes away while a task
// is running leaves that task whole.
TEST(WorkerPool, ConcurrentCallsEachRunOnceAndSideBySide) {
  constexpr unsigned kThreads = 3;
  {
    WorkerPool pool(kThreads);
    // Side by side: each of these tasks waits until all of them have started.
    std::mutex m;
    std::condition_variable cv;
    unsigned started = 0, met = 0;
    for (unsigned i = 0; i < kThreads; ++i)
      pool.post([&] {
        std::unique_lock l(m);
        ++started;
        cv.notify_all();
        if (cv.wait_for(l, std::chrono::seconds(30), [&] { return started == kThreads; })) ++met;
        cv.notify_all();
      });
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return met == kThreads; });
    EXPECT_EQ(met, kThreads) << "fewer tasks ran at once than the pool has threads";
  }

  // Many callers at once, through the command table as the window posts them.
  CommandTable table;
  std::vector<std::atomic<int>> runs(800);
  table.add("count", [&runs](const Json& args, Reply r, Host& host) {
    const size_t i = args.at("i").get<size_t>();
    host.run_in_background([&runs, i, r] {
      runs[i].fetch_add(1);
      r.resolve(i);
    });
  });
  Answers answers;
  {
    RecordingHost host;
    std::vector<std::thread> callers;
    for (size_t t = 0; t < 8; ++t)
      callers.emplace_back([&, t] {
        for (size_t i = t; i < runs.size(); i += 8) table.dispatch("count", {{"i", i}}, answers.reply("count"), host);
      });
    for (auto& c : callers) c.join();
    auto got = answers.wait_for(runs.size());
    ASSERT_EQ(got.size(), runs.size());
    std::vector<bool> seen(runs.size());
    for (const auto& o : got) {
      ASSERT_TRUE(o.ok) << o.error;
      seen[o.value.get<size_t>()] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(runs.size()));
  }
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;

  // The pool goes (the window closed) while a task still runs: the task finishes unharmed,
  // and a task that had not started yet is dropped without running.
  std::atomic<int> finished{0}, late{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  {
    WorkerPool pool(1);
    pool.post([&, released] {
      running.set_value();
      released.wait();
      std::vector<char> work(1 << 20, 'x');  // uses the heap after the pool is gone
      finished = work.back() == 'x' ? 1 : 2;
    });
    pool.post([&] { late = 1; });
    running.get_future().wait();
  }
  release.set_value();
  for (int i = 0; i < 3000 && finished == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(late.load(), 0);
}

TEST(CommandArgs, NullableStringAcceptsNullButMustBePresent) {
  auto present = nullable_string_arg({{"expectedSha256", nullptr}}, "download_update", "expectedSha256");
  ASSERT_TRUE(present);
  EXPECT_FALSE(present->has_value());
  auto text = nullable_string_arg({{"expectedSha256", "ab"}}, "download_update", "expectedSha256");
  ASSERT_TRUE(text);
  EXPECT_EQ(**text, "ab");
  EXPECT_EQ(nullable_string_arg(Json::object(), "download_update", "expectedSha256").error(),
            "命令 download_update 缺少参数 expectedSha256");
  EXPECT_NE(nullable_string_arg({{"expectedSha256", 1}}, "download_update", "expectedSha256").error().find("类型错误"),
            std::string::npos);
}

TEST(OpenUrlRule, AcceptsOnlyMailtoTelAndHttpWithSomethingAfterAWordCharacter) {
  // The rule needs one word character after the scheme and at least one more character:
  // "https://x" alone is refused, "https://xy" accepted.
  const std::pair<const char*, bool> rows[] = {
      {"mailto:a", false},        {"mailto:ab", true},        {"mailto:a@b.cn", true},
      {"tel:1", false},           {"tel:10086", true},        {"https://x", false},
      {"https://xy", true},       {"https://example.com", true}, {"http://x", false},
      {"http://example.com/a?b", true}, {"ftp://example.com", false}, {"javascript:alert(1)", false},
      {"file:///etc/passwd", false}, {"https://", false},     {"https:///x", false},
      {"HTTPS://example.com", false}, {"Mailto:ab", false},   {"TEL:10086", false},
      {" https://example.com", false}, {"", false},           {"vantory://localhost/", false},
      // After the word character any character but a line break counts.
      {"https://a b", true},      {"https://_/", true},       {"https://a\nb", false},
      {"https://ab\n", true},     {"tel:1\r2", false},        {"https://\xc3\xa9x", false},
  };
  for (const auto& [target, allowed] : rows) EXPECT_EQ(open_url_allowed(target), allowed) << target;

  // Long addresses (a page or the server's update_url may send any length): the check takes
  // time in proportion to the text and no stack, so the answer is the short one's.
  const std::string word(1'000'000, 'a');
  const std::pair<std::string, bool> long_rows[] = {
      {"https://" + word.substr(0, 60'000), true},
      {"https://" + word, true},
      {"mailto:" + word, true},
      {"https://a/" + std::string(60'000, '/'), true},
      {"ftp://" + word, false},
      {"https://a\n" + word, false},
      {"https://\r" + word, false},
      {"https://" + std::string(1'000'000, '/'), false},
  };
  for (const auto& [target, allowed] : long_rows)
    EXPECT_EQ(open_url_allowed(target), allowed) << target.substr(0, 16) << "... of " << target.size();
}

TEST(PreferredLanguages, MapsLocaleNamesToTagsAndFallsBackToChinese) {
  using List = std::vector<std::string>;
  const std::pair<List, List> rows[] = {
      // What g_get_language_names() gives for LANG=zh_CN.UTF-8 and LANG=en_US.UTF-8.
      {{"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, {"zh-CN", "zh"}},
      {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, {"en-US", "en"}},
      // LANGUAGE=zh_TW:en; modifiers dropped, a numeric region kept.
      {{"zh_TW", "zh", "en", "C"}, {"zh-TW", "zh", "en"}},
      {{"sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"}, {"sr-RS", "sr"}},
      {{"es_419.UTF-8", "es_419", "es", "C"}, {"es-419", "es"}},
      // No real language: the product's own.
      {{"C"}, {"zh-CN"}},
      {{"C.UTF-8", "C"}, {"zh-CN"}},
      {{"POSIX", "C"}, {"zh-CN"}},
      {{}, {"zh-CN"}},
      // Garbage is not handed to the engine.
      {{"x", "toolong_US", "en_U5", "de-DE", "C"}, {"zh-CN"}},
  };
  for (const auto& [names, tags] : rows) EXPECT_EQ(preferred_languages(names), tags) << ::testing::PrintToString(names);
}

TEST(AppOrigin, ComparesSchemeAndHostExactly) {
#ifdef _WIN32
  const std::pair<const char*, bool> rows[] = {
      {"https://vantory.localhost/", true},
      {"https://vantory.localhost/index.html#/login", true},
      {"https://vantory.localhost", true},
      {"https://vantory.localhost.evil.com/", false},
      {"https://vantory.localhost:8443/", false},
      {"https://user@vantory.localhost/", false},
      {"http://vantory.localhost/", false},
      {"HTTPS://vantory.localhost/", false},
      {"vantory://localhost/", false},
      {"about:blank", false},
  };
#else
  const std::pair<const char*, bool> rows[] = {
      {"vantory://localhost/", true},
      {"vantory://localhost/index.html#/login", true},
      {"vantory://localhost", true},
      {"vantory://localhost?x", true},
      {"vantory://localhost.evil.com/", false},
      {"vantory://localhostx/", false},
      {"vantory://localhost:8080/", false},
      {"vantory://user@localhost/", false},
      {"vantory://evil/localhost/", false},
      {"VANTORY://localhost/", false},
      {"https://localhost/", false},
      {"https://vantory.localhost/", false},
      {"about:blank", false},
      {"data:text/html,vantory://localhost/", false},
  };
#endif
  for (const auto& [uri, ok] : rows) EXPECT_EQ(is_app_origin(uri), ok) << uri;
}

TEST(Options, ParsesTheFourOptionsAndRefusesTheRest) {
  auto o = parse_options({"--server-url", "https://127.0.0.1:8443", "--trust-cert=/tmp/c.pem", "--screenshot",
                          "/tmp/s.png", "--automation"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->server_url, "https://127.0.0.1:8443");
  EXPECT_EQ(o->trust_cert, std::filesystem::path("/tmp/c.pem"));
  EXPECT_EQ(o->screenshot, std::filesystem::path("/tmp/s.png"));
  EXPECT_TRUE(o->automation);

  auto none = parse_options({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->server_url || none->trust_cert || none->screenshot || none->automation);

  const std::vector<std::vector<std::string>> bad = {
      {"--server-url"}, {"--server-url="}, {"--bogus"}, {"--automation=yes"}, {"file.txt"}};
  for (const auto& args : bad) EXPECT_FALSE(parse_options(args)) << args[0];
}

TEST(UserDataDir, XdgFirstThenHomeThenNothing) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(user_data_dir(env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/x/com.vantory.desktop");
  EXPECT_EQ(user_data_dir(env({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})), "/h/.local/share/com.vantory.desktop");
  // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
  EXPECT_EQ(user_data_dir(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})), "/h/.local/share/com.vantory.desktop");
  EXPECT_TRUE(user_data_dir(env({})).empty());
}

// The process's own environment, as the platform code reads it (on Windows the system's, which the
// C runtime's copy does not follow).
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value);
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}
bool has_env(const char* name) {
#ifdef _WIN32
  return GetEnvironmentVariableA(name, nullptr, 0) > 0;
#else
  return std::getenv(name) != nullptr;
#endif
}

TEST(TestHooks, HonouredOnlyUnderAutomation) {
  for (bool automation : {true, false}) {
    for (const char* name : test_hook_variables) set_env(name, "/tmp/hook");
    Options options;
    options.automation = automation;
    forget_test_hooks_unless_automated(options);
    for (const char* name : test_hook_variables) EXPECT_EQ(has_env(name), automation) << name;
  }
  for (const char* name : test_hook_variables) set_env(name, nullptr);
}

TEST(BridgeScript, CarriesKeyAndServerUrlAsJson) {
  const std::string tmpl = "(function(c){})(__VANTORY_BRIDGE_CONFIG__);";
  auto with_url = bridge_script(tmpl, "k1", std::string("https://a.b/\"</script>\u2028"), std::string("vantory-c1"));
  auto open = with_url.find("})(") + 3;
  auto config = Json::parse(with_url.substr(open, with_url.rfind(");") - open));
  EXPECT_EQ(config["key"], "k1");
  EXPECT_EQ(config["serverUrl"], "https://a.b/\"</script>\u2028");
  EXPECT_EQ(config["maxMessageLength"], max_bridge_message_length);
  EXPECT_EQ(config["tooLarge"], bridge_message_too_large);
  EXPECT_EQ(config["channel"], "vantory-c1");
  EXPECT_EQ(with_url.find("\u2028"), std::string::npos) << "line separators must be escaped in script text";
  auto bare = bridge_script(tmpl, "k", std::nullopt);
  EXPECT_NE(bare.find("\"serverUrl\":null"), std::string::npos);
  EXPECT_NE(bare.find("\"channel\":null"), std::string::npos);
  EXPECT_THROW(bridge_script("no slot", "k", std::nullopt), std::runtime_error);
  EXPECT_NE(random_key(), random_key());
}

TEST(ShellCommands, PlatformCommandsCheckArgumentsBeforeTouchingThePlatform) {
  std::vector<std::string> opened;
  std::vector<bool> themes;
  Facilities f;
  f.open_with_default_handler = [&](const std::string& url) -> Result<bool> {
    opened.push_back(url);
    return true;
  };
  f.set_dark_theme = [&](bool dark) { themes.push_back(dark); };
  f.protect = [](const std::string& t) -> Result<std::string> { return "P" + t; };
  f.unprotect = [](const std::string& t) -> Result<std::string> {
    if (t.rfind("P", 0) != 0) return Result<std::string>::fail("文本未受保护");
    return t.substr(1);
  };
  CommandTable table;
  register_shell_commands(table, f);

  EXPECT_EQ(call(table, "get_app_version", Json::object()).value, VANTORY_VERSION);
  EXPECT_EQ(call(table, "get_app_version", nullptr).value, VANTORY_VERSION);

  EXPECT_TRUE(call(table, "open_url", {{"url", "https://example.com"}}).ok);
  Outcome ftp = call(table, "open_url", {{"url", "ftp://example.com"}});
  EXPECT_FALSE(ftp.ok);
  EXPECT_EQ(ftp.error, "不允许打开该链接：ftp://example.com");
  EXPECT_FALSE(call(table, "open_url", Json::object()).ok);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com"});

  EXPECT_TRUE(call(table, "set_window_theme", {{"theme", "dark"}}).ok);
  EXPECT_TRUE(call(table, "set_window_theme", {{"theme", "light"}}).ok);
  Outcome bad = call(table, "set_window_theme", {{"theme", "Dark"}});
  EXPECT_NE(bad.error.find("set_window_theme"), std::string::npos);
  EXPECT_EQ(themes, (std::vector<bool>{true, false}));

  EXPECT_EQ(call(table, "protect_text", {{"text", "tok"}}).value, "Ptok");
  EXPECT_EQ(call(table, "unprotect_text", {{"text", "Ptok"}}).value, "tok");
  EXPECT_EQ(call(table, "unprotect_text", {{"text", "tok"}}).error, "文本未受保护");
  EXPECT_NE(call(table, "protect_text", {{"text", 1}}).error.find("protect_text"), std::string::npos);
}
