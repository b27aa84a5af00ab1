// install_update: which paths may start, and a real detached start through the command table.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "signing.h"
#include "tls_server.h"
#include "updater.h"
#include "updater_hooks.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace up = vantory::updater;

namespace {

// A Host that records what commands ask of the shell.
struct RecordingHost : vantory::Host {
  // Guards events and exits, because emit and request_exit can be called from the threads that
  // run_in_background starts while the test thread also uses the host.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload text
  // One entry per request_exit call, as (exit code, delay). A successful start is expected to add
  // exactly one entry of (0, 800ms), and a refusal is expected to add none.
  std::vector<std::pair<int, std::chrono::milliseconds>> exits;
  // Each task runs as soon as it is emplaced here, not later. Callers join and clear this list
  // before they read results.
  std::vector<std::thread> workers;
  void emit(const std::string& event, vantory::Json payload) override {
    std::lock_guard l(m);
    // Payloads are kept as dumped text so that tests can compare them by string, for example the
    // ready event against Json({{"path", path}}).dump().
    events.emplace_back(event, payload.dump());
  }
  void run_in_background(std::function<void()> task) override { workers.emplace_back(std::move(task)); }
  void request_exit(int code, std::chrono::milliseconds delay) override {
    std::lock_guard l(m);
    exits.emplace_back(code, delay);
  }
  ~RecordingHost() override {
    // A std::thread that is still joinable calls std::terminate when it is destroyed, so any
    // worker that a test left running is joined here.
    for (auto& w : workers) w.join();
  }
};

// Holds whatever outcome a command's Reply delivers, whether from the dispatching thread or from a
// worker. The outcome stays empty until the reply fires, which lets a test tell "answered at once"
// apart from "not answered yet".
struct Answer {
  std::mutex m;
  std::optional<vantory::Outcome> outcome;
  // The Reply captures this Answer by pointer, so the Answer must outlive the dispatch and any
  // worker that may still answer through it.
  vantory::Reply reply(const std::string& name) {
    return vantory::Reply(name, [this](vantory::Outcome o) {
      std::lock_guard l(m);
      outcome = std::move(o);
    });
  }
};

void write_script(const fs::path& p, const std::string& body) {
  // The temporary ofstream is flushed and closed at the end of this statement, before the
  // permissions are set.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  // owner_all replaces the whole mode with rwx for the owner only, so the script can be executed
  // directly.
  fs::permissions(p, fs::perms::owner_all);
}

// Polls pred every 20 ms until it holds or the limit passes, then checks it once more. That last
// check catches a condition that became true during the final sleep. With the 10 s default this is
// about 500 polls.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (pred()) return true;
  return pred();
}

// Processes whose command line names a file under `dir` (a started script runs as "sh <path>").
std::vector<std::string> processes_running_from(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overload means a /proc that cannot be read yields no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit entries in /proc are processes; names such as self are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // cmdline separates arguments with NUL bytes. Turning them into spaces makes
    // "sh\0<root>/other/setup.exe" searchable as "sh <root>/other/setup.exe".
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(dir.string()) != std::string::npos) {
      // Each hit is kept as "pid: cmdline" so that a failing EXPECT_EQ prints exactly what was
      // started.
      found.push_back(pid + ": " + cmd);
      kill(std::stoi(pid), SIGKILL);  // a fault found; do not leave it behind
    }
  }
  return found;
}

