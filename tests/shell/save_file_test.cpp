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

// Background work posted by commands runs on the pool's single thread; emit and request_exit do
// nothing because these tests look only at replies.
struct Host1 : Host {
  WorkerPool pool{1};
  void emit(const std::string&, Json) override {}
  void run_in_background(std::function<void()> t) override { pool.post(std::move(t)); }
  void request_exit(int, std::chrono::milliseconds) override {}
};

// The save dialog stand-in: answers what the test put in `answer`, or holds the call when
// `hold` is set (a dialog still open).
struct Desk {
  // The answer given when the dialog is not held; it is dereferenced unchecked, so a test must set
  // it before any save reaches the dialog.
  std::optional<ChosenPath> answer;
  bool hold = false;
  // The completion of a held dialog; a test calls it later to finish the save, and sets it back to
  // nullptr to see whether the next save opened a dialog.
  std::function<void(ChosenPath)> held;
  // Every dialog request in order, so a test can count them and show that a refused command never
  // reached the dialog.
  std::vector<std::pair<std::string, std::string>> asked;  // title, suggested name
  std::vector<fs::path> shown;

  FileFacilities facilities() {
    // The first callback is the save dialog: it records the request, then stores the completion
    // when hold is set or calls it at once with answer. The second opens a folder, recording the
    // path and reporting success.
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

// The reply callback may run on the pool thread, so the outcome is stored under the mutex and the
// waiting test thread is woken through the condition variable.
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
  // Waits at most 30 seconds; a reply that never arrives becomes a failure outcome instead of
  // hanging the test.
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

// Each row pairs a name with the refusal text expected after the fixed prefix, or empty when the
// name must pass. Full-width colons, emoji, console and COM10 pass; 255 bytes is accepted and 256
// refused.
TEST(SaveFile, SuggestedNamesFollowOneRuleForBothSystems) {
  struct Row {
    std::string name;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"卡密-全部-全部-20261216-130501.csv", ""},
      {"keys.txt", ""},
      {"卡密-😀游戏-全部-20261216-130501.txt", ""},
      {"a：b（全角冒号）.csv", ""},
      {"console.csv", ""},
      {"COM10.txt", ""},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "超过 255 字节"},
      {"", "文件名为空"},
      {".", "不能以“.”开头"},
      {"..", "不能以“.”开头"},
      {".bashrc", "不能以“.”开头"},
      {"../escape.csv", "不能以“.”开头"},
      {"/etc/passwd", "含有不允许的字符 U+002F"},
      {"sub/dir.csv", "含有不允许的字符 U+002F"},
      {"back\\slash.csv", "含有不允许的字符 U+005C"},
      {"line\nbreak.csv", "含有不允许的字符 U+000A"},
      {std::string("nul\0.csv", 8), "含有不允许的字符 U+0000"},
      {"del\x7F.csv", "含有不允许的字符 U+007F"},
      {"c1\xC2\x85.csv", "含有不允许的字符 U+0085"},
      {"cards\xE2\x80\xAEvsc.sh", "含有不允许的字符 U+202E"},
      {"isolate\xE2\x81\xA6.csv", "含有不允许的字符 U+2066"},
      {"zero\xE2\x80\x8Bwidth.csv", "含有不允许的字符 U+200B"},
      {"a\xEF\xBC\x8F" "b.csv", "含有不允许的字符 U+FF0F"},
      {"a\xE2\x88\x95" "b.csv", "含有不允许的字符 U+2215"},
      {"a\xE2\x81\x84" "b.csv", "含有不允许的字符 U+2044"},
      {"C:evil.csv", "含有不允许的字符 U+003A"},
      {"a<b>.csv", "含有不允许的字符 U+003C"},
      {"\"q\".csv", "含有不允许的字符 U+0022"},
      {"a|b.csv", "含有不允许的字符 U+007C"},
      {"what?.csv", "含有不允许的字符 U+003F"},
      {"star*.csv", "含有不允许的字符 U+002A"},
      {"CON", "是系统保留的设备名"},
      {"nul.csv", "是系统保留的设备名"},
      {"Com1.tar.gz", "是系统保留的设备名"},
      {"lpt9 .txt", "是系统保留的设备名"},
      {"COM\xC2\xB9.txt", "是系统保留的设备名"},
      {"trailing.", "不能以空格或“.”结尾"},
      {"trailing ", "不能以空格或“.”结尾"},
      {"bad\xC3(.csv", "不是有效的 UTF-8 文本"},
      {"\xED\xA0\xBD.csv", "不是有效的 UTF-8 文本"},  // a lone surrogate, as CESU-8
  };
  // On the refused branch ASSERT_FALSE stops the row before error() is read from a result that
  // holds a value.
  for (const auto& r : rows) {
    auto checked = check_file_name(r.name);
    if (r.refusal.empty()) {
      EXPECT_TRUE(checked) << r.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << r.name;
      EXPECT_EQ(checked.error(), "文件名无效：" + r.refusal) << r.name;
    }
  }
}

