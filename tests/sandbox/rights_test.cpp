// Who may do what, and tenant isolation by {id}.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace sbt {
namespace {

// Bodies are empty or ids unknown, so an allowed request is refused later (400/404/409)
// or changes nothing; only the rights decision (403 or not) is under test.
struct Row {
  std::string method, path;
  json body;
  std::string allowed;  // S superadmin, A tenant, C staff_a (card_create/edit/ban), N staff_none
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"GET", "/api/desktop/dashboard", nullptr, "SACN"},
      {"GET", "/api/desktop/dashboard/chart?days=7", nullptr, "SACN"},
      {"GET", "/api/desktop/check-update?current_version=5.2.3", nullptr, "SACN"},
      {"GET", "/api/desktop/cards?page=1&page_size=20", nullptr, "SACN"},
      {"GET", "/api/desktop/software", nullptr, "SACN"},
      {"GET", "/api/desktop/logs?page=1&page_size=30", nullptr, "SACN"},
      {"GET", "/api/desktop/docs/guide", nullptr, "SACN"},
      {"PUT", "/api/desktop/cards/999999", json::object(), "SAC"},
      {"POST", "/api/desktop/cards/999999/reset-hwid", json::object(), "SAC"},
      {"POST", "/api/desktop/cards/status", {{"card_ids", json::array()}}, "SAC"},
      {"POST", "/api/desktop/cards/batch", json::object(), "SAC"},
      {"POST", "/api/desktop/cards/batch-reset-hwid", {{"card_ids", json::array()}}, "SAC"},
      {"POST", "/api/desktop/cards/batch-remarks", {{"card_ids", json::array()}}, "SAC"},
      {"POST", "/api/desktop/cards/batch-unbind-limit", {{"card_ids", json::array()}}, "SAC"},
      {"DELETE", "/api/desktop/cards?card_ids=999999", nullptr, "SA"},
      {"POST", "/api/desktop/cards/batch-ban-first-ip", {{"card_ids", json::array()}}, "SA"},
      {"GET", "/api/desktop/blacklist", nullptr, "SA"},
      {"POST", "/api/desktop/blacklist", json::object(), "SA"},
      {"POST", "/api/desktop/software", json::object(), "SA"},
      {"PUT", "/api/desktop/software/999999", json::object(), "SA"},
      {"DELETE", "/api/desktop/software/999999", nullptr, "SA"},
      {"POST", "/api/desktop/maintenance", json::object(), "SA"},
      {"GET", "/api/desktop/file-distribution-software", nullptr, "SA"},
      {"GET", "/api/desktop/lua-scripts?software_id=999999", nullptr, "SA"},
      {"GET", "/api/desktop/cloud-vars", nullptr, "SA"},
      {"GET", "/api/desktop/announcements", nullptr, "SA"},
      {"GET", "/api/desktop/sub-accounts", nullptr, "SA"},
      {"POST", "/auth/custom/send-code", json::object(), "SA"},
      {"GET", "/api/desktop/maintenance", nullptr, "S"},
      {"GET", "/api/desktop/users", nullptr, "S"},
      {"PATCH", "/api/desktop/users/999999", json::object(), "S"},
      {"POST", "/api/desktop/users/999999/reset-password", json::object(), "S"},
      {"GET", "/api/desktop/device-blacklist", nullptr, "S"},
      {"POST", "/api/desktop/device-blacklist", json::object(), "S"},
      {"DELETE", "/api/desktop/device-blacklist/999999", nullptr, "S"},
      {"GET", "/api/desktop/monitor", nullptr, "S"},
      {"GET", "/api/desktop/global-logs?page=1&page_size=30", nullptr, "S"},
      {"GET", "/api/desktop/superadmin/dashboard", nullptr, "S"},
      {"GET", "/api/desktop/superadmin/cloud-update/status", nullptr, "S"},
      {"POST", "/api/desktop/superadmin/cloud-update/upload", nullptr, "S"},
      {"POST", "/api/desktop/superadmin/cloud-update/push", json::object(), "S"},
  };
  return r;
}

Reply send(Sandbox& sb, const Row& row, const std::string& token) {
  if (row.method == "GET") return sb.get(row.path, token);
  if (row.method == "DELETE") return sb.del(row.path, token);
  if (row.method == "PUT") return sb.put(row.path, row.body, token);
  if (row.method == "PATCH") return sb.patch(row.path, row.body, token);
  return row.body.is_null() ? sb.post_empty(row.path, token) : sb.post(row.path, row.body, token);
}