class Install : public ::testing::Test {
protected:
  void SetUp() override {
    // The root name carries the pid and the test name, so separate test runs and separate tests
    // never share files. remove_all then clears whatever an earlier crashed run left behind.
    root = fs::temp_directory_path() / ("vantory-inst-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    data = root / "data";
    updates = data / "updates";
    // create_directories also creates root and data. updates is the folder these tests pass to
    // install_update as the allowed directory.
    fs::create_directories(updates);
  }
  // This only deletes files. The tests that scan /proc kill any process they find started from
  // root.
  void TearDown() override { fs::remove_all(root); }
  fs::path root, data, updates;
};

TEST_F(Install, RefusedPaths) {
  // A refused script, had it been started, would still be running when the call returns: the
  // call answers only once the exec has happened (or failed), and the script then waits.
  auto trap = [&](const fs::path& p) {
    // Each trap creates root/ran if it is ever executed and then stays alive for 30 s. Both the
    // marker file and the /proc scan at the end would therefore reveal a start.
    fs::create_directories(p.parent_path());
    write_script(p, "touch '" + (root / "ran").string() + "'\nsleep 30\n");
  };
  trap(root / "other" / "setup.exe");
  // updates2 and updates-old begin with the allowed folder's name, so their refusal shows that
  // containment compares whole path components rather than a string prefix.
  trap(root / "data" / "updates2" / "setup.exe");
  trap(root / "data" / "updates-old" / "setup.exe");
  // This link's name lies inside the folder but its target is outside, and it is expected to be
  // refused like the target itself.
  fs::create_symlink(root / "other" / "setup.exe", updates / "link.exe");
  // plain.exe passes every path rule and is this row's own recorded download, but it has no
  // execute bit. The start fails, and the OS text for EACCES ends the message.
  std::ofstream(updates / "plain.exe") << "not executable";
  fs::permissions(updates / "plain.exe", fs::perms::owner_read | fs::perms::owner_write);

  // Each row pairs a path with the exact error it must produce: path refusals, "missing package"
  // for the folder itself, a trailing slash, an absent file or an empty string, and finally an
  // exec failure.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {(root / "other" / "setup.exe").string(), "不允许从该路径启动安装器"},
      {(root / "data" / "updates2" / "setup.exe").string(), "不允许从该路径启动安装器"},
      {(root / "data" / "updates-old" / "setup.exe").string(), "不允许从该路径启动安装器"},
      {(updates / ".." / ".." / "other" / "setup.exe").string(), "不允许从该路径启动安装器"},
      {(updates / ".." / "updates2" / "setup.exe").string(), "不允许从该路径启动安装器"},
      {(updates / "link.exe").string(), "不允许从该路径启动安装器"},
      {updates.string(), "安装包不存在"},
      {(updates / "").string(), "安装包不存在"},
      {(updates / "missing.exe").string(), "安装包不存在"},
      {"", "安装包不存在"},
      {(updates / "plain.exe").string(), "启动安装器失败：Permission denied"},
  };
  for (const auto& [path, message] : rows) {
    SCOPED_TRACE(path);
    // As if the file itself were this launch's download: the path rules alone decide.
    std::optional<up::Downloaded> last;
    // sha256_file gives nothing for absent or unhashable paths, and last stays empty in that case.
    // When it does give a hash, last names this exact path and hash, so only the path rules can
    // refuse the row.
    if (auto sha = up::sha256_file(path)) last = up::Downloaded{path, *sha};
    auto r = up::install_update(path, updates, last, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
  // The folder itself must resolve; a missing one is reported with the OS text.
  auto gone = up::install_update((root / "other" / "setup.exe").string(), root / "no-such-folder", std::nullopt, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "解析更新目录失败：No such file or directory");

  // This scan runs after all rows, and each trap's sleep 30 keeps any started one visible to it.
  EXPECT_EQ(processes_running_from(root), std::vector<std::string>{}) << "a refused installer was started";
  EXPECT_FALSE(fs::exists(root / "ran")) << "a refused installer was started";
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
std::vector<long> stat_fields(const std::string& text) {
  // The command name in parentheses may itself contain spaces or ')', so parsing starts two
  // characters past the last ')'. For example, "42 (sh) S 1 40 40 ..." yields state S, ppid 1,
  // pgrp 40, session 40.
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  in >> state >> ppid >> pgrp >> session;
  // The fields come back in the order ppid, pgrp, session, which the test reads as f[0] and f[2].
  return {ppid, pgrp, session};
}

// One launch of the shell's updater commands: a server to download from, and the table.
struct Launch {
  // Without keys: a development build's rules, whatever key this build carries.
  explicit Launch(const fs::path& data, std::vector<up::PublicKey> keys = {}, bool packaged = false)
      : server([this](httplib::Server& s, vantory::test::TlsServer&) {
          // Serves whatever serve() registered under the path after "/", and answers 404 for any
          // other name, which is how a test makes a download fail.
          s.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // This handler runs on the server's threads while the test thread may be calling
            // serve().
            std::lock_guard l(m);
            auto f = files.find(req.matches[1]);
            if (f == files.end()) return void(res.status = 404);
            res.set_content(f->second, "application/octet-stream");
          });
        }) {
    // The throwaway server's certificate is written next to data as the trust file named in
    // config, so downloads verify against this server.
    std::ofstream(data.parent_path() / "trust.pem") << server.pem();
    // The fields in order are: data folder, trust file, running version 5.2.3 (which a signed
    // installer's version must exceed), keys, and the packaged flag.
    config = {data, data.parent_path() / "trust.pem", "5.2.3", std::move(keys), packaged};
    vantory::register_updater_commands(table, config);
  }
  void serve(const std::string& name, const std::string& content) {
    std::lock_guard l(m);
    files[name] = content;
  }
  vantory::Outcome call(const std::string& name, const vantory::Json& args) {
    Answer answer;
    table.dispatch(name, args, answer.reply(name), host);
    // Joining every worker the command started means a background download has answered before its
    // outcome is read.
    for (auto& w : host.workers) w.join();
    host.workers.clear();
    // A reply that never fired yields a default Outcome, so the caller's ok check fails instead of
    // optional::value throwing.
    return answer.outcome.value_or(vantory::Outcome{});
  }
  vantory::Outcome download(const std::string& name) {
    // expectedSha256 is sent as null, one of the two types the command accepts for it.
    return call("download_update", {{"url", server.url("/" + name)}, {"expectedSha256", nullptr}});
  }
  vantory::Outcome install(const std::string& path) { return call("install_update", {{"path", path}}); }

  // m and files are declared before server, so both exist before the server's handler can run.
  std::mutex m;
  std::map<std::string, std::string> files;
  vantory::test::TlsServer server;
  vantory::UpdaterConfig config;
  vantory::CommandTable table;
  // host is declared last, so it is destroyed first and joins any leftover worker while table,
  // config and server still exist.
  RecordingHost host;
};

// Builds the text only. Unlike write_script, it sets no permissions.
std::string script(const std::string& body) { return "#!/bin/sh\n" + body; }

TEST_F(Install, StartsDetachedAndRequestsTheExit) {
  const fs::path info = root / "info", done = root / "done", args = root / "args", release = root / "release";
  // The installer reports who it is, waits until the test releases it (a minute at most, so that a
  // call that waited for it ends and fails), then proves it is still alive.
  Launch launch(data);
  // The script records its argument count, then writes its own /proc stat to a .tmp file and
  // renames it, so the test never reads a half-written file. It then polls for release up to 600 ×
  // 0.1 s and touches done.
  launch.serve("setup", script("echo \"$#\" > '" + args.string() + "'\n" + "cat /proc/$$/stat > '" + info.string() +
                               ".tmp'\n" + "mv '" + info.string() + ".tmp' '" + info.string() + "'\n" +
                               "i=0; while [ ! -e '" + release.string() +
                               "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n" + "touch '" + done.string() +
                               "'\n"));
  // The file is downloaded first because install_update starts only this launch's last checked
  // download.
  auto downloaded = launch.download("setup");
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  const fs::path file = downloaded.value.get<std::string>();
  // Reached through a link-free relative detour, as long as it resolves inside the folder.
  auto answer = launch.install((file.parent_path() / "." / file.filename()).string());
  auto& host = launch.host;

  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  ASSERT_EQ(host.exits.size(), 1u);
  EXPECT_EQ(host.exits[0].first, 0);
  // A successful start asks the host to exit with code 0 after 800 ms, instead of exiting this
  // process.
  EXPECT_EQ(host.exits[0].second, 800ms);

  ASSERT_TRUE(wait_for([&] { return fs::exists(info); })) << "the installer did not start";
  std::ifstream in(info);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto f = stat_fields(text);
  // A parent other than this process and a session of its own show that the installer was detached
  // and would outlive the app.
  EXPECT_NE(f[0], static_cast<long>(getpid())) << "the installer is still our child";
  EXPECT_NE(f[2], static_cast<long>(getsid(0))) << "the installer shares our session";
  // This is checked before release exists. A call that had waited for the child would have
  // returned only after the script's 60 s limit, when done already exists.
  EXPECT_FALSE(fs::exists(done)) << "the call waited for the installer";
  // Creating release lets the script finish, and done then shows it kept running after
  // install_update returned.
  std::ofstream(release).flush();
  EXPECT_TRUE(wait_for([&] { return fs::exists(done); })) << "the installer did not keep running";
  std::ifstream a(args);
  std::string argc;
  a >> argc;
  // $# is 0, so the installer was started with no arguments at all.
  EXPECT_EQ(argc, "0") << "the installer got arguments";
}

// install_update starts only what this launch's last download answered, unchanged since: not a
// file a page script put into the folder, nor one changed after it was checked.
TEST_F(Install, OnlyThisLaunchsCheckedDownloadStarts) {
  const fs::path ran = root / "ran";
  const std::string installer = script("touch '" + ran.string() + "'\nexit 0\n");
  Launch launch(data);
  // This is an installer-like name placed in the folder before any download. It is refused because
  // this Launch has no recorded download yet.
  write_script(updates / "VantoryDesktop_setup_1.exe", "touch '" + ran.string() + "'\n");
  auto before = launch.install((updates / "VantoryDesktop_setup_1.exe").string());
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.error, "不允许从该路径启动安装器") << "nothing was downloaded yet";

