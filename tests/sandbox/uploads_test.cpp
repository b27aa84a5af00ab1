// Script and installer uploads: limits, types, digests, downloads, version detection.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "harness.hpp"
#include "pe_version.hpp"

namespace sbt {
namespace {

// A minimal PE32 file whose only section holds a version resource with the
// fixed file version major.minor.build.rev.
std::string pe_with_version(uint16_t major, uint16_t minor, uint16_t build, uint16_t rev) {
  // The file is 0x300 bytes. Headers sit below 0x200, and the single section's raw data is the
  // 0x100 bytes from 0x200 on.
  std::string f(0x200 + 0x100, '\0');
  auto u16 = [&](size_t o, uint16_t v) { std::memcpy(&f[o], &v, 2); };
  auto u32 = [&](size_t o, uint32_t v) { std::memcpy(&f[o], &v, 4); };
  f[0] = 'M';
  f[1] = 'Z';
  // Offset 0x3C holds the file offset of the PE signature, here 0x40.
  u32(0x3C, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  u16(0x44, 0x14c);  // i386
  u16(0x46, 1);      // one section
  u16(0x54, 224);    // optional header size for PE32 with 16 directories
  size_t opt = 0x58;
  u16(opt, 0x10b);
  u32(opt + 92, 16);
  // The resource directory lies at RVA 0x1000 and is 0x100 bytes long. The section header below
  // maps that RVA to file offset 0x200.
  u32(opt + 96 + 16, 0x1000);  // resource directory RVA
  u32(opt + 96 + 20, 0x100);
  size_t sec = opt + 224;
  std::memcpy(&f[sec], ".rsrc", 5);
  u32(sec + 8, 0x100);
  u32(sec + 12, 0x1000);
  u32(sec + 16, 0x100);
  u32(sec + 20, 0x200);
  size_t r = 0x200;
  // There are three one-entry directory levels: type 16, id 1, then language. Each entry with the
  // high bit set points at the next directory, and the last one points at the data entry at r +
  // 0x48.
  u16(r + 14, 1);
  u32(r + 16, 16);  // RT_VERSION
  u32(r + 20, 0x80000000u | 0x18);
  u16(r + 0x18 + 14, 1);
  u32(r + 0x18 + 16, 1);
  u32(r + 0x18 + 20, 0x80000000u | 0x30);
  u16(r + 0x30 + 14, 1);
  u32(r + 0x30 + 16, 0x409);
  u32(r + 0x30 + 20, 0x48);
  // The data RVA 0x1058 maps to file offset 0x258, and the data is 0x5C + 52 = 144 bytes long.
  u32(r + 0x48, 0x1000 + 0x58);  // data RVA
  u32(r + 0x48 + 4, 0x5C + 52);
  size_t v = r + 0x58;
  // The block length is 92, made of a 40-byte header and 52 bytes of fixed info. The key is
  // written as UTF-16 by setting only the low bytes, since the initial zero fill supplies the high
  // ones.
  u16(v, 40 + 52);
  u16(v + 2, 52);
  const char* key = "VS_VERSION_INFO";
  for (size_t i = 0; i < std::strlen(key); ++i) f[v + 6 + i * 2] = key[i];
  // The fixed info starts at v + 40. That is 6 bytes of lengths and type, plus 32 bytes for the 15
  // key characters and their terminator, rounded up to a multiple of 4.
  size_t fixed = v + 40;
  u32(fixed, 0xFEEF04BDu);
  u32(fixed + 4, 0x10000);
  u32(fixed + 8, static_cast<uint32_t>(major) << 16 | minor);
  u32(fixed + 12, static_cast<uint32_t>(build) << 16 | rev);
  return f;
}

TEST(PeVersion, ReadsTheFixedVersionAndSurvivesAnyTruncation) {
  EXPECT_EQ(vs::pe_file_version(pe_with_version(5, 4, 1, 0)), "5.4.1");
  EXPECT_EQ(vs::pe_file_version(pe_with_version(6, 0, 2, 7)), "6.0.2.7");
  // Cut at every length, each copy in a buffer of exactly that size (so a read past its end is
  // caught in the sanitizer build): cut before the end of the version data (at 0x258, 0x5C + 52
  // bytes long), the file has no version; cut after it, the version still reads.
  const std::string pe = pe_with_version(5, 4, 1, 0);
  // The data ends at 0x258 + 144 = 744 bytes. Only the cuts from 744 to 767 still carry the whole
  // version.
  const size_t data_end = 0x258 + 0x5C + 52;
  for (size_t n = 0; n < pe.size(); ++n) {
    auto cut = std::make_unique<char[]>(n);
    std::memcpy(cut.get(), pe.data(), n);
    auto version = vs::pe_file_version(std::string_view(cut.get(), n));
    if (n < data_end) EXPECT_EQ(version, std::nullopt) << "cut at " << n;
    else EXPECT_EQ(version, "5.4.1") << "cut at " << n;
  }
  // Without the leading "MZ" nothing is parsed, and the answer is no version.
  EXPECT_EQ(vs::pe_file_version(std::string(1000, 'x')), std::nullopt);

  // A dotted number in the name is taken as the version, and a leading "v" is dropped. A lone
  // number such as the 64 in "x64" does not count.
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"VantoryDesktop_5.3.0_setup.exe", "5.3.0"}, {"setup-v6.1.exe", "6.1"}, {"app 7.0.0.12.msi", "7.0.0.12"},
      {"installer.exe", std::nullopt},             {"x64-setup.exe", std::nullopt},
      {"vantory-desktop-5.2.4-linux-x86_64.run", "5.2.4"},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(vs::version_from_file_name(name), want) << name;
}

std::string path_of(const std::string& url) {
  auto p = url.find("/", url.find("://") + 3);
  return url.substr(p);
}

TEST(Uploads, ScriptLimitsTypesDigestsAndVersions) {
  Sandbox sb;
  std::string t = sb.login("tenant_a");
  // The first listed instance of each kind is taken: one that distributes files, and a general
  // one.
  std::string fd = std::to_string(sb.get("/api/desktop/file-distribution-software", t).body[0]["id"].get<int64_t>());
  std::string general = std::to_string(sb.get("/api/desktop/software", t).body[0]["id"].get<int64_t>());
  auto upload = [&](const std::string& sid, const std::string& name, const std::string& content,
                    const std::string& version = "") {
    std::vector<Part> parts = {{"software_id", sid, ""}};
    if (!version.empty()) parts.push_back({"version", version, ""});
    parts.push_back({"upload_file", content, name});
    return sb.multipart("/api/desktop/lua-scripts/upload", parts, t);
  };

  // Exactly 5 MiB (5242880 bytes) is accepted, and one byte more is refused with 413 and a detail
  // text.
  std::string limit(5 * 1024 * 1024, 'a');
  auto ok = upload(fd, "big.lua", limit);
  // Dividing the status by 100 accepts any 2xx answer.
  ASSERT_EQ(ok.status / 100, 2) << ok.raw.substr(0, 200);
  EXPECT_EQ(ok.body["checksum"], sha256_hex(limit));
  EXPECT_EQ(ok.body["version"], "4") << "largest numeric version of the seed is 3";
  auto over = upload(fd, "big.lua", limit + "a");
  EXPECT_EQ(over.status, 413);
  EXPECT_FALSE(over.body.value("detail", "").empty());

  // The last extension decides, compared without regard to case. So "a.TXT" passes, while
  // "a.lua.sh" and a name without an extension are refused with 4xx.
  const std::pair<std::string, int> types[] = {{"a.lua", 2}, {"a.TXT", 2}, {"a.json", 2}, {"a.conf", 2}, {"a.ini", 2},
                                               {"a.exe", 4}, {"a.lua.sh", 4}, {"noext", 4}};
  for (const auto& [name, cls] : types) EXPECT_EQ(upload(fd, name, "x=1\n").status / 100, cls) << name;
  EXPECT_EQ(upload(general, "a.lua", "x").status, 400) << "general instances distribute no files";
  // Version "4" was taken by the 5 MiB upload above, so reusing it answers 409.
  EXPECT_EQ(upload(fd, "a.lua", "x", "4").status, 409) << "versions are unique per instance";
  // The client's path in the file name is accepted. The loop below checks that no stored file name
  // contains "escape".
  EXPECT_EQ(upload(fd, "../../escape.lua", "x", "v-escape").status / 100, 2);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sb.dir))
    EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos) << "stored names are the server's";

  // Download, edit, and the digest that follows the content.
  json latest;
  for (const auto& v : sb.get("/api/desktop/lua-scripts?software_id=" + fd, t).body)
    if (v["version"] == "v-escape") latest = v;
  ASSERT_FALSE(latest.is_null());
  // The download is fetched without a login and returns the stored bytes exactly.
  EXPECT_EQ(sb.get(path_of(latest["file_url"])).raw, "x");
  std::string id = std::to_string(latest["id"].get<int64_t>());
  EXPECT_EQ(sb.get("/api/desktop/lua-scripts/" + id + "/file-content", t).body, json({{"ok", true}, {"content", "x"}}));
  // Saving new content also recomputes the checksum, and the same URL then serves the new text.
  auto saved = sb.post("/api/desktop/lua-scripts/" + id + "/save-content", {{"content", "print('新')\n"}}, t);
  EXPECT_EQ(saved.body["ok"], true);
  for (const auto& v : sb.get("/api/desktop/lua-scripts?software_id=" + fd, t).body)
    if (v["id"] == latest["id"]) EXPECT_EQ(v["checksum"], sha256_hex("print('新')\n"));
  EXPECT_EQ(sb.get(path_of(latest["file_url"])).raw, "print('新')\n");

  // Replace keeps the version, takes the new file and the flags.
  auto replaced = sb.multipart("/api/desktop/lua-scripts/" + id + "/replace",
                               {{"description", "new", ""}, {"is_force_update", "1", ""}, {"upload_file", "y=2", "b.ini"}}, t);
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  for (const auto& v : sb.get("/api/desktop/lua-scripts?software_id=" + fd, t).body)
    if (v["id"] == latest["id"]) {
      EXPECT_EQ(v["version"], "v-escape");
      EXPECT_EQ(v["checksum"], sha256_hex("y=2"));
      EXPECT_EQ(v["is_force_update"], true);
      EXPECT_EQ(sb.get(path_of(v["file_url"])).raw, "y=2");
    }
}

