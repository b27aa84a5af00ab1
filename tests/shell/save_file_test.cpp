// save_text_file and open_folder without a window: the dialog and the file manager are stand-ins
// that record what they were asked; the files are real.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "save_file.h"
#include "temp_dir.h"
#include "worker_pool.h"

using namespace vantory;
using vantory::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Host1 : Host {
  WorkerPool pool{1};
  void emit(const std::string&, Json) override {}
  void run_in_background(std::function<void()> t) override { pool.post(std::move(t)); }
  void request_exit(int, std::chrono::milliseconds) override {}
};

// The save dialog stand-in: answers what the test put in `answer`, or holds the call when
// `hold` is set (a dialog still open).
struct Desk {
  std::optional<ChosenPath> answer;
  bool hold = false;
  std::function<void(ChosenPath)> held;
  std::vector<std::pair<std::string, std::string>> asked;  // title, suggested name
  std::vector<fs::path> shown;

  FileFacilities facilities() {
    return {[this](const std::string& title, const std::string& name, std::function<void(ChosenPath)> done) {
              asked.emplace_back(title, name);
              if (hold) held = std::move(done);
              else done(*answer);
            },
            [this](const fs::path& p) -> Result<bool> {
              shown.push_back(p);
              return true;
            }};
  }
};

struct Call {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> got;
  Reply reply(const std::string& name) {
    return Reply(name, [this](Outcome o) {
      std::lock_guard l(m);
      got = std::move(o);
      cv.notify_all();
    });
  }
  Outcome wait() {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return got.has_value(); });
    return got.value_or(Outcome::failure("no answer"));
  }
};

struct Commands {
  Desk desk;
  Host1 host;
  CommandTable table;
  Commands() { register_file_commands(table, desk.facilities()); }
  Outcome run(const std::string& name, const Json& args) {
    Call c;
    table.dispatch(name, args, c.reply(name), host);
    return c.wait();
  }
};

}  // namespace

TEST(SaveFile, SuggestedNamesAreBareFileNames) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"卡密-全部-全部-20261216-130501.csv", true},
      {"keys.txt", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape.csv", false},
      {"/etc/passwd", false},
      {"sub/dir.csv", false},
      {"back\\slash.csv", false},
      {"line\nbreak.csv", false},
      {std::string("nul\0.csv", 8), false},
  };
  for (const auto& r : rows) {
    auto checked = check_file_name(r.name);
    EXPECT_EQ(static_cast<bool>(checked), r.ok) << r.name;
    if (!r.ok) EXPECT_EQ(checked.error().rfind("文件名无效：", 0), 0u) << r.name;
  }
}

TEST(SaveFile, WritesReplacesAndLeavesNothingBehindOnFailure) {
  TempDir dir;
  const fs::path target = dir.path / "卡密.csv";
  ASSERT_TRUE(write_file_atomically(target, "\xEF\xBB\xBF" "a,b\r\n"));
  EXPECT_EQ(test::read_text(target), "\xEF\xBB\xBF" "a,b\r\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(test::read_text(target), "new");
  ASSERT_TRUE(write_file_atomically(dir.path / "empty.txt", ""));
  EXPECT_EQ(fs::file_size(dir.path / "empty.txt"), 0u);

  // A folder that cannot take the file: the old file and the folder stay as they were.
  std::ofstream(dir.path / "plain-file") << "x";
  auto under_file = write_file_atomically(dir.path / "plain-file" / "out.csv", "data");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "保存文件失败：Not a directory");
  auto onto_folder = write_file_atomically(dir.path, "data");  // the target is a folder
  EXPECT_FALSE(onto_folder);
  if (geteuid() != 0) {  // root writes anywhere: the permission case needs an ordinary user
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = write_file_atomically(target, "lost");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "保存文件失败：Permission denied");
    fs::permissions(dir.path, fs::perms::owner_all);
    EXPECT_EQ(test::read_text(target), "new");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "plain-file", "卡密.csv"}));
}