  launch.serve("setup", installer);
  auto got = launch.download("setup");
  ASSERT_TRUE(got.ok) << got.error;
  const fs::path file = got.value.get<std::string>();
  // This file is placed beside a real download and is refused: sitting in the folder is not
  // enough.
  write_script(updates / "planted.exe", "touch '" + ran.string() + "'\n");
  auto planted = launch.install((updates / "planted.exe").string());
  EXPECT_FALSE(planted.ok);
  EXPECT_EQ(planted.error, "不允许从该路径启动安装器");

  // Appending after the download changes the file's hash, so the install must fail the integrity
  // check, whose message starts with the expected hash.
  std::ofstream(file, std::ios::app) << "touch '" << (root / "changed").string() << "'\n";
  auto changed = launch.install(file.string());
  EXPECT_FALSE(changed.ok);
  EXPECT_TRUE(changed.error.starts_with("安装包完整性校验失败：期望 ")) << changed.error;

  // A download that failed leaves nothing to start, not even the one before it.
  launch.serve("setup", installer);
  // First a good download, then a failed one. The failure must clear the record of the good one.
  ASSERT_TRUE(launch.download("setup").ok);
  ASSERT_FALSE(launch.download("missing").ok);
  // The folder is recreated and the old path refilled with the very content that was downloaded,
  // yet the start is still refused because no download is recorded any more.
  fs::create_directories(updates);
  std::ofstream(file) << installer;
  fs::permissions(file, fs::perms::owner_all);
  auto after_failure = launch.install(file.string());
  EXPECT_FALSE(after_failure.ok);
  EXPECT_EQ(after_failure.error, "不允许从该路径启动安装器");