void check_table(Sandbox& sb, const std::map<char, std::string>& tokens, const std::string& only = "") {
  for (const auto& row : rows()) {
    for (const auto& [who, token] : tokens) {
      if (!only.empty() && only.find(who) == std::string::npos) continue;
      SCOPED_TRACE(std::string(1, who) + " " + row.method + " " + row.path);
      auto r = send(sb, row, token);
      bool allowed = row.allowed.find(who) != std::string::npos;
      if (allowed) {
        EXPECT_NE(r.status, 403) << r.raw;
        EXPECT_NE(r.status, 401) << r.raw;
        EXPECT_NE(r.status, 0);
      } else {
        EXPECT_EQ(r.status, 403) << r.raw;
        EXPECT_TRUE(r.body.is_object() && r.body["detail"].is_string() && !r.body["detail"].get<std::string>().empty())
            << "a refusal explains itself: " << r.raw;
      }
    }
  }
}

TEST(Rights, EachRoleAndPermissionReachesOnlyItsRoutes) {
  Sandbox sb;
  check_table(sb, {{'S', sb.login("superadmin")},
                   {'A', sb.login("tenant_a")},
                   {'C', sb.login("staff_a")},
                   {'N', sb.login("staff_none")}});
}

TEST(Rights, GrantedPermissionsTakeEffectOnTheOpenSession) {
  Sandbox sb;
  std::string owner = sb.login("tenant_a"), staff = sb.login("staff_none");
  int64_t id = 0;
  for (const auto& s : sb.get("/api/desktop/sub-accounts", owner).body)
    if (s["username"] == "staff_none") id = s["id"];
  ASSERT_GT(id, 0);
  ASSERT_EQ(sb.put("/api/desktop/sub-accounts/" + std::to_string(id),
                   {{"permissions", {"card_delete", "blacklist_manage"}}}, owner)
                .status,
            200);
  EXPECT_EQ(sb.del("/api/desktop/cards?card_ids=999999", staff).status, 200);
  EXPECT_EQ(sb.get("/api/desktop/blacklist", staff).status, 200);
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", {1}}, {"status", "banned"}}, staff).status, 403)
      << "card_ban was not granted";
  EXPECT_EQ(sb.post("/api/desktop/software", json::object(), staff).status, 403)
      << "no permission makes a sub-account a main account";
}

int64_t first_id(const json& list) { return list.empty() ? 0 : list[0]["id"].get<int64_t>(); }

TEST(Isolation, ATenantCannotReachAnotherTenantsRowsById) {
  Sandbox sb;
  std::string a = sb.login("tenant_a"), b = sb.login("tenant_b");
  auto card = sb.get("/api/desktop/cards?page=1&page_size=1", a).body["items"][0];
  std::string cid = std::to_string(card["id"].get<int64_t>());
  std::string sid = std::to_string(first_id(sb.get("/api/desktop/software", a).body));
  std::string vid = std::to_string(first_id(sb.get("/api/desktop/cloud-vars", a).body));
  std::string nid = std::to_string(first_id(sb.get("/api/desktop/announcements", a).body));
  std::string bid = std::to_string(first_id(sb.get("/api/desktop/blacklist", a).body));
  std::string fd = std::to_string(first_id(sb.get("/api/desktop/file-distribution-software", a).body));
  std::string lid = std::to_string(first_id(sb.get("/api/desktop/lua-scripts?software_id=" + fd, a).body));
  std::string uid = std::to_string(first_id(sb.get("/api/desktop/sub-accounts", a).body));

  struct Probe {
    std::string method, path;
    json body;
  };
  const Probe probes[] = {
      {"PUT", "/api/desktop/cards/" + cid, {{"remarks", "b was here"}}},
      {"POST", "/api/desktop/cards/" + cid + "/reset-hwid", json::object()},
      {"PUT", "/api/desktop/software/" + sid, {{"name", "x"}, {"version", "1"}, {"strategy", "general"}}},
      {"DELETE", "/api/desktop/software/" + sid, nullptr},
      {"POST", "/api/desktop/maintenance", {{"software_id", std::stoll(sid)}, {"enabled", true}, {"message", ""}}},
      {"PUT", "/api/desktop/cloud-vars/" + vid, {{"key", "k"}, {"value", "v"}}},
      {"DELETE", "/api/desktop/cloud-vars/" + vid, nullptr},
      {"PUT", "/api/desktop/announcements/" + nid, {{"is_active", false}}},
      {"DELETE", "/api/desktop/announcements/" + nid, nullptr},
      {"DELETE", "/api/desktop/blacklist/" + bid, nullptr},
      {"GET", "/api/desktop/lua-scripts?software_id=" + fd, nullptr},
      {"GET", "/api/desktop/lua-scripts/" + lid + "/file-content", nullptr},
      {"POST", "/api/desktop/lua-scripts/" + lid + "/save-content", {{"content", "x"}}},
      {"DELETE", "/api/desktop/lua-scripts/" + lid, nullptr},
      {"PUT", "/api/desktop/sub-accounts/" + uid, {{"is_active", false}}},
      {"DELETE", "/api/desktop/sub-accounts/" + uid, nullptr},
      {"POST", "/api/desktop/cards/batch",
       {{"software_id", std::stoll(sid)}, {"count", 1}, {"duration_unit", "permanent"}}},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.method + " " + p.path);
    Reply r = p.method == "GET"      ? sb.get(p.path, b)
              : p.method == "DELETE" ? sb.del(p.path, b)
              : p.method == "PUT"    ? sb.put(p.path, p.body, b)
                                     : sb.post(p.path, p.body, b);
    EXPECT_EQ(r.status, 404) << r.raw;
  }
  // Batch routes ignore foreign ids: nothing counted, nothing changed.
  auto ids = json::array({card["id"]});
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", ids}, {"status", "banned"}}, b).body["updated"], 0);
  EXPECT_EQ(sb.post("/api/desktop/cards/batch-remarks", {{"card_ids", ids}, {"remarks", "b"}}, b).body["updated"], 0);
  EXPECT_EQ(sb.del("/api/desktop/cards?card_ids=" + cid, b).body["deleted"], 0);
  auto after = sb.get("/api/desktop/cards?page=1&page_size=1", a).body["items"][0];
  EXPECT_EQ(after, card) << "tenant_a's card is untouched";
  // Nothing of tenant_a shows in tenant_b's lists.
  for (const auto& s : sb.get("/api/desktop/software", b).body) EXPECT_NE(s["id"], std::stoll(sid));
  EXPECT_EQ(sb.get("/api/desktop/dashboard", b).body["total_cards"], 1200);
}

}  // namespace
}  // namespace sbt

