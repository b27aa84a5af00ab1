// What the event logs say: who acted, the key of the one card an action was about, and whose
// event each row of the platform's global log is.
#include <gtest/gtest.h>

#include <functional>

#include "harness.hpp"

namespace sbt {
namespace {

// Three accounts are logged in: the tenant owner, a sub-account of that tenant, and the platform's
// superadmin.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = sb.login("tenant_a");
    staff = sb.login("staff_a");
    sa = sb.login("superadmin");
  }
  // Page 1 with a page size of 1. Tests read this single item as the latest event, so the log must
  // list the newest entry first.
  json newest(const std::string& path, const std::string& token) {
    auto r = sb.get(path + "?page=1&page_size=1", token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["items"][0];
  }
  // Returns the owner's card list, page 1, with the rest of the query appended unescaped.
  json cards(const std::string& query) { return sb.get("/api/desktop/cards?page=1&" + query, owner).body["items"]; }
  Sandbox sb;
  std::string owner, staff, sa;
};

TEST_F(Events, NameTheActorAndTheKeyOfASingleCard) {
  json unused = cards("status=unused&page_size=3");
  json used = cards("status=used&page_size=1")[0];
  std::string k0 = unused[0]["key"], k1 = unused[1]["key"], k2 = unused[2]["key"], ku = used["key"];
  auto id = [](const json& c) { return c["id"].get<int64_t>(); };
  // ids builds the JSON array of id values that the batch routes take.
  auto ids = [&](std::initializer_list<json> cs) {
    json out = json::array();
    for (const auto& c : cs) out.push_back(c["id"]);
    return out;
  };
  int64_t sid = sb.get("/api/desktop/software", owner).body[0]["id"];

  struct Case {
    std::string what;
    std::function<Reply()> act;
    std::string message;  // of the newest event in tenant_a's log
    bool whole = true;    // false: the message begins so
  };
  // The cases run in order and build on each other. After unused[0] is banned alone, banning both
  // changes only unused[1], so the message says 1; the unban then restores both, so it says 2. The
  // second delete finds the card already gone and reports 0. When exactly one card is affected,
  // the message names its key.
  const std::vector<Case> cases = {
      {"a sub-account generates 50",
       [&] {
         return sb.post("/api/desktop/cards/batch",
                        {{"software_id", sid}, {"count", 50}, {"duration_unit", "day"}, {"duration_value", 7}}, staff);
       },
       "staff_a（子账号）生成 50 张卡密"},
      {"a sub-account edits one card",
       [&] { return sb.put("/api/desktop/cards/" + std::to_string(id(unused[0])), {{"remarks", "续费"}}, staff); },
       "staff_a（子账号）修改卡密 " + k0},
      {"a ban of one card",
       [&] { return sb.post("/api/desktop/cards/status", {{"card_ids", ids({unused[0]})}, {"status", "banned"}}, staff); },
       "staff_a（子账号）封禁卡密 " + k0},
      {"a ban of two", [&] { return sb.post("/api/desktop/cards/status", {{"card_ids", ids({unused[0], unused[1]})}, {"status", "banned"}}, owner); },
       "tenant_a 封禁 1 张卡密"},
      {"an unban of two",
       [&] { return sb.post("/api/desktop/cards/status", {{"card_ids", ids({unused[0], unused[1]})}, {"status", "unused"}}, owner); },
       "tenant_a 解封 2 张卡密"},
      {"one card's remarks",
       [&] { return sb.post("/api/desktop/cards/batch-remarks", {{"card_ids", ids({unused[1]})}, {"remarks", "渠道"}}, owner); },
       "tenant_a 设置卡密 " + k1 + " 的备注"},
      {"one card's unbind limit",
       [&] { return sb.post("/api/desktop/cards/batch-unbind-limit", {{"card_ids", ids({unused[1]})}, {"unbind_limit", 3}}, owner); },
       "tenant_a 设置卡密 " + k1 + " 的解绑上限"},
      {"one card's HWID",
       [&] { return sb.post("/api/desktop/cards/batch-reset-hwid", {{"card_ids", ids({used})}, {"status", "unused"}}, owner); },
       "tenant_a 重置卡密 " + ku + " 的机器码"},
      {"one card's first IP",
       [&] { return sb.post("/api/desktop/cards/batch-ban-first-ip", {{"card_ids", ids({used})}, {"status", "unused"}}, owner); },
       "tenant_a 封禁卡密 " + ku + " 的首次激活IP：", false},
      {"a delete of one card", [&] { return sb.del("/api/desktop/cards?card_ids=" + std::to_string(id(unused[2])), owner); },
       "tenant_a 删除卡密 " + k2},
      {"a delete of a card gone already",
       [&] { return sb.del("/api/desktop/cards?card_ids=" + std::to_string(id(unused[2])), owner); }, "tenant_a 删除 0 张卡密"},
      {"a blacklist entry", [&] { return sb.post("/api/desktop/blacklist", {{"type", "hwid"}, {"value", "HW-EVENTS-1"}}, owner); },
       "tenant_a 加入黑名单：hwid HW-EVENTS-1"},
  };
  // Each action must succeed with a 2xx status before the owner's newest message is compared,
  // either whole or, through rfind at 0, as a prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = c.act();
    ASSERT_EQ(r.status / 100, 2) << r.raw;
    std::string message = newest("/api/desktop/logs", owner)["message"];
    if (c.whole) EXPECT_EQ(message, c.message);
    else EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }

