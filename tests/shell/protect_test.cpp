// Token protection: only the same user's secret on the same machine opens a protected text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "protect.h"
#include "temp_dir.h"

using namespace vantory;
namespace fs = std::filesystem;

using test::TempDir;
using test::write_text;

// The Protector is built from a 32-byte secret and a machine id string. Each text in the loop must
// come back byte for byte after protect and then unprotect: an ordinary token, the empty text,
// multi-byte UTF-8 and a 4096-byte text.
TEST(Protection, RoundTripCarriesTheMarkerAndHidesTheText) {
  Protector p(std::string(32, 's'), "machine-1");
  for (std::string clear : {std::string("eyJhbGciOi.token.sig"), std::string(""), std::string("中文令牌"),
                            std::string(4096, 'x')}) {
    auto sealed = p.protect(clear);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(is_protected_text(*sealed));
    // The empty text is skipped because find of an empty string matches at position 0 in any text,
    // so this check would fail for it.
    if (!clear.empty()) EXPECT_EQ(sealed->find(clear), std::string::npos);
    auto opened = p.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, clear);
  }
  // A fresh nonce each time: the same token never gives the same text twice.
  EXPECT_NE(*p.protect("t"), *p.protect("t"));
}

// The three protectors each differ from mine in a single input, so each failed open shows one
// input the sealed text is bound to.
TEST(Protection, ClearTextAnotherUserAnotherMachineAndTamperingFail) {
  Protector mine(std::string(32, 's'), "machine-1");
  Protector other_user(std::string(32, 't'), "machine-1");
  Protector other_machine(std::string(32, 's'), "machine-2");
  auto sealed = *mine.protect("token");

  EXPECT_FALSE(is_protected_text("token"));
  // Text without the marker is refused with a fixed message of its own, distinct from the message
  // for a wrong secret or machine.
  EXPECT_EQ(mine.unprotect("token").error(), "文本未受保护");
  EXPECT_NE(other_user.unprotect(sealed).error().find("其他用户或其他设备"), std::string::npos);
  EXPECT_NE(other_machine.unprotect(sealed).error().find("其他用户或其他设备"), std::string::npos);

  std::string flipped = sealed;
  // Changes one character near the end of the sealed text, picking 'B' when it was 'A' and 'A'
  // otherwise, so the new character always differs from the old; unprotect must then fail rather
  // than return altered text.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(mine.unprotect(flipped));
  // The marker followed by text that cannot be the rest of a sealed text, and the bare marker
  // alone, must both fail rather than return some text.
  EXPECT_FALSE(mine.unprotect(std::string(protected_marker) + "!!!"));
  EXPECT_FALSE(mine.unprotect(std::string(protected_marker)));
}

// load_protector takes a data folder and the path of a machine-id file and creates
// data/protect.key when it is missing; st_mode is masked to its permission bits, so 0600 means
// read and write for the owner only.
TEST(Protection, SecretFileIsCreatedOnceWithMode0600) {
  TempDir dir;
  auto machine = write_text(dir.path / "machine-id", "0123456789abcdef\n");
  auto first = load_protector(dir.path / "data", machine);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "data" / "protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A later start reads the same secret: what it protected still opens.
  auto sealed = *first->protect("token");
  auto second = load_protector(dir.path / "data", machine);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->unprotect(sealed), "token");

  // Another user is another data folder with its own secret.
  auto stranger = load_protector(dir.path / "other-home", machine);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->unprotect(sealed));

  // Same secret file, another machine id.
  auto moved = load_protector(dir.path / "data", write_text(dir.path / "machine-2", "fedcba9876543210\n"));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->unprotect(sealed));

  // A machine-id file that does not exist makes the load fail outright.
  EXPECT_FALSE(load_protector(dir.path / "data", dir.path / "missing-machine-id"));
}

// Each row plants one kind of unusable key file. The load must still succeed and leave a regular
// 32-byte file with mode 0600 in its place.
TEST(Protection, AKeyFileThatCannotBeTheSecretIsReplacedOwnerOnly) {
  TempDir dir;
  auto machine = write_text(dir.path / "machine-id", "0123456789abcdef\n");
  const auto data = dir.path / "data", key = data / "protect.key";
  const auto elsewhere = write_text(dir.path / "elsewhere.key", std::string(32, 'e'));
  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  // The returned closure captures content and mode by value because the string argument is a
  // temporary gone before the row runs; data and key are captured by reference and outlive every
  // row.
  auto plant = [&](const std::string& content, fs::perms mode) {
    return [&, content, mode] {
      fs::create_directories(data);
      fs::remove(key);
      write_text(key, content);
      fs::permissions(key, mode);
    };
  };
  const Row rows[] = {
      {"empty (an interrupted first start)", plant("", fs::perms::owner_read | fs::perms::owner_write)},
      {"shorter than a secret", plant("12345", fs::perms::owner_read | fs::perms::owner_write)},
      {"longer than a secret", plant(std::string(33, 'x'), fs::perms::owner_read | fs::perms::owner_write)},
      {"readable by others", plant(std::string(32, 'r'), fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read)},
      {"writable by the group", plant(std::string(32, 'w'), fs::perms::owner_read | fs::perms::owner_write |
                                                               fs::perms::group_write)},
      {"a link to a file elsewhere", [&] {
         fs::create_directories(data);
         fs::remove(key);
         fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
         // The link's target is made owner-only first, so the link itself is the only thing wrong
         // with this row.
         fs::create_symlink(elsewhere, key);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.plant();
    auto p = load_protector(data, machine);
    ASSERT_TRUE(p) << p.error();
    struct stat st {};
    // lstat does not follow links, so a symlink left in place would fail the S_ISREG check below
    // instead of reporting the file it points to.
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // A token protected now opens at the next start: the new secret is the one kept.
    auto sealed = p->protect("token");
    ASSERT_TRUE(sealed);
    auto again = load_protector(data, machine);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->unprotect(*sealed), "token");
    // What the planted file said is not the secret in use.
    Protector planted(std::string(32, 'r'), "0123456789abcdef");
    EXPECT_FALSE(planted.unprotect(*sealed));
  }
  // The link was replaced, not written through.
  EXPECT_EQ(test::read_text(elsewhere), std::string(32, 'e'));
  // No temporary file is left beside the key.
  size_t entries = 0;
  // Exactly one entry, the key itself, may remain in the data folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The machine-id file does not exist when the first protect runs, so it fails with a message about
// the machine id; after the file is written the next call must load and succeed, so the first
// failure was not kept.
TEST(Protection, AFailedLoadIsTriedAgainAtTheNextCall) {
  TempDir dir;
  const auto machine = dir.path / "machine-id";
  LazyProtector lazy(dir.path / "data", machine);
  auto first = lazy.protect("token");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("本机标识"), std::string::npos) << first.error();
  write_text(machine, "0123456789abcdef\n");
  auto second = lazy.protect("token");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*lazy.unprotect(*second), "token");
}
