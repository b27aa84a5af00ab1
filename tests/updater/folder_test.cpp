// The updates folder, its clean-up, the file name, status texts and the digest.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "updater.h"

namespace fs = std::filesystem;
namespace up = vantory::updater;

namespace {

// Captures the map by value, so the returned lookup outlives the argument. A missing name gives
// nullopt, which differs from a name present with an empty value.
up::GetEnv env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UpdatesDir, DataFolderOrTempFallback) {
  // A non-empty data folder gets "updates" appended. An empty one falls back to
  // <temp>/VantoryDesktop/updates.
  EXPECT_EQ(up::updates_dir("/home/u/.local/share/com.vantory.desktop", env_of({})),
            fs::path("/home/u/.local/share/com.vantory.desktop/updates"));
  EXPECT_EQ(up::updates_dir("", env_of({{"TMPDIR", "/var/tmp/u"}})), fs::path("/var/tmp/u/VantoryDesktop/updates"));
  // A relative or empty TMPDIR is ignored in favour of /tmp.
  EXPECT_EQ(up::updates_dir("", env_of({{"TMPDIR", "relative"}})), fs::path("/tmp/VantoryDesktop/updates"));
  EXPECT_EQ(up::updates_dir("", env_of({})), fs::path("/tmp/VantoryDesktop/updates"));
  EXPECT_EQ(up::temp_folder(env_of({{"TMPDIR", "/var/tmp/u"}})), fs::path("/var/tmp/u"));
  EXPECT_EQ(up::temp_folder(env_of({{"TMPDIR", ""}})), fs::path("/tmp"));
}

// The temporary fallback lies in a folder that every user can write into: whatever is found at
// <temp>/VantoryDesktop or below may have been put there by someone else. Judged through
// download_update itself; the address refuses connections, so an accepted folder ends in
// "请求失败：…" before any file is written.
TEST(TempFallbackFolder, CreatedOwnerOnlyAndRefusedWhenLinkedOrForeign) {
  const fs::path temp = fs::temp_directory_path() / ("vantory-shared-" + std::to_string(getpid()));
  const fs::path mine = temp / "VantoryDesktop", updates = mine / "updates", elsewhere = temp / "elsewhere";
  // A user id other than the test's. chown to it succeeds only with privilege, so without root
  // `foreign` returns false and its row is skipped.
  constexpr uid_t kOther = 65534;
  // Creates `p` open to everyone and tries to hand it to kOther. It returns whether chown
  // succeeded.
  auto foreign = [&](const fs::path& p) {
    fs::create_directory(p);
    fs::permissions(p, fs::perms::all);
    return chown(p.c_str(), kOther, kOther) == 0;
  };
  struct Row {
    const char* name;
    std::function<bool()> arrange;  // false: the row cannot be set up here (needs root)
    std::string refusal;            // empty: accepted
  };
  const std::vector<Row> rows = {
      {"nothing there yet", [] { return true; }, ""},
      {"ours but open to others", [&] {
         fs::create_directories(updates);
         fs::permissions(mine, fs::perms::all);
         fs::permissions(updates, fs::perms::all);
         return true;
       }, ""},
      {"first level is a link", [&] {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, mine);
         return true;
       }, mine.string() + " is a symbolic link; refusing to use it"},
      {"second level is a link", [&] {
         fs::create_directories(elsewhere);
         // The second argument copies `temp`'s attributes onto the new folder. Resetting to
         // owner_all leaves the link below as the only fault in this row.
         fs::create_directory(mine, temp);
         fs::permissions(mine, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, updates);
         return true;
       }, updates.string() + " is a symbolic link; refusing to use it"},
      {"a dangling link is not followed to create its target", [&] {
         // The link points at elsewhere/made, which does not exist. Refusing means that target is
         // never created, which is checked below.
         fs::create_directory_symlink(elsewhere / "made", mine);
         return true;
       }, mine.string() + " is a symbolic link; refusing to use it"},
      {"first level is a file", [&] {
         std::ofstream(mine) << "x";
         return true;
       }, mine.string() + " is not a folder"},
      {"first level belongs to another user", [&] { return foreign(mine); },
       mine.string() + " belongs to another user; refusing to use it"},
      {"second level belongs to another user", [&] {
         fs::create_directory(mine, temp);
         fs::permissions(mine, fs::perms::owner_all);
         return foreign(updates);
       }, updates.string() + " belongs to another user; refusing to use it"},
  };
  std::vector<std::string> not_run;
  // With umask 0, the modes read back are exactly those the program set, unmasked.
  const mode_t old_mask = umask(0);  // what the folders get is then what the program asks for
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(temp);
    fs::create_directories(temp);
    if (!row.arrange()) {
      not_run.push_back(row.name);
      continue;
    }
    up::DownloadSettings settings;
    settings.updates_dir = updates;
    settings.shared_temp = temp;
    // Bounds the wait, since port 1 is expected to refuse connections and accepted rows must end
    // in "请求失败：".
    settings.connect_timeout = std::chrono::seconds(5);
    auto r = up::download_update("https://127.0.0.1:1/installer.exe", std::nullopt, settings, {});
    ASSERT_FALSE(r);
    if (row.refusal.empty()) {
      EXPECT_TRUE(r.error().starts_with("请求失败：")) << r.error();
      for (const auto& level : {mine, updates}) {
        struct stat st {};
        // lstat rather than stat, so a link at either level would show up as a link instead of its
        // target.
        ASSERT_EQ(lstat(level.c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
        // Masking with 07777 keeps the set-id and sticky bits in the comparison, so only plain
        // 0700 passes.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
      }
    } else {
      EXPECT_EQ(r.error(), "创建临时目录失败：" + row.refusal);
      // The error_code overload keeps a refused or odd path from throwing during the check.
      std::error_code ec;
      EXPECT_FALSE(fs::exists(elsewhere / "made", ec));
      EXPECT_FALSE(fs::exists(elsewhere / "updates", ec));
    }
  }
  umask(old_mask);
  fs::remove_all(temp);
  // The skip comes after every row has run, so the rows that can be set up are still checked
  // without root.
  if (!not_run.empty()) GTEST_SKIP() << not_run.size() << " row(s) need root to give a folder to another user";
}

