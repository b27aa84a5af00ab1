// The e-mail code flow behind sub-accounts, and the superadmin's tenant changes.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace sbt {
namespace {

// The first send returns a 60 s cool-down. A repeat to the same address is refused with 429 and a
// retry_after between 1 and 60, another address is still served, and a malformed address gets 400.
TEST(Accounts, CodeCooldownAndSubAccountCreation) {
  Sandbox sb;
  std::string owner = sb.login("tenant_a");
  const std::string email = "new.staff@example.com";
  auto sent = sb.post("/auth/custom/send-code", {{"email", email}, {"purpose", "subaccount"}}, owner);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.body["cooldown_seconds"], 60);

  auto early = sb.post("/auth/custom/send-code", {{"email", email}, {"purpose", "subaccount"}}, owner);
  EXPECT_EQ(early.status, 429);
  ASSERT_TRUE(early.body["detail"].is_object()) << early.raw;
  EXPECT_FALSE(early.body["detail"]["message"].get<std::string>().empty());
  int64_t wait = early.body["detail"]["retry_after"];
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(sb.post("/auth/custom/send-code", {{"email", "other@example.com"}, {"purpose", "subaccount"}}, owner).status, 200)
      << "the cool-down is per address";
  EXPECT_EQ(sb.post("/auth/custom/send-code", {{"email", "not-an-address"}, {"purpose", "subaccount"}}, owner).status, 400);

  // The code is read back through the test mail endpoint and must also appear in the sandbox's
  // stdout in the "[mail] to=... code=..." form.
  std::string code = sb.get("/__test__/mail?email=" + email).body["code"];
  EXPECT_NE(sb.stdout_text().find("[mail] to=" + email + " code=" + code + "\n"), std::string::npos)
      << "the code is printed to the log";

  json form = {{"username", "staff_new"}, {"email", email}, {"password", "secret12"},
               {"code", code == "000000" ? "111111" : "000000"}, {"permissions", {"card_ban", "blacklist_manage"}}};
  EXPECT_EQ(sb.post("/api/desktop/sub-accounts", form, owner).status, 400) << "wrong code";
  form["code"] = code;
  form["permissions"] = {"card_ban", "root"};
  EXPECT_EQ(sb.post("/api/desktop/sub-accounts", form, owner).status, 400) << "unknown permission";
  form["permissions"] = {"card_ban", "blacklist_manage"};
  auto created = sb.post("/api/desktop/sub-accounts", form, owner);
  ASSERT_EQ(created.status / 100, 2) << created.raw;
  form["username"] = "staff_again";
  // The same code with a new username is refused, so a code is used up by one successful creation.
  EXPECT_EQ(sb.post("/api/desktop/sub-accounts", form, owner).status, 400) << "a code serves once";

  auto login = sb.post("/api/packer_login", {{"username", "staff_new"}, {"password", "secret12"}}).body;
  EXPECT_EQ(login["code"], 0);
  // Login returns the role, and the permissions as a JSON array.
  EXPECT_EQ(login["role"], "sub_account");
  EXPECT_EQ(login["permissions"], json({"card_ban", "blacklist_manage"}));
  json row;
  for (const auto& s : sb.get("/api/desktop/sub-accounts", owner).body)
    if (s["username"] == "staff_new") row = s;
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(json::parse(row["permissions"].get<std::string>()), json({"card_ban", "blacklist_manage"}))
      << "the list carries permissions as JSON text";

  std::string path = "/api/desktop/sub-accounts/" + std::to_string(row["id"].get<int64_t>());
  EXPECT_EQ(sb.put(path, {{"is_active", false}, {"permissions", json::array()}}, owner).status, 400) << "one key at a time";
  ASSERT_EQ(sb.put(path, {{"is_active", false}}, owner).status, 200);
  // Login codes as asserted here: 0 for success, 2 for a disabled account, 1 once the account is
  // deleted.
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", "staff_new"}, {"password", "secret12"}}).body["code"], 2);
  // A single sub-account has no GET, so the server answers 405.
  EXPECT_EQ(sb.get(path, owner).status, 405);
  ASSERT_EQ(sb.del(path, owner).status, 200);
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", "staff_new"}, {"password", "secret12"}}).body["code"], 1);
}

TEST(Accounts, PasswordResetReplacesTheOldPasswordAndSessions) {
  Sandbox sb;
  std::string sa = sb.login("superadmin"), tb = sb.login("tenant_b");
  int64_t id = 0;
  for (const auto& u : sb.get("/api/desktop/users", sa).body) {
    EXPECT_NE(u["username"], "superadmin") << "the list holds tenants only";
    if (u["username"] == "tenant_b") id = u["id"];
  }
  std::string path = "/api/desktop/users/" + std::to_string(id) + "/reset-password";
  // "12345" is refused as too short. After the reset, tenant_b's old session gets 401 and the old
  // password is refused with code 1.
  EXPECT_EQ(sb.post(path, {{"password", "12345"}}, sa).status, 400) << "too short";
  ASSERT_EQ(sb.post(path, {{"password", "new-pass-1"}}, sa).status, 200);
  EXPECT_EQ(sb.get("/api/desktop/dashboard", tb).status, 401);
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", "tenant_b"}, {"password", "vantory123"}}).body["code"], 1);
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", "tenant_b"}, {"password", "new-pass-1"}}).body["code"], 0);
}

}  // namespace
}  // namespace sbt