  // A card generated alone is named by its key.
  auto one = sb.post("/api/desktop/cards/batch", {{"software_id", sid}, {"count", 1}, {"duration_unit", "permanent"}}, staff);
  ASSERT_EQ(one.status, 201) << one.raw;
  // With a count of 1, the message names the new card's key instead of giving a count.
  EXPECT_EQ(newest("/api/desktop/logs", owner)["message"], "staff_a（子账号）生成卡密 " + one.body["keys"][0].get<std::string>());
}

TEST_F(Events, TheGlobalLogNamesTheTenant) {
  int64_t sid = sb.get("/api/desktop/software", owner).body[0]["id"];
  ASSERT_EQ(sb.post("/api/desktop/cards/batch", {{"software_id", sid}, {"count", 2}, {"duration_unit", "permanent"}}, staff).status, 201);
  // The superadmin reads the platform-wide log.
  json e = newest("/api/desktop/global-logs", sa);
  EXPECT_EQ(e["message"], "staff_a（子账号）生成 2 张卡密");
  // The sub-account acted, yet the event is filed under tenant_a.
  EXPECT_EQ(e["tenant"], "tenant_a") << "a sub-account's event is its tenant's";
  EXPECT_EQ(e["software_id"], sid);

  // A device ban by the superadmin is a platform event.
  ASSERT_EQ(sb.post("/api/desktop/device-blacklist", {{"device_fp", "FP-EVENTS-1"}}, sa).status, 201);
  e = newest("/api/desktop/global-logs", sa);
  EXPECT_EQ(e["message"], "超级管理员 superadmin 封禁设备 FP-EVENTS-1");
  EXPECT_TRUE(e["tenant"].is_null()) << "a platform event has no tenant: " << e.dump();

  // The reply to this failed login is not checked; only the event it leaves in the global log is.
  sb.post("/api/packer_login", {{"username", "tenant_b"}, {"password", "wrong-password"}});
  e = newest("/api/desktop/global-logs", sa);
  EXPECT_EQ(e["tenant"], "tenant_b") << e.dump();
  // Rows of a tenant's own log carry no "tenant" key at all.
  EXPECT_FALSE(newest("/api/desktop/logs", owner).contains("tenant")) << "the tenant's own log needs no tenant";
}

TEST_F(Events, AnActorWhoseNameReadsAsSomethingElseIsQuoted) {
  // A name may hold a right-to-left override (the user-name rule allows it); written as it is,
  // it would turn the rest of the log line around.
  const std::string name = "ab\u202Ecd";
  const std::string email = "rtl-actor@example.com";
  // The code sent by mail is read back from the test mail endpoint and is needed to create the
  // sub-account.
  ASSERT_EQ(sb.post("/auth/custom/send-code", {{"email", email}, {"purpose", "subaccount"}}, owner).status, 200);
  std::string code = sb.get("/__test__/mail?email=" + email).body["code"];
  auto made = sb.post("/api/desktop/sub-accounts",
                      {{"username", name}, {"email", email}, {"password", "secret-1"}, {"code", code},
                       {"permissions", json::array({"card_create"})}},
                      owner);
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(newest("/api/desktop/logs", owner)["message"], "tenant_a 创建子账号 “ab\\u{202E}cd”");
  auto login = sb.post("/api/packer_login", {{"username", name}, {"password", "secret-1"}});
  // code 0 is a successful login.
  ASSERT_EQ(login.body["code"], 0) << login.raw;
  EXPECT_EQ(newest("/api/desktop/logs", owner)["message"], "“ab\\u{202E}cd”（子账号）登录成功");
}

}  // namespace
}  // namespace sbt
