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
time_t read_time(std::string s) {
  std::tm tm{};
  if (s.size() > 10) s[10] = ' ';
  if (!strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) ADD_FAILURE() << "not a time: " << s;
  return timegm(&tm);
}

TEST(Monitor, EveryTimeInOneZone) {
  // A server whose own zone is not China's: the monitor still speaks one zone throughout.
  setenv("TZ", "America/New_York", 1);
  Sandbox sb;
  unsetenv("TZ");
  sb.post("/api/packer_login", {{"username", "tenant_a"}, {"password", "wrong"}});  // a security event, now
  auto m = sb.get("/api/desktop/monitor", sb.login("superadmin")).body;
  ASSERT_FALSE(m["recent_errors"].empty()) << m.dump();
  time_t now = read_time(m["now_cn"]), start = read_time(m["proc_start"]);
  time_t newest = read_time(m["recent_errors"][0]["timestamp"]);
  EXPECT_LE(start, now);
  EXPECT_LE(std::abs(now - newest), 600) << m["recent_errors"][0].dump() << " vs now_cn " << m["now_cn"];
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