TEST(Uploads, InstallerDigestVersionSourceAndDownload) {
  Sandbox sb;
  std::string sa = sb.login("superadmin");
  auto up = [&](const std::string& name, const std::string& content) {
    return sb.multipart("/api/desktop/superadmin/cloud-update/upload", {{"upload_file", content, name}}, sa);
  };
  std::string pe = pe_with_version(5, 4, 1, 0);
  // The name says 9.9.9 but the version resource says 5.4.1. The resource wins, and version_source
  // reports "pe".
  auto a = up("VantoryDesktop_9.9.9_setup.exe", pe);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["detected_version"], "5.4.1");
  EXPECT_EQ(a.body["version_source"], "pe") << "the version resource wins over the file name";
  EXPECT_EQ(a.body["sha256"], sha256_hex(pe));
  EXPECT_EQ(a.body["size"], pe.size());
  // Passing rfind a start of 0 makes it a prefix test: the URL must begin with the sandbox's own
  // address.
  EXPECT_EQ(a.body["url"].get<std::string>().rfind(sb.url + "/", 0), 0u);
  EXPECT_EQ(sb.get(path_of(a.body["url"])).raw, pe);

  // The content is not a program, so the version falls back to the one in the file name.
  auto b = up("VantoryDesktop_5.3.0_setup.exe", "not a program");
  EXPECT_EQ(b.body["detected_version"], "5.3.0");
  EXPECT_EQ(b.body["version_source"], "filename");
  // With no version in either place, detected_version is empty. The upload itself is not refused
  // for this.
  auto c = up("setup.msi", "no version anywhere");
  EXPECT_EQ(c.body["detected_version"], "");
  auto linux_installer = up("vantory-desktop-5.2.4-linux-x86_64.run", "#!/bin/sh\n");
  ASSERT_EQ(linux_installer.status, 200) << linux_installer.raw;
  EXPECT_EQ(linux_installer.body["detected_version"], "5.2.4");
  EXPECT_EQ(linux_installer.body["version_source"], "filename");
  EXPECT_EQ(sb.get(path_of(linux_installer.body["url"])).raw, "#!/bin/sh\n") << "published means downloadable";
  // A .txt file is refused, and so is a request with no upload_file part.
  EXPECT_EQ(up("notes.txt", "x").status, 400);
  EXPECT_EQ(sb.multipart("/api/desktop/superadmin/cloud-update/upload", {{"other", "x", ""}}, sa).status, 400);
}

}  // namespace
}  // namespace sbt