// Builds links to a file, to a folder, to a nested folder and to nothing, alongside real nested
// content, all inside the folder to be cleaned.
TEST(CleanFolder, RemovesEverythingWithoutFollowingLinksOut) {
  const fs::path root = fs::temp_directory_path() / ("vantory-clean-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path dir = root / "updates", outside = root / "outside";
  fs::create_directories(dir / "nested" / "deeper");
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "file.txt") << "keep";
  std::ofstream(outside / "sub" / "inner.txt") << "keep";
  std::ofstream(dir / "VantoryDesktop_setup_1.exe") << "old";
  std::ofstream(dir / "nested" / "deeper" / "x") << "x";
  fs::create_symlink(outside / "file.txt", dir / "file-link");
  fs::create_directory_symlink(outside, dir / "dir-link");
  fs::create_directory_symlink(outside / "sub", dir / "nested" / "sub-link");
  fs::create_symlink(root / "nowhere", dir / "dangling");

  up::clean_folder(dir);

  // The folder itself stays and ends empty: every link, the dangling one included, is removed as a
  // link while its target is left alone.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::exists(outside / "file.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "inner.txt"));
  up::clean_folder(root / "missing");  // a folder that cannot be listed is simply skipped
  fs::remove_all(root);
}

TEST(InstallerName, MicrosecondsSinceTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(up::installer_file_name(system_clock::time_point(microseconds(1734567890123456))),
            "VantoryDesktop_setup_1734567890123456.exe");
  EXPECT_EQ(up::installer_file_name(system_clock::time_point(microseconds(0))), "VantoryDesktop_setup_0.exe");
  // A time before the epoch is clamped: minus 5 seconds gives 0, the same as the epoch itself.
  EXPECT_EQ(up::installer_file_name(system_clock::time_point(-seconds(5))), "VantoryDesktop_setup_0.exe");
}

TEST(StatusText, ReasonPhraseOrUnknown) {
  const std::vector<std::pair<long, std::string>> rows = {
      {404, "404 Not Found"}, {500, "500 Internal Server Error"}, {403, "403 Forbidden"},
      {302, "302 Found"},     {599, "599 <unknown status code>"}, {0, "0 <unknown status code>"}};
  for (const auto& [code, text] : rows) EXPECT_EQ(up::status_text(code), text);
}

TEST(Sha256File, KnownAnswersAcrossChunkBoundaries) {
  const fs::path f = fs::temp_directory_path() / ("vantory-sha-" + std::to_string(getpid()));
  std::ofstream(f, std::ios::binary) << "abc";
  // Known answers for "abc" and for a million 'a' bytes.
  EXPECT_EQ(*up::sha256_file(f), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(1000000, 'a');
  EXPECT_EQ(*up::sha256_file(f), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Several reader chunks and a ragged end agree with a one-shot digest of the same bytes.
  std::string data(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
  std::ofstream(f, std::ios::binary | std::ios::trunc) << data;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  char hex[65];
  // A size of 3 leaves room for two hex digits and the NUL. The last NUL lands in hex[64] and ends
  // the string.
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(*up::sha256_file(f), std::string(hex));

  // Read back while the file is still growing, as during a download.
  std::ofstream(f, std::ios::binary | std::ios::trunc).flush();
  {
    // The digest is started on an empty file while a writer appends to it in 100000-byte pieces.
    up::FileDigest growing(f);
    std::ofstream out(f, std::ios::binary | std::ios::app);
    for (size_t at = 0; at < data.size(); at += 100000) {
      out.write(data.data() + at, static_cast<std::streamsize>(std::min<size_t>(100000, data.size() - at)));
      out.flush();
      // advance receives the total written so far, not the piece size. The final call gets
      // data.size(), since the last piece is only 45745 bytes.
      growing.advance(std::min<size_t>(at + 100000, data.size()));
    }
    // finish yields the full digest, the last kTrailerSize bytes as `tail`, and the digest of
    // everything before them.
    auto r = growing.finish();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sha256, std::string(hex));
    // For the signature: the last 128 bytes, and the digest of all before them, across the
    // writer's pieces and the reader's chunks.
    EXPECT_TRUE(r->tail == data.substr(data.size() - up::kTrailerSize));
    const std::string body = data.substr(0, data.size() - up::kTrailerSize);
    EXPECT_EQ(r->body_sha256, up::sha256_bytes({reinterpret_cast<const unsigned char*>(body.data()), body.size()}));
  }
  // A file shorter than a trailer is all tail.
  std::ofstream(f, std::ios::binary | std::ios::trunc) << "abc";
  {
    // With fewer bytes than a trailer, the whole content is the tail and the body digest is that
    // of no bytes.
    auto r = up::FileDigest(f).finish();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tail, "abc");
    EXPECT_EQ(r->body_sha256, up::sha256_bytes({}));
  }
  { up::FileDigest abandoned(f); }  // destroyed unfinished: its reader stops

  fs::remove(f);
  // A missing file fails with the system's message text rather than throwing.
  auto missing = up::sha256_file(f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