namespace sbt {
namespace {

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Returns "" when the mail endpoint holds no code, so the creation that follows fails with a
// status mismatch rather than throwing.
std::string code_for(Sandbox& sb, const std::string& token, const std::string& email) {
  auto sent = sb.post("/auth/custom/send-code", {{"email", email}, {"purpose", "subaccount"}}, token);
  EXPECT_EQ(sent.status, 200) << sent.raw;
  return sb.get("/__test__/mail?email=" + email).body.value("code", "");
}

// Lengths are characters everywhere: what account changes accept, sign-in accepts too.
TEST(Accounts, LongestNamesAndPasswordsInAnyScriptSignIn) {
  Sandbox sb;
  std::string owner = sb.login("tenant_a"), sa = sb.login("superadmin");
  struct Row {
    std::string username, password;
    int status;
  };
  // Limits are counted in characters, not bytes: a 50-character name and a 128-character password
  // are accepted, while 51 and 129 are refused. Each of these CJK characters takes 3 bytes in
  // UTF-8, so 22 of them make 66 bytes.
  const Row rows[] = {
      {repeat("汉", 22), repeat("密", 90), 201},  // 66 and 270 bytes
      {repeat("名", 50), repeat("码", 128), 201},
      {repeat("长", 51), "secret12", 400},
      {"short_pw_ok", repeat("码", 129), 400},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.username);
    // Each row uses its own address, so the per-address cool-down never blocks the next row.
    std::string email = "long" + std::to_string(++n) + "@example.com";
    json form = {{"username", row.username}, {"email", email}, {"password", row.password},
                 {"code", code_for(sb, owner, email)}, {"permissions", json::array()}};
    auto created = sb.post("/api/desktop/sub-accounts", form, owner);
    ASSERT_EQ(created.status, row.status) << created.raw;
    if (row.status != 201) continue;
    auto in = sb.post("/api/packer_login", {{"username", row.username}, {"password", row.password}}).body;
    EXPECT_EQ(in["code"], 0) << in.dump();
    EXPECT_EQ(in["username"], row.username);
  }
  // A tenant renamed and given a new password by the superadmin, at the longest.
  int64_t id = 0;
  for (const auto& u : sb.get("/api/desktop/users", sa).body)
    if (u["username"] == "tenant_b") id = u["id"];
  std::string name = repeat("乙", 50), password = repeat("新", 128);
  ASSERT_EQ(sb.patch("/api/desktop/users/" + std::to_string(id), {{"is_active", true}, {"username", name}}, sa).status, 200);
  ASSERT_EQ(sb.post("/api/desktop/users/" + std::to_string(id) + "/reset-password", {{"password", password}}, sa).status, 200);
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", name}, {"password", password}}).body["code"], 0);
  // Longer than any account can be: refused like a wrong password.
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", name}, {"password", password + "新"}}).body["code"], 1);
}

TEST(Accounts, ATenantEditChangesOnlyTheKeysItCarries) {
  Sandbox sb;
  std::string sa = sb.login("superadmin");
  // Returns null json when no tenant has that name, so a failed lookup shows up as a failed
  // comparison.
  auto state = [&](const std::string& name) {
    for (const auto& u : sb.get("/api/desktop/users", sa).body)
      if (u["username"] == name) return u;
    return json();
  };
  std::string path = "/api/desktop/users/" + std::to_string(state("tenant_b")["id"].get<int64_t>());
  ASSERT_EQ(sb.patch(path, {{"is_active", false}}, sa).status, 200);
  // An edit of the e-mail made from a list loaded before the switch-off leaves the tenant off.
  auto r = sb.patch(path, {{"email", "ops@tenant-b.cn"}}, sa);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(state("tenant_b")["is_active"], false);
  ASSERT_EQ(sb.patch(path, {{"username", "tenant_b2"}}, sa).status, 200);
  // After the rename the tenant is looked up by its new name and is still disabled.
  EXPECT_EQ(state("tenant_b2")["is_active"], false);
  // A non-boolean is_active is refused with 400.
  EXPECT_EQ(sb.patch(path, {{"is_active", "yes"}}, sa).status, 400);
}

TEST(Accounts, CodeCooldownIsEachTenantsOwn) {
  Sandbox sb;
  std::string a = sb.login("tenant_a"), b = sb.login("tenant_b");
  const json body = {{"email", "shared.staff@example.com"}, {"purpose", "subaccount"}};
  ASSERT_EQ(sb.post("/auth/custom/send-code", body, a).status, 200);
  auto other = sb.post("/auth/custom/send-code", body, b);
  // The cool-down is kept per tenant and address: tenant_b's first send for the same address still
  // succeeds, and then both tenants are held back.
  EXPECT_EQ(other.status, 200) << "tenant_a's code does not hold tenant_b back: " << other.raw;
  EXPECT_EQ(sb.post("/auth/custom/send-code", body, a).status, 429);
  EXPECT_EQ(sb.post("/auth/custom/send-code", body, b).status, 429);
}

}  // namespace
}  // namespace sbt