  // None of the refusals above may ask the host to exit or leave a process running.
  EXPECT_TRUE(launch.host.exits.empty());
  EXPECT_EQ(processes_running_from(root), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(ran)) << "a file that was not this launch's checked download started";
}

// A build with the publisher's key downloads and starts only a signed, newer installer.
TEST_F(Install, ASignedBuildStartsOnlyASignedNewerInstaller) {
  // These are two independent keys, and the launch trusts only ours.
  const vantory::test::TestKey ours, theirs;
  const fs::path ran = root / "ran";
  const std::string installer = script("touch '" + ran.string() + "'\nexit 0\n");
  Launch launch(data, std::vector<up::PublicKey>{ours.pub});
  launch.serve("unsigned", installer);
  launch.serve("theirs", vantory::test::signed_file(installer, theirs, "5.2.4"));
  launch.serve("same", vantory::test::signed_file(installer, ours, "5.2.3"));
  launch.serve("good", vantory::test::signed_file(installer, ours, "5.2.4"));
  // The refusals checked are: no signature, a signature by the untrusted key, and a valid
  // signature whose version 5.2.3 only equals the running version.
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"unsigned", "安装包未签名"}, {"theirs", "安装包签名无效"}, {"same", "安装包版本不高于当前版本"}}) {
    auto r = launch.download(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, message) << name;
    // Each refused download must leave the updates folder empty.
    EXPECT_TRUE(fs::is_empty(updates)) << name << ": the refused file stays";
  }
  auto good = launch.download("good");
  ASSERT_TRUE(good.ok) << good.error;
  auto started = launch.install(good.value.get<std::string>());
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(wait_for([&] { return fs::exists(ran); })) << "the signed installer did not start";
  EXPECT_EQ(launch.host.exits.size(), 1u);
}