TEST(SaveFile, SavedCancelledAndFailedAnswers) {
  TempDir dir;
  Commands c;
  const fs::path target = dir.path / "chosen.txt";
  c.desk.answer = ChosenPath(std::optional<fs::path>(target));
  Outcome saved = c.run("save_text_file", {{"suggestedName", "keys.txt"}, {"content", "K1\nK2"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value, target.string());
  EXPECT_EQ(test::read_text(target), "K1\nK2");
  EXPECT_EQ(c.desk.asked, (std::vector<std::pair<std::string, std::string>>{{"导出卡密", "keys.txt"}}));

  c.desk.answer = ChosenPath(std::optional<fs::path>());
  Outcome cancelled = c.run("save_text_file", {{"suggestedName", "other.txt"}, {"content", "x"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_FALSE(fs::exists(dir.path / "other.txt"));

  c.desk.answer = ChosenPath(std::optional<fs::path>(dir.path / "missing-folder" / "x.txt"));
  Outcome failed = c.run("save_text_file", {{"suggestedName", "x.txt"}, {"content", "x"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "保存文件失败：No such file or directory");

  // Refused before any dialog: a name with a folder part, a missing or mistyped argument.
  size_t asked = c.desk.asked.size();
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "../x.txt"}, {"content", "x"}}).error, "文件名无效：../x.txt");
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "x.txt"}}).error, "命令 save_text_file 缺少参数 content");
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "x.txt"}, {"content", 5}}).error,
            "命令 save_text_file 的参数 content 类型错误：应为字符串");
  EXPECT_EQ(c.desk.asked.size(), asked);
}

TEST(SaveFile, OneDialogAtATime) {
  TempDir dir;
  Commands c;
  c.desk.hold = true;
  Call first;
  c.table.dispatch("save_text_file", {{"suggestedName", "a.txt"}, {"content", "a"}}, first.reply("save_text_file"), c.host);
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "b.txt"}, {"content", "b"}}).error, "保存对话框已打开");
  ASSERT_TRUE(c.desk.held);
  c.desk.held(ChosenPath(std::optional<fs::path>(dir.path / "a.txt")));
  EXPECT_TRUE(first.wait().ok);
  // Closed again: the next export may ask.
  c.desk.held = nullptr;
  Call third;
  c.table.dispatch("save_text_file", {{"suggestedName", "c.txt"}, {"content", "c"}}, third.reply("save_text_file"), c.host);
  ASSERT_TRUE(c.desk.held);
  c.desk.held(ChosenPath(std::optional<fs::path>()));
  EXPECT_TRUE(third.wait().value.is_null());
}

TEST(SaveFile, OpenFolderOnlyForWhatThisLaunchSaved) {
  TempDir dir;
  Commands c;
  const fs::path target = dir.path / "out.csv";
  std::ofstream(dir.path / "elsewhere.csv") << "x";
  EXPECT_EQ(c.run("open_folder", {{"path", (dir.path / "elsewhere.csv").string()}}).error,
            "只能打开本次导出的文件所在的文件夹");
  EXPECT_EQ(c.run("open_folder", {{"path", "/etc"}}).error, "只能打开本次导出的文件所在的文件夹");
  c.desk.answer = ChosenPath(std::optional<fs::path>(target));
  ASSERT_TRUE(c.run("save_text_file", {{"suggestedName", "out.csv"}, {"content", "x"}}).ok);
  Outcome shown = c.run("open_folder", {{"path", target.string()}});
  EXPECT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(c.desk.shown, std::vector<fs::path>{target});
  // The same folder through another spelling is not what was saved.
  EXPECT_FALSE(c.run("open_folder", {{"path", (dir.path / "." / "out.csv").string()}}).ok);
  fs::remove(target);
  EXPECT_EQ(c.run("open_folder", {{"path", target.string()}}).error, "打开文件夹失败：文件已不存在");
}