namespace sbt {
namespace {

// What the views send as typed must pass: empty texts where the views allow them,
// names in any script; blanks and control characters are refused with a detail.
TEST(Fields, TextsTheViewsSendAsTyped) {
  Sandbox sb;
  std::string a = sb.login("tenant_a"), sa = sb.login("superadmin");
  int64_t sid = sb.get("/api/desktop/software", a).body[0]["id"];
  struct Row {
    std::string method, path;
    json body;
    int status_class;
  };
  std::string tenant_b;
  for (const auto& u : sb.get("/api/desktop/users", sa).body)
    if (u["username"] == "tenant_b") tenant_b = "/api/desktop/users/" + std::to_string(u["id"].get<int64_t>());
  const Row rows[] = {
      {"POST", "/api/desktop/announcements", {{"title", "标题"}, {"content", ""}}, 2},
      {"POST", "/api/desktop/announcements", {{"title", "  "}, {"content", "x"}}, 4},
      {"POST", "/api/desktop/software", {{"name", "无版本"}, {"version", ""}, {"strategy", "general"}, {"encrypt_enabled", false}}, 2},
      {"POST", "/api/desktop/software", {{"name", "x"}, {"version", "1"}, {"strategy", "general"}, {"encrypt_enabled", true}, {"encrypt_key", "abc"}}, 4},
      {"POST", "/api/desktop/cloud-vars", {{"software_id", sid}, {"key", "公告 地址"}, {"value", ""}}, 2},
      {"POST", "/api/desktop/cloud-vars", {{"software_id", sid}, {"key", "a\nb"}, {"value", ""}}, 4},
      {"PATCH", tenant_b, {{"is_active", true}, {"username", "租户乙方"}}, 2},
      {"PATCH", tenant_b, {{"is_active", true}, {"username", "ab"}}, 4},
      {"PATCH", tenant_b, {{"is_active", true}, {"username", "a b c"}}, 4},
      {"PATCH", tenant_b, {{"is_active", true}, {"username", "tenant_a"}}, 4},
      {"POST", tenant_b + "/reset-password", {{"password", "五个字密码"}}, 4},
      {"POST", tenant_b + "/reset-password", {{"password", "六个字的密码"}}, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body.dump());
    std::string token = r.path.find("/users/") != std::string::npos ? sa : a;
    Reply got = r.method == "PATCH" ? sb.patch(r.path, r.body, token) : sb.post(r.path, r.body, token);
    EXPECT_EQ(got.status / 100, r.status_class) << got.raw;
    if (r.status_class == 4) EXPECT_TRUE(got.body["detail"].is_string()) << got.raw;
  }
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", "租户乙方"}, {"password", "六个字的密码"}}).body["code"], 0);
}

}  // namespace
}  // namespace sbt