// A program of the system's package (the .deb's, below /usr) never replaces itself: the console
// learns so and offers the browser; the commands refuse and touch nothing.
TEST_F(Install, AProgramOfTheSystemPackageDoesNotReplaceItself) {
  // Programs count as the system package only when their path resolves under /usr.
  // /usr/lib/vantory/../../bin resolves to /usr/bin, /usr/local is excluded, and /usrx shows the
  // comparison works on whole components.
  for (const auto& [program, packaged] : std::vector<std::pair<std::string, bool>>{
           {"/usr/bin/vantory-desktop", true},
           {"/usr/lib/vantory/../../bin/vantory-desktop", true},
           {"/usr/local/bin/vantory-desktop", false},
           {"/home/op/.local/opt/vantory-desktop/5.2.3/bin/vantory-desktop", false},
           {"/opt/vantory/vantory-desktop", false},
           {"/usrx/bin/vantory-desktop", false}})
    EXPECT_EQ(up::installed_from_system_package(program), packaged) << program;

  // Without the packaged flag the mode is "installer"; the third constructor argument switches it
  // to "package".
  EXPECT_EQ(Launch(data).call("get_update_mode", vantory::Json::object()).value, "installer");
  Launch launch(data, {}, true);
  EXPECT_EQ(launch.call("get_update_mode", vantory::Json::object()).value, "package");
  launch.serve("setup", script("exit 0\n"));
  // old.exe is placed before the calls so the test can show that neither refused command removed
  // it.
  write_script(updates / "old.exe", "exit 0\n");
  for (const auto& outcome : {launch.download("setup"), launch.install((updates / "old.exe").string())}) {
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "此程序由系统软件包安装，请通过系统的软件包管理器更新");
  }
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(updates)) left.push_back(e.path());
  // The folder must still hold only old.exe: the refused download neither emptied it nor wrote
  // into it.
  EXPECT_EQ(left, std::vector<fs::path>{updates / "old.exe"}) << "the folder was touched";
  EXPECT_TRUE(launch.host.exits.empty());
}

// --version's text is how scripts/package and the end-to-end support tell a development build
// (no publisher's key: any installer starts) from a signed one.
TEST(UpdaterCommands, VersionLineSaysWhenUpdatesAreUnsigned) {
  const vantory::test::TestKey key;
  // An empty key list adds "(unsigned updates)" to the line; a list with any key leaves the bare
  // name and version.
  EXPECT_EQ(vantory::version_line("5.2.3", std::vector<up::PublicKey>{}), "vantory-desktop 5.2.3 (unsigned updates)");
  EXPECT_EQ(vantory::version_line("5.2.3", std::vector<up::PublicKey>{key.pub}), "vantory-desktop 5.2.3");
  // Unset: this build's own keys decide.
  EXPECT_EQ(vantory::version_line("5.2.3"),
            vantory::version_line("5.2.3", std::vector<up::PublicKey>(up::builtin_update_keys().begin(),
                                                                       up::builtin_update_keys().end())));
}

// download_update through the command table: answered from a worker, events by name.
TEST(UpdaterCommands, DownloadAnswersThroughTheHost) {
  // A fixed body of 5000 bytes makes the progress figures exact.
  const std::string body(5000, 'x');
  vantory::test::TlsServer server([&body](httplib::Server& s, vantory::test::TlsServer&) {
    s.Get("/setup", [&body](const auto&, auto& res) { res.set_content(body, "application/octet-stream"); });
  });
  const fs::path data = fs::temp_directory_path() / ("vantory-cmd-" + std::to_string(getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  std::ofstream(data / "trust.pem") << server.pem();

  vantory::CommandTable table;
  vantory::UpdaterConfig config{data, data / "trust.pem", "5.2.3", std::vector<up::PublicKey>{}};
  vantory::register_updater_commands(table, config);
  // The three answers are for a valid call, a call without url, and a call whose expectedSha256 is
  // a number.
  Answer answer, missing, mistyped;
  {
    RecordingHost host;
    table.dispatch("download_update", {{"url", server.url("/setup")}, {"expectedSha256", nullptr}},
                   answer.reply("download_update"), host);
    table.dispatch("download_update", {{"expectedSha256", nullptr}}, missing.reply("download_update"), host);
    table.dispatch("download_update", {{"url", server.url("/setup")}, {"expectedSha256", 5}},
                   mistyped.reply("download_update"), host);
    // Argument errors are answered during dispatch itself; only the valid call is handed to a
    // worker.
    EXPECT_EQ(host.workers.size(), 1u) << "only the valid call goes to the worker";
    for (auto& w : host.workers) w.join();
    host.workers.clear();

    ASSERT_TRUE(answer.outcome && answer.outcome->ok) << (answer.outcome ? answer.outcome->error : "no answer");
    const std::string path = answer.outcome->value.get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), data / "updates");
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0].first, "update://progress");
    EXPECT_EQ(host.events[1].first, "update://ready");
    EXPECT_EQ(host.events[1].second, vantory::Json({{"path", path}}).dump());
    // The progress event reports all 5000 of 5000 bytes at 100 percent, with speed_bps 0.
    EXPECT_EQ(vantory::Json::parse(host.events[0].second),
              vantory::Json({{"downloaded", 5000}, {"total", 5000}, {"percent", 100.0}, {"speed_bps", 0}}));
  }
  ASSERT_TRUE(missing.outcome && !missing.outcome->ok);
  // Argument errors name both the command and the argument, and a type error also names the
  // accepted types.
  EXPECT_EQ(missing.outcome->error, "命令 download_update 缺少参数 url");
  ASSERT_TRUE(mistyped.outcome && !mistyped.outcome->ok);
  EXPECT_EQ(mistyped.outcome->error, "命令 download_update 的参数 expectedSha256 类型错误：应为字符串或 null");
  fs::remove_all(data);
}

