// The update check decided from the published version, the minimum and the client's version.
#include <gtest/gtest.h>

#include "core.hpp"
#include "harness.hpp"

namespace sbt {
namespace {

TEST(UpdateCheck, VersionsCompareAsNumbers) {
  struct Row {
    const char *a, *b;
    int want;
  };
  const Row rows[] = {{"5.10.0", "5.9.9", 1}, {"5.2.3", "5.2.3", 0}, {"5.2", "5.2.0", 0}, {"v5.3", "5.2.9", 1},
                      {"5.2.3", "5.2.3.1", -1}, {"10.0", "9.99", 1}, {"1.02", "1.2", 0}};
  for (const auto& r : rows) EXPECT_EQ(vs::compare_versions(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

TEST(UpdateCheck, PublishedMinimumAndForceDecideTheAnswer) {
  Sandbox sb;
  std::string sa = sb.login("superadmin"), t = sb.login("tenant_a");
  auto check = [&](const std::string& v) { return sb.get("/api/desktop/check-update?current_version=" + v, t); };

  // Before any push has been made, the check offers nothing, whatever version the client reports.
  auto none = check("5.2.3").body;
  EXPECT_EQ(none["has_update"], false);
  EXPECT_EQ(none["force_update"], false);

  struct Row {
    std::string published, min;
    bool force;
    std::string client;
    bool has_update, force_update;
  };
  // Each row is one push followed by one check. A minimum above the client forces the update even
  // with force off: 5.2.4 against 5.2.3 does. Force asks for nothing when the client already has
  // the published version or a newer one.
  const Row rows[] = {
      {"5.3.0", "", false, "5.2.3", true, false},    {"5.3.0", "", true, "5.2.3", true, true},
      {"5.3.0", "5.2.0", false, "5.2.3", true, false}, {"5.3.0", "5.2.4", false, "5.2.3", true, true},
      {"5.3.0", "", false, "5.3.0", false, false},   {"5.3.0", "", true, "5.3.0", false, false},
      {"5.3.0", "", false, "5.10.0", false, false},  {"5.10.0", "", false, "5.9.9", true, false},
      {"5.3", "", false, "5.3.0", false, false},     {"6.0.0", "6.0.0", false, "5.99.99", true, true},
  };
  for (const auto& r : rows) {
    // SCOPED_TRACE labels every failure inside the loop with the row that caused it.
    SCOPED_TRACE(r.published + " min=" + r.min + " force=" + std::to_string(r.force) + " client=" + r.client);
    // Each push replaces the one before, so every row is checked against its own settings only.
    auto pushed = sb.post("/api/desktop/superadmin/cloud-update/push",
                          {{"latest_version", r.published}, {"min_version", r.min}, {"force_update", r.force},
                           {"update_url", "https://downloads.example/VantoryDesktop.exe"}, {"update_content", "说明"}},
                          sa);
    ASSERT_EQ(pushed.status, 200) << pushed.raw;
    auto got = check(r.client).body;
    EXPECT_EQ(got["has_update"], r.has_update);
    EXPECT_EQ(got["force_update"], r.force_update);
    // The published string comes back as it was typed, so the "5.3" row answers "5.3" and not
    // "5.3.0".
    EXPECT_EQ(got["latest_version"], r.published);
    EXPECT_EQ(got["current_version"], r.client);
  }

  // Cancelling marks the configuration inactive. A second cancel, with nothing active left,
  // answers 409.
  auto cancelled = sb.post_empty("/api/desktop/superadmin/cloud-update/cancel", sa);
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["cfg"]["active"], false);
  EXPECT_EQ(check("1.0.0").body["has_update"], false) << "a withdrawn push offers nothing";
  EXPECT_EQ(sb.post_empty("/api/desktop/superadmin/cloud-update/cancel", sa).status, 409);

  // Each body is refused with 400: an empty version, a plain-HTTP address, a version that is not
  // numeric, and a minimum that is not numeric.
  const json bad[] = {
      {{"latest_version", ""}, {"update_url", "https://x.example/a.exe"}},
      {{"latest_version", "5.3.0"}, {"update_url", "http://x.example/a.exe"}},
      {{"latest_version", "five"}, {"update_url", "https://x.example/a.exe"}},
      {{"latest_version", "5.3.0"}, {"update_url", "https://x.example/a.exe"}, {"min_version", "abc"}},
  };
  for (const auto& b : bad) EXPECT_EQ(sb.post("/api/desktop/superadmin/cloud-update/push", b, sa).status, 400) << b.dump();
}

TEST(UpdateCheck, HostedInstallerCarriesItsDigestEndToEnd) {
  Sandbox sb;
  std::string sa = sb.login("superadmin");
  // The content is not a program, so the detected version has to come from the file name, here
  // 5.4.0.
  std::string content(100000, 'z');
  auto up = sb.multipart("/api/desktop/superadmin/cloud-update/upload",
                         {{"upload_file", content, "VantoryDesktop_5.4.0_setup.exe"}}, sa);
  ASSERT_EQ(up.status, 200) << up.raw;
  ASSERT_EQ(sb.post("/api/desktop/superadmin/cloud-update/push",
                    {{"latest_version", up.body["detected_version"]}, {"update_url", up.body["url"]},
                     {"update_content", "1. 修复\n2. 新增"}, {"min_version", ""}, {"force_update", false}},
                    sa)
                .status,
            200);
  // A different account (staff_none) reads the push, so it is not tied to the user who made it.
  auto got = sb.get("/api/desktop/check-update?current_version=5.2.3", sb.login("staff_none")).body;
  EXPECT_EQ(got["has_update"], true);
  EXPECT_EQ(got["update_url"], up.body["url"]);
  // The digest is the SHA-256 of the uploaded bytes, carried through from upload to push to check.
  EXPECT_EQ(got["sha256"], sha256_hex(content));
  EXPECT_EQ(got["update_content"], "1. 修复\n2. 新增");
  auto status = sb.get("/api/desktop/superadmin/cloud-update/status", sa).body["cfg"];
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["latest_version"], "5.4.0");
  EXPECT_FALSE(status["pushed_at"].get<std::string>().empty());
}

}  // namespace
}  // namespace sbt
