// save_text_file and open_folder on Windows, wired as the program wires them (the platform's save
// dialog and Explorer hand-over), with the stand-ins the program honours for tests: the file
// VANTORY_SAVE_FILE_PATH names instead of the dialog, the VANTORY_OPEN_URL_HANDLER program
// instead of Explorer. The files and the atomic write are real.
#include <windows.h>
#include <objbase.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "commands.h"
#include "platform.h"
#include "save_file.h"
#include "support.h"
#include "win.h"
#include "worker_pool.h"

namespace fs = std::filesystem;
namespace win = vantory::platform::win;
using namespace vantory::test;

namespace {

struct Pooled : vantory::Host {
  vantory::WorkerPool pool{1};
  void emit(const std::string&, vantory::Json) override {}
  void run_in_background(std::function<void()> t) override { pool.post(std::move(t)); }
  void request_exit(int, std::chrono::milliseconds) override {}
};

struct Commands {
  Pooled host;
  vantory::CommandTable table;
  Commands() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    vantory::register_file_commands(table, {vantory::platform::choose_save_path, vantory::platform::show_in_folder});
  }
  // The answer's value as text, or its error.
  std::string run(const std::string& name, const vantory::Json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<vantory::Outcome> got;
    table.dispatch(name, args, vantory::Reply(name, [&](vantory::Outcome o) {
                     std::lock_guard l(m);
                     got = std::move(o);
                     cv.notify_all();
                   }),
                   host);
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return got.has_value(); });
    if (!got) return "no answer";
    if (!got->ok) return "error: " + got->error;
    return got->value.is_string() ? got->value.get<std::string>() : got->value.dump();
  }
};

}  // namespace

TEST(Files, AtomicWriteReplacesAndLeavesNothingBehind) {
  Scratch s;
  const fs::path target = s.dir / L"卡密 导出.csv";
  ASSERT_TRUE(vantory::write_file_atomically(target, "\xEF\xBB\xBF" "a,b\r\n"));
  EXPECT_EQ(slurp(target), "\xEF\xBB\xBF" "a,b\r\n");
  ASSERT_TRUE(vantory::write_file_atomically(target, "new"));
  EXPECT_EQ(slurp(target), "new");

  // A target that cannot be replaced (a folder of that name) fails with nothing left beside it.
  const fs::path taken = s.dir / "taken.csv";
  fs::create_directory(taken);
  auto refused = vantory::write_file_atomically(taken, "lost");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("保存文件失败：")) << refused.error();
  EXPECT_TRUE(fs::is_directory(taken));
  fs::remove(taken);

  auto missing = vantory::write_file_atomically(s.dir / "no" / "such.csv", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("保存文件失败：")) << missing.error();
  EXPECT_EQ(vantory::write_file_atomically("relative.csv", "x").error(), "保存文件失败：路径无效：relative.csv");
  std::vector<fs::path> left;
  for (auto& e : fs::directory_iterator(s.dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{target.filename()});
}

TEST(Files, SaveThenShowInFolderAndTheirRefusals) {
  Scratch s;
  Commands c;
  const fs::path target = s.dir / L"卡密-全部.csv";
  const std::string target_utf8 = win::utf8(target.native());
  const fs::path out = s.dir / "handler.txt";
  SetEnvironmentVariableW(L"VANTORY_HELPER_OUT", out.c_str());
  SetEnvironmentVariableW(L"VANTORY_OPEN_URL_HANDLER", (self_folder() / VANTORY_TEST_HELPER).c_str());

  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "x.csv"}}), "error: 命令 save_text_file 缺少参数 content");
  // The one file-name rule of both systems: the refusal names the reason, not the name.
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "..\\x.csv"}, {"content", "x"}}), "error: 文件名无效：不能以“.”开头");
  SetEnvironmentVariableW(L"VANTORY_SAVE_FILE_PATH", L"relative.csv");
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "x.csv"}, {"content", "x"}}),
            "error: 保存文件失败：VANTORY_SAVE_FILE_PATH 必须是绝对路径");
  EXPECT_EQ(c.run("open_folder", {{"path", target_utf8}}), "error: 只能打开本次导出的文件所在的文件夹");

  SetEnvironmentVariableW(L"VANTORY_SAVE_FILE_PATH", target.c_str());
  EXPECT_EQ(c.run("save_text_file", {{"suggestedName", "卡密.csv"}, {"content", "K-1\r\nK-2"}}), target_utf8);
  EXPECT_EQ(slurp(target), "K-1\r\nK-2");
  EXPECT_EQ(c.run("open_folder", {{"path", target_utf8}}), "null");
  ASSERT_TRUE(wait_for([&] { return slurp(out).find('\n', 7) != std::string::npos; })) << slurp(out);
  const std::string handed = slurp(out).substr(0, slurp(out).find("alive"));
  EXPECT_TRUE(handed.starts_with("args 1\nfile:///")) << handed;
  EXPECT_NE(handed.find("vantory-test-"), std::string::npos) << "the folder's URL: " << handed;
  EXPECT_EQ(handed.find(".csv"), std::string::npos) << "the folder, not the file: " << handed;

  fs::remove(target);
  EXPECT_EQ(c.run("open_folder", {{"path", target_utf8}}), "error: 打开文件夹失败：文件已不存在");
  SetEnvironmentVariableW(L"VANTORY_SAVE_FILE_PATH", nullptr);
  SetEnvironmentVariableW(L"VANTORY_OPEN_URL_HANDLER", nullptr);
  wait_for([&] { return slurp(out).find("alive") != std::string::npos; });
}