// Every download begins by emptying the updates folder, so a second call while one runs is
// refused at once: the running one keeps its file and ends with all of it.
TEST(UpdaterCommands, ASecondDownloadWhileOneRunsIsRefused) {
  // A 256 KiB body is sent in pieces of at most 64 KiB.
  const std::string body(256 * 1024, 'y');
  vantory::test::TlsServer server([&body](httplib::Server& s, vantory::test::TlsServer& self) {
    s.Get("/setup", [&body, &self](const auto&, auto& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&body, &self](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) self.gate();  // the rest once the test allows it
                                 // Each piece starts at offset, for example 0, 65536, 131072 and
                                 // 196608. Only the first piece goes out before the gate opens, so
                                 // the first download stays running with a partial file.
                                 return sink.write(body.data() + offset, std::min<size_t>(64 * 1024, body.size() - offset));
                               });
    });
  });
  const fs::path data = fs::temp_directory_path() / ("vantory-twice-" + std::to_string(getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  std::ofstream(data / "trust.pem") << server.pem();
  vantory::CommandTable table;
  vantory::UpdaterConfig config{data, data / "trust.pem", "5.2.3", std::vector<up::PublicKey>{}};
  vantory::register_updater_commands(table, config);
  const vantory::Json args = {{"url", server.url("/setup")}, {"expectedSha256", nullptr}};
  // Returns the first non-empty file in updates. The error_code overloads tolerate the folder not
  // existing yet.
  auto partial = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "updates", ec))
      if (fs::file_size(e.path(), ec) > 0) return e.path();
    return std::nullopt;
  };

  Answer first, second, third;
  RecordingHost host;
  table.dispatch("download_update", args, first.reply("download_update"), host);
  ASSERT_TRUE(wait_for([&] { return partial().has_value(); })) << "the first download wrote nothing";
  const fs::path file = *partial();
  // The first download is blocked at the gate at this point, so this call overlaps it.
  table.dispatch("download_update", args, second.reply("download_update"), host);
  {
    // The outcome is read under the same lock that the Answer's Reply takes.
    std::lock_guard l(second.m);
    ASSERT_TRUE(second.outcome) << "the second call was not answered at once";
    EXPECT_FALSE(second.outcome->ok);
    EXPECT_EQ(second.outcome->error, "已有更新正在下载，请等待其完成");
  }
  EXPECT_EQ(host.workers.size(), 1u) << "the second call reached a worker";
  // The second call must not have emptied the folder out from under the running download.
  EXPECT_TRUE(fs::exists(file)) << "the running download's file was removed";

  server.open_gate();
  // This is the only worker, so joining it means the first download has answered.
  host.workers.front().join();
  host.workers.clear();
  ASSERT_TRUE(first.outcome && first.outcome->ok) << (first.outcome ? first.outcome->error : "no answer");
  EXPECT_EQ(first.outcome->value, file.string());
  std::ifstream in(file, std::ios::binary);
  // The whole 256 KiB must arrive even though a second call came while the download was running.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == body) << "the installer is not whole";

  // Once it has answered, the next call is taken.
  table.dispatch("download_update", args, third.reply("download_update"), host);
  for (auto& w : host.workers) w.join();
  host.workers.clear();
  ASSERT_TRUE(third.outcome && third.outcome->ok) << (third.outcome ? third.outcome->error : "no answer");
  fs::remove_all(data);
}

}  // namespace
