// Texts cut by characters, one time zone in the monitor, stored files replaced whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "harness.hpp"

namespace sbt {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // what a cut character turns into in a JSON answer

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Texts, CutByCharactersNeverInsideOne) {
  Sandbox sb;
  std::string sa = sb.login("superadmin");
  // The event names a device by the first 16 characters of its fingerprint.
  std::string fp = repeat("设", 10) + repeat("备", 10);
  ASSERT_EQ(sb.post("/api/desktop/device-blacklist", {{"device_fp", fp}}, sa).status, 201);
  std::string message = sb.get("/api/desktop/global-logs?page=1&page_size=1", sa).body["items"][0]["message"];
  EXPECT_EQ(message.find(kReplacement), std::string::npos) << message;
  EXPECT_NE(message.find(repeat("设", 10) + repeat("备", 6)), std::string::npos) << message;

  // An installer's shown name keeps its last 255 characters.
  std::string name = repeat("安装包", 100) + "_5.2.4.zip";
  auto up = sb.multipart("/api/desktop/superadmin/cloud-update/upload", {{"upload_file", "PK\x03\x04", name}}, sa);
  ASSERT_EQ(up.status, 200) << up.raw;
  std::string shown = up.body["original_name"];
  EXPECT_EQ(shown.find(kReplacement), std::string::npos) << shown;
  EXPECT_EQ(shown, name.substr(name.size() - (245 * 3 + 10))) << "the last 255 characters";
}

// "2026-12-16 08:04:03" or "2026-12-16T08:04:03", read as if UTC (only differences matter).
// Several views show a time exactly as sent: one readable form, "YYYY-MM-DD HH:mm:ss".
time_t read_time(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0' || s.size() != 19) ADD_FAILURE() << "not a time as the views show it: " << s;
  return timegm(&tm);
}

TEST(Times, EveryTimeInOneZoneAndOneForm) {
  // A server whose own zone is neither UTC nor China's: every time it sends, the monitor's too,
  // speaks that one zone in one form.
  setenv("TZ", "America/New_York", 1);
  Sandbox sb;
  unsetenv("TZ");
  sb.post("/api/packer_login", {{"username", "tenant_a"}, {"password", "wrong"}});  // a security event, now
  std::string sa = sb.login("superadmin"), a = sb.login("tenant_a");
  auto m = sb.get("/api/desktop/monitor", sa).body;
  ASSERT_FALSE(m["recent_errors"].empty()) << m.dump();
  time_t now = read_time(m["now_cn"]), start = read_time(m["proc_start"]);
  EXPECT_LE(start, now);
  ASSERT_EQ(sb.post("/api/desktop/blacklist", {{"type", "hwid"}, {"value", "TZ-CHECK-1"}}, a).status, 201);
  std::string added;
  for (const auto& e : sb.get("/api/desktop/blacklist", a).body)
    if (e["value"] == "TZ-CHECK-1") added = e["created_at"];
  const std::pair<std::string, std::string> sent[] = {
      {"the monitor's newest event", m["recent_errors"][0]["timestamp"]},
      {"a blacklist entry just added", added},
      {"the newest event of the global log", sb.get("/api/desktop/global-logs?page=1&page_size=1", sa).body["items"][0]["timestamp"]},
  };
  for (const auto& [what, text] : sent) {
    SCOPED_TRACE(what);
    EXPECT_LE(std::abs(now - read_time(text)), 600) << text << " vs now_cn " << m["now_cn"];
  }
}

// A save the disk does not take leaves the published file as it was: the new content goes to a
// temporary name first and only a whole file is renamed over the old one.
TEST(StoredFiles, AFailedSaveLeavesThePublishedFileWhole) {
  Sandbox sb({"--test-hooks"}, 3 << 20);  // every file the server writes stops at 3 MiB
  std::string a = sb.login("tenant_a");
  int64_t fd = sb.get("/api/desktop/file-distribution-software", a).body[0]["id"];
  const std::string original = "print('v1')\n";
  auto up = sb.multipart("/api/desktop/lua-scripts/upload",
                         {{"software_id", std::to_string(fd), ""}, {"upload_file", original, "main.lua"}}, a);
  ASSERT_EQ(up.status, 201) << up.raw;
  std::string id = std::to_string(up.body["id"].get<int64_t>());
  std::string url = up.body["file_url"];
  std::string path = url.substr(url.find("/downloads/"));

  auto saved = sb.post("/api/desktop/lua-scripts/" + id + "/save-content", {{"content", std::string(4 << 20, 'x')}}, a);
  EXPECT_EQ(saved.status, 500) << saved.raw;
  EXPECT_TRUE(saved.body["detail"].is_string()) << saved.raw;
  auto served = sb.get(path);
  EXPECT_TRUE(served.raw == original) << "served " << served.raw.size() << " bytes, not the " << original.size()
                                      << " of the published version";
  EXPECT_EQ(up.body["checksum"], sha256_hex(served.raw)) << "the digest still names what is served";
  for (const auto& e : std::filesystem::directory_iterator(sb.dir / "data" / "files"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();

  // A save that fits goes through whole.
  auto ok = sb.post("/api/desktop/lua-scripts/" + id + "/save-content", {{"content", "print('v2')"}}, a);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(sb.get(path).raw, "print('v2')");
}

}  // namespace
}  // namespace sbt