// The first write's BOM and CRLF bytes come back unchanged, a second write replaces the whole
// content, and an empty text gives a file of zero bytes.
TEST(SaveFile, WritesReplacesAndLeavesNothingBehindOnFailure) {
  TempDir dir;
  const fs::path target = dir.path / "卡密.csv";
  ASSERT_TRUE(write_file_atomically(target, "\xEF\xBB\xBF" "a,b\r\n"));
  EXPECT_EQ(test::read_text(target), "\xEF\xBB\xBF" "a,b\r\n");
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(test::read_text(target), "new");
  ASSERT_TRUE(write_file_atomically(dir.path / "empty.txt", ""));
  EXPECT_EQ(fs::file_size(dir.path / "empty.txt"), 0u);

  // A folder that cannot take the file: the old file and the folder stay as they were.
  std::ofstream(dir.path / "plain-file") << "x";
  // The target's parent is an ordinary file, so the write fails and the reply carries the system's
  // error text after the fixed prefix.
  auto under_file = write_file_atomically(dir.path / "plain-file" / "out.csv", "data");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "保存文件失败：Not a directory");
  auto onto_folder = write_file_atomically(dir.path, "data");  // the target is a folder
  EXPECT_FALSE(onto_folder);
  // The folder is made read-and-enter only so the write is refused; write access is given back
  // before the old file is read, which must still hold the earlier content.
  if (geteuid() != 0) {  // root writes anywhere: the permission case needs an ordinary user
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = write_file_atomically(target, "lost");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "保存文件失败：Permission denied");
    fs::permissions(dir.path, fs::perms::owner_all);
    EXPECT_EQ(test::read_text(target), "new");
  }
  // The sorted listing shows that none of the failed writes left a temporary file beside the
  // targets.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "plain-file", "卡密.csv"}));
}

// Card keys are bearer secrets: a new export is the owner's alone whatever the umask, and a file
// being replaced keeps the mode it had; names of the longest length still get their temporary.
TEST(SaveFile, ExportsArePrivateAndReplacedFilesKeepTheirMode) {
  TempDir dir;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Under umask 0 a plain create would give a file readable by everyone; the export must still be
  // 0600. umask returns the old mask so it can be restored below.
  const mode_t old_mask = umask(0);  // the most open umask: the file must still be private
  const fs::path fresh = dir.path / "keys.csv";
  ASSERT_TRUE(write_file_atomically(fresh, "K1"));
  EXPECT_EQ(mode_of(fresh), 0600u);
  // Under umask 077, a file created anew could never carry 0640 or 0644, so keeping each mode
  // shows it is taken from the file being replaced.
  umask(077);
  for (mode_t kept : {0600u, 0640u, 0644u}) {
    ASSERT_EQ(chmod(fresh.c_str(), kept), 0);
    ASSERT_TRUE(write_file_atomically(fresh, "K2"));
    EXPECT_EQ(mode_of(fresh), kept);
  }
  umask(old_mask);
  // 251 characters plus .csv makes 255 bytes, the longest accepted name; the write must still
  // manage to place its temporary file beside it.
  const fs::path longest = dir.path / (std::string(251, 'k') + ".csv");
  auto written = write_file_atomically(longest, "K3");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(test::read_text(longest), "K3");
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

  // An empty chosen path is a cancelled dialog: the reply is ok with a null value and nothing is
  // written.
  c.desk.answer = ChosenPath(std::optional<fs::path>());
  Outcome cancelled = c.run("save_text_file", {{"suggestedName", "other.txt"}, {"content", "x"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_FALSE(fs::exists(dir.path / "other.txt"));

  // The dialog chose a path inside a folder that does not exist, so the write fails with the
  // system's error text.
  c.desk.answer = ChosenPath(std::optional<fs::path>(dir.path / "missing-folder" / "x.txt"));
  Outcome failed = c.run("save_text_file", {{"suggestedName", "x.txt"}, {"content", "x"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "保存文件失败：No such file or directory");

  // Refused before any dialog: a name with a folder part, a missing or mistyped argument.
  size_t asked = c.desk.asked.size();
  // A bad name or a missing or mistyped argument is refused before the dialog opens; the dialog
  // count taken just above must be unchanged.
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "a/x.txt"}, {"content", "x"}}).error,
            "文件名无效：含有不允许的字符 U+002F");
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "x.txt"}}).error, "命令 save_text_file 缺少参数 content");
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "x.txt"}, {"content", 5}}).error,
            "命令 save_text_file 的参数 content 类型错误：应为字符串");
  EXPECT_EQ(c.desk.asked.size(), asked);
}

// begin_text_file hands out an id, append_text_file adds a part, and save_text_file given file
// instead of content writes the joined parts; an empty part adds nothing.
TEST(SaveFile, TextsBuiltInPartsAreSavedWholeOnceAndBounded) {
  TempDir dir;
  Commands c;
  const fs::path target = dir.path / "built.csv";
  c.desk.answer = ChosenPath(std::optional<fs::path>(target));
  Outcome begun = c.run("begin_text_file", Json::object());
  ASSERT_TRUE(begun.ok) << begun.error;
  const std::string file = begun.value.get<std::string>();
  for (const char* part : {"\xEF\xBB\xBF卡密\r\n", "", "K-1\r\n", "K-2\r\n"})
    ASSERT_TRUE(c.run("append_text_file", {{"file", file}, {"content", part}}).ok) << part;
  Outcome saved = c.run("save_text_file", {{"suggestedName", "built.csv"}, {"file", file}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(test::read_text(target), "\xEF\xBB\xBF卡密\r\nK-1\r\nK-2\r\n");
  // Used up: neither another part nor a second save reaches it.
  EXPECT_EQ(c.run("append_text_file", {{"file", file}, {"content", "x"}}).error, "保存文件失败：导出已结束");
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "again.csv"}, {"file", file}}).error, "保存文件失败：导出已结束");
  // An id that was never handed out gets the same reply as one already used up.
  EXPECT_EQ(c.run("append_text_file", {{"file", "t999"}, {"content", "x"}}).error, "保存文件失败：导出已结束");
  EXPECT_EQ(c.run("append_text_file", {{"file", file}}).error, "命令 append_text_file 缺少参数 content");
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "x.csv"}, {"file", 3}}).error,
            "命令 save_text_file 的参数 file 类型错误：应为字符串");

  // A cancelled dialog uses the text up too; a discarded one cannot be saved.
  c.desk.answer = ChosenPath(std::optional<fs::path>());
  std::string cancelled = c.run("begin_text_file", Json::object()).value.get<std::string>();
  // A cancelled dialog replies null, and the append that follows fails: a cancel ends the text
  // just as a save does.
  EXPECT_TRUE(c.run("save_text_file", {{"suggestedName", "c.csv"}, {"file", cancelled}}).value.is_null());
  EXPECT_FALSE(c.run("append_text_file", {{"file", cancelled}, {"content", "x"}}).ok);
  std::string dropped = c.run("begin_text_file", Json::object()).value.get<std::string>();
  EXPECT_TRUE(c.run("discard_text_file", {{"file", dropped}}).ok);
  // A second discard of the same id still succeeds, so discarding can be repeated.
  EXPECT_TRUE(c.run("discard_text_file", {{"file", dropped}}).ok);
  EXPECT_FALSE(c.run("save_text_file", {{"suggestedName", "d.csv"}, {"file", dropped}}).ok);

  // At most four under construction; all of them together within the one bound on a saved text.
  std::vector<std::string> open;
  // max_open_text_files texts may be under construction at once; the next begin is refused until
  // one of them ends.
  for (std::size_t i = 0; i < max_open_text_files; i++) {
    Outcome o = c.run("begin_text_file", Json::object());
    ASSERT_TRUE(o.ok) << o.error;
    open.push_back(o.value.get<std::string>());
  }
  EXPECT_EQ(c.run("begin_text_file", Json::object()).error, "保存文件失败：未保存的导出过多");
  // Two halves of max_saved_text_bytes fill the budget exactly, so a single byte more, even to a
  // third text, goes over: the bound counts all open texts together.
  const std::string half(max_saved_text_bytes / 2, 'x');
  ASSERT_TRUE(c.run("append_text_file", {{"file", open[0]}, {"content", half}}).ok);
  ASSERT_TRUE(c.run("append_text_file", {{"file", open[1]}, {"content", half}}).ok);
  EXPECT_EQ(c.run("append_text_file", {{"file", open[2]}, {"content", "y"}}).error, "保存文件失败：内容超过 256 MB");
  // The refused export is dropped whole; what another export freed is room again.
  EXPECT_FALSE(c.run("append_text_file", {{"file", open[2]}, {"content", ""}}).ok);
  // Discarding the first text frees its half of the budget and its slot, so the fourth text may
  // grow and a new begin succeeds.
  EXPECT_TRUE(c.run("discard_text_file", {{"file", open[0]}}).ok);
  EXPECT_TRUE(c.run("append_text_file", {{"file", open[3]}, {"content", "y"}}).ok);
  EXPECT_TRUE(c.run("begin_text_file", Json::object()).ok);
}

// With the dialog held, the first save stays open; a second save meanwhile must be refused at once
// rather than open another dialog.
TEST(SaveFile, OneDialogAtATime) {
  TempDir dir;
  Commands c;
  c.desk.hold = true;
  Call first;
  c.table.dispatch("save_text_file", {{"suggestedName", "a.txt"}, {"content", "a"}}, first.reply("save_text_file"), c.host);
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "b.txt"}, {"content", "b"}}).error, "保存对话框已打开");
  ASSERT_TRUE(c.desk.held);
  // Finishing the held dialog lets the first save write its file and reply.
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

// open_folder is refused both for an existing file this table never saved and for a system folder.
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
  // The folder opener receives the saved file's own path.
  EXPECT_EQ(c.desk.shown, std::vector<fs::path>{target});
  // The same folder through another spelling is not what was saved.
  EXPECT_FALSE(c.run("open_folder", {{"path", (dir.path / "." / "out.csv").string()}}).ok);
  fs::remove(target);
  // The path is still known after the file is removed, but opening now fails with a message that
  // the file no longer exists.
  EXPECT_EQ(c.run("open_folder", {{"path", target.string()}}).error, "打开文件夹失败：文件已不存在");
}
