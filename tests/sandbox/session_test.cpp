// Sign-in, bearer tokens and their end, CORS, and the test hooks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "auth.hpp"
#include "core.hpp"
#include "db.hpp"
#include "harness.hpp"

namespace sbt {
namespace {

// Fixture whose tests share one Sandbox for the whole suite, so each test must leave it usable for
// the others: tests that end tokens touch only the tokens they name, and tests that switch
// accounts off or lock names start their own Sandbox.
class Session : public ::testing::Test {
 protected:
  // gtest calls these static hooks once around the whole suite, not around each test, so the
  // sandbox is built before the first test and deleted after the last.
  static void SetUpTestSuite() { sb = new Sandbox(); }
  static void TearDownTestSuite() {
    delete sb;
    sb = nullptr;
  }
  // Static so every TEST_F of the suite reaches the same running sandbox; it is null outside the
  // suite's lifetime.
  static Sandbox* sb;
};
Sandbox* Session::sb = nullptr;

// Table-driven: each row is one sign-in and the code it must answer, 0 for success, 1 for a wrong
// password, unknown name or empty password, and 2 for an account that is switched off.
TEST_F(Session, LoginAnswersCodeAndAccountFields) {
  struct Row {
    std::string user, password;
    int code;
    std::string role;
  };
  const Row rows[] = {
      {"tenant_a", "vantory123", 0, "admin"},     {"superadmin", "vantory123", 0, "superadmin"},
      {"staff_a", "vantory123", 0, "sub_account"}, {"tenant_a", "wrong-password", 1, ""},
      {"nobody", "vantory123", 1, ""},            {"tenant_a", "", 1, ""},
      {"tenant_off", "vantory123", 2, ""},
  };
  for (const auto& row : rows) {
    // All rows share the same assertions, so the trace tags any failure with the user/password
    // pair of its row.
    SCOPED_TRACE(row.user + "/" + row.password);
    auto r = sb->post("/api/packer_login", {{"username", row.user}, {"password", row.password}});
    // A refused sign-in still answers HTTP 200; ASSERT stops the whole test, not only this row,
    // because the body checks below mean nothing if the status is wrong.
    ASSERT_EQ(r.status, 200) << r.raw;
    // value("code", -1) yields -1 when the field is missing, so a body without a code fails
    // against every expected code.
    EXPECT_EQ(r.body.value("code", -1), row.code) << r.raw;
    if (row.code == 0) {
      EXPECT_EQ(r.body["role"], row.role);
      EXPECT_EQ(r.body["username"], row.user);
      EXPECT_FALSE(r.body["token"].get<std::string>().empty());
      EXPECT_TRUE(r.body["user_id"].is_number_integer());
      EXPECT_TRUE(r.body["permissions"].is_array());
    } else {
      // value("message", "") gives an empty string when the field is absent, so a missing message
      // fails the same way as an empty one.
      EXPECT_FALSE(r.body.value("message", "").empty()) << "a refused sign-in carries a message";
      EXPECT_FALSE(r.body.contains("token"));
    }
  }
}

// The sub-account's parent_id must equal the owner's user_id, and its permissions must be its own
// exact list; json array equality also checks the order.
TEST_F(Session, SubAccountLoginCarriesParentAndItsOwnPermissions) {
  auto owner = sb->post("/api/packer_login", {{"username", "tenant_a"}, {"password", "vantory123"}});
  auto staff = sb->post("/api/packer_login", {{"username", "staff_a"}, {"password", "vantory123"}});
  EXPECT_TRUE(owner.body["parent_id"].is_null());
  EXPECT_EQ(staff.body["parent_id"], owner.body["user_id"]);
  EXPECT_EQ(staff.body["permissions"], json({"card_create", "card_edit", "card_ban"}));
}

// Covers three ways a request is refused with 401: no token, a token that never existed, and a
// real token ended through the expire hook.
TEST_F(Session, TokensAreRequiredAndEndWhenExpired) {
  EXPECT_EQ(sb->get("/api/desktop/dashboard").status, 401);
  auto garbage = sb->get("/api/desktop/dashboard", "not-a-token");
  EXPECT_EQ(garbage.status, 401);
  EXPECT_TRUE(garbage.body["detail"].is_string());

  std::string a = sb->login("tenant_a"), b = sb->login("tenant_b");
  EXPECT_EQ(sb->get("/api/desktop/dashboard", a, {{"X-Session-Check", "1"}}).status, 200);
  // The expire hook ends only the tokens of the user it names, so tenant_b's token issued just
  // before must keep working.
  ASSERT_EQ(sb->post("/__test__/expire-tokens", {{"username", "tenant_a"}}).status, 200);
  auto expired = sb->get("/api/desktop/dashboard", a);
  EXPECT_EQ(expired.status, 401);
  EXPECT_FALSE(expired.body.value("detail", "").empty());
  EXPECT_EQ(sb->get("/api/desktop/dashboard", b).status, 200) << "only tenant_a's tokens expire";
  EXPECT_EQ(sb->get("/api/desktop/dashboard", sb->login("tenant_a")).status, 200) << "a new sign-in works again";
}

// Runs on its own Sandbox so that switching tenant_a off, which ends its and staff_a's sessions
// and refuses its sign-in with code 2, cannot reach the tests on the shared sandbox.
TEST_F(Session, SwitchingTenantOffEndsItsAndItsStaffSessionsForGood) {
  Sandbox own;
  std::string sa = own.login("superadmin"), ta = own.login("tenant_a"), staff = own.login("staff_a");
  int64_t id = 0;
  // Finds tenant_a's id in the superadmin's user list; id stays 0 when the name is absent, and the
  // ASSERT_GT below then stops the test before any PATCH is sent.
  for (const auto& u : own.get("/api/desktop/users", sa).body)
    if (u["username"] == "tenant_a") id = u["id"];
  ASSERT_GT(id, 0);
  std::string path = "/api/desktop/users/" + std::to_string(id);
  ASSERT_EQ(own.patch(path, {{"is_active", false}}, sa).status, 200);
  EXPECT_EQ(own.get("/api/desktop/dashboard", ta).status, 401);
  EXPECT_EQ(own.get("/api/desktop/dashboard", staff).status, 401);
  EXPECT_EQ(own.post("/api/packer_login", {{"username", "tenant_a"}, {"password", "vantory123"}}).body["code"], 2);
  // Switched on again: the old sessions stay ended; only a new sign-in opens one.
  ASSERT_EQ(own.patch(path, {{"is_active", true}}, sa).status, 200);
  EXPECT_EQ(own.get("/api/desktop/dashboard", ta).status, 401);
  EXPECT_EQ(own.get("/api/desktop/dashboard", staff).status, 401);
  EXPECT_EQ(own.get("/api/desktop/dashboard", own.login("tenant_a")).status, 200);

  // The same for a sub-account its main account switches off and on.
  std::string owner = own.login("tenant_a"), again = own.login("staff_a");
  // sid stays 0 when staff_a is not in the owner's sub-account list; the PUT assertions below are
  // what would catch that.
  int64_t sid = 0;
  for (const auto& s : own.get("/api/desktop/sub-accounts", owner).body)
    if (s["username"] == "staff_a") sid = s["id"];
  std::string sub = "/api/desktop/sub-accounts/" + std::to_string(sid);
  ASSERT_EQ(own.put(sub, {{"is_active", false}}, owner).status, 200);
  ASSERT_EQ(own.put(sub, {{"is_active", true}}, owner).status, 200);
  // again was issued before the off and on cycle, so a 401 here shows that the sub-account's old
  // session stays ended after it is switched back on.
  EXPECT_EQ(own.get("/api/desktop/dashboard", again).status, 401);
}

// A plain TEST with its own Sandbox, so the lock it sets on tenant_b cannot refuse the tenant_b
// sign-ins of the fixture's tests.
TEST(SignIn, FiveFailuresForOneNameHoldTheGuessingAddressForAWhile) {
  Sandbox sb;
  auto attempt = [&](const std::string& user, const std::string& password) {
    auto r = sb.post("/api/packer_login", {{"username", user}, {"password", password}});
    // Every sign-in answer, locked or not, is HTTP 200; the outcome lives only in the body's code,
    // which is why the lambda returns the body.
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  };
  // An existing name and a name that does not exist must both lock after five failures, and both
  // must give the same refusal.
  for (const std::string user : {"tenant_b", "nobody_here"}) {
    SCOPED_TRACE(user);
    // Five different wrong passwords, each answered with code 1; the next attempt is the first one
    // the lock refuses.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(user, "wrong-" + std::to_string(i))["code"], 1);
    // The failing address waits now: even the right password is refused, with the message the
    // console shows (another address would still sign in: tests/sandbox/throttle_test.cpp).
    auto locked = attempt(user, "vantory123");
    // Any non-zero code is accepted here, while the message must match exactly.
    EXPECT_NE(locked.value("code", 0), 0);
    EXPECT_EQ(locked.value("message", ""), "登录失败次数过多，请稍后再试");
    EXPECT_FALSE(locked.contains("token"));
  }
  // Other names are not affected, and a success before the fifth failure starts the count afresh.
  for (int round = 0; round < 2; ++round) {
    // Four failures and then a success, twice: eight failures in all never lock tenant_a, because
    // each success resets the count before it reaches five.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("tenant_a", "wrong")["code"], 1);
    EXPECT_EQ(attempt("tenant_a", "vantory123")["code"], 0);
  }
  // Refused and empty sign-ins that cannot be guesses do not count.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(attempt("staff_a", "")["code"], 1);
  EXPECT_EQ(attempt("staff_a", "vantory123")["code"], 0);
}

// Two tokens for the same user; logging out with the first must leave the second alive.
TEST_F(Session, LogoutEndsThatTokenAtOnceAndNoOther) {
  std::string first = sb->login("tenant_b"), second = sb->login("tenant_b");
  auto out = sb->post("/api/logout", json::object(), first);
  EXPECT_EQ(out.status, 200) << out.raw;
  EXPECT_EQ(sb->get("/api/desktop/dashboard", first).status, 401);
  EXPECT_EQ(sb->get("/api/desktop/dashboard", second).status, 200) << "the other session goes on";
  // Logout needs a live token: repeating it with the ended token, or sending none at all, is
  // answered 401.
  EXPECT_EQ(sb->post("/api/logout", json::object(), first).status, 401) << "an ended token ends nothing";
  EXPECT_EQ(sb->post("/api/logout", json::object()).status, 401);
}

// Hashes of fewer iterations than new ones get are replaced at the next successful sign-in; the
// data folder and the database are the owner's alone.
TEST(SignIn, WeakerHashesAreRehashedAndTheDataIsOwnerOnly) {
  // The server hashes with 2000 iterations, while the test writes tenant_b a 1000-iteration hash
  // straight into the database file, so the stored hash is weaker than a new one.
  Sandbox sb({"--password-iterations", "2000"});
  const auto data = sb.dir / "data";
  vs::Db db;
  db.open((data / "sandbox.db").string());
  vs::set_password_iterations(1000);
  db.run("UPDATE users SET password_hash = ? WHERE username = 'tenant_b'", {vs::hash_password("vantory123")});
  auto hash = [&] { return db.scalar_text("SELECT password_hash FROM users WHERE username = 'tenant_b'").value_or(""); };
  // rfind(prefix, 0) == 0 is a starts-with check because it only searches at position 0: a
  // 1000-iteration hash gives 0, and a 2000-iteration hash gives npos.
  ASSERT_EQ(hash().rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", "tenant_b"}, {"password", "wrong"}}).body["code"], 1);
  EXPECT_EQ(hash().rfind("pbkdf2-sha256$1000$", 0), 0u) << "a failed sign-in changes nothing";
  // This first successful sign-in must replace the hash with a 2000-iteration one; the second
  // sign-in shows the new hash still verifies the same password.
  EXPECT_FALSE(sb.login("tenant_b").empty());
  EXPECT_EQ(hash().rfind("pbkdf2-sha256$2000$", 0), 0u) << hash();
  EXPECT_FALSE(sb.login("tenant_b").empty()) << "the new hash holds the same password";

  // Masking st_mode with 0777 drops the file-type bits so that only permission bits are compared;
  // for example, a directory's 040700 becomes 0700.
  for (const auto& [path, mode] : {std::pair{data, 0700u}, std::pair{data / "sandbox.db", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

// What a stranger's attempts leave in the platform's log: names escaped and cut, never raw text,
// and refusals that cost the server nothing collapsed into one row with a count.
TEST(SignIn, TheSecurityLogHoldsNoRawNamesAndOneRowPerRepeatedRefusal) {
  Sandbox sb;
  vs::Db db;
  db.open((sb.dir / "data" / "sandbox.db").string());
  // Records the largest event id before the attempts (COALESCE gives 0 on an empty table), so only
  // rows written by this test are read back.
  const int64_t before = db.scalar("SELECT COALESCE(MAX(id), 0) FROM events").value_or(0);
  auto attempt = [&](const std::string& user) {
    return sb.post("/api/packer_login", {{"username", user}, {"password", "wrong-password"}}).body.value("code", -1);
  };
  EXPECT_EQ(attempt("admin\n[info] 用户 superadmin 登录成功"), 1);
  EXPECT_EQ(attempt("cards\u202Ecsv.exe"), 1);
  // A 300-character name; the log keeps 50 of the x characters and then an ellipsis.
  EXPECT_EQ(attempt(std::string(300, 'x')), 1);
  // After five failures tenant_b is locked and the next ten attempts answer code 3; those ten
  // refusals must collapse into a single row that carries the count 10.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("tenant_b"), 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("tenant_b"), 3);
  std::vector<std::string> rows;
  auto st = db.prepare("SELECT message FROM events WHERE id > ? AND event_type = 'security' ORDER BY id");
  st.bind(1, before);
  while (st.step()) rows.push_back(st.text(0));
  // Every new security row must be a single line, must not contain the raw U+202E character, and
  // must be under 120 characters counted in UTF-8 characters rather than bytes.
  for (const auto& m : rows) {
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    EXPECT_EQ(m.find("\u202E"), std::string::npos) << m;
    EXPECT_LT(vs::utf8_length(m), 120u) << m;
  }
  // Counts the rows that contain a given piece; each expected piece must occur exactly once, which
  // also rejects duplicated rows.
  auto has = [&](const std::string& part) {
    return std::count_if(rows.begin(), rows.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  EXPECT_EQ(has("“admin\\u{000A}[info] 用户 superadmin 登录成功”"), 1) << testing::PrintToString(rows);
  EXPECT_EQ(has("“cards\\u{202E}csv.exe” 不存在"), 1) << testing::PrintToString(rows);
  EXPECT_EQ(has("“" + std::string(50, 'x') + "…”"), 1) << testing::PrintToString(rows);
  EXPECT_EQ(has("登录被限制：用户 tenant_b"), 1) << testing::PrintToString(rows);
  EXPECT_EQ(has("（10 次）"), 1) << testing::PrintToString(rows);
}

// Only the two built-in app origins are echoed back on a 204 preflight; an unknown origin gets an
// empty Access-Control-Allow-Origin value.
TEST_F(Session, CorsAllowsOnlyTheAppOriginsAndTheGivenOnes) {
  for (const std::string origin : {"vantory://localhost", "https://vantory.localhost"}) {
    auto r = sb->options("/api/desktop/cards", origin);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
    EXPECT_NE(r.header("Access-Control-Allow-Headers").find("X-Session-Check"), std::string::npos);
  }
  EXPECT_EQ(sb->options("/api/desktop/cards", "https://evil.example").header("Access-Control-Allow-Origin"), "");

  // A second Sandbox whose --allow-origin flag adds one more origin that is echoed back.
  Sandbox extra({"--allow-origin", "http://127.0.0.1:4173"});
  EXPECT_EQ(extra.options("/api/desktop/cards", "http://127.0.0.1:4173").header("Access-Control-Allow-Origin"),
            "http://127.0.0.1:4173");
  // Started without --test-hooks: the control path does not exist.
  EXPECT_EQ(extra.post("/__test__/fault", {{"path", "/api/desktop/cards"}, {"status", 500}}).status, 404);
  EXPECT_EQ(extra.get("/__test__/mail?email=a@b.c").status, 404);
}

// The fault matches on method and path: the two requests below carry page and page_size in the
// query and still both hit it.
TEST_F(Session, FaultHookAnswersChosenStatusThenNormalAgain) {
  std::string t = sb->login("tenant_a");
  ASSERT_EQ(sb->post("/__test__/fault", {{"method", "GET"}, {"path", "/api/desktop/cards"}, {"status", 503},
                                         {"detail", "模拟故障"}, {"count", 2}})
                .status,
            200);
  for (int i = 0; i < 2; ++i) {
    auto r = sb->get("/api/desktop/cards?page=1&page_size=20", t);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["detail"], "模拟故障");
  }
  // The fault is used up after two hits, so this third request answers normally even though its
  // query differs.
  EXPECT_EQ(sb->get("/api/desktop/cards?page=1", t).status, 200) << "count 2 means two requests only";

  // raw_body sends the given text instead of a JSON error, so the parsed body is null while raw
  // holds the text byte for byte.
  sb->post("/__test__/fault", {{"method", "GET"}, {"path", "/api/desktop/software"}, {"status", 502},
                               {"raw_body", "<html>Bad Gateway</html>"}});
  auto raw = sb->get("/api/desktop/software", t);
  EXPECT_EQ(raw.status, 502);
  EXPECT_TRUE(raw.body.is_null()) << "the raw body is not JSON";
  EXPECT_EQ(raw.raw, "<html>Bad Gateway</html>");

  // A delay without a status only slows the request down; clear-faults drops the rest.
  sb->post("/__test__/fault", {{"method", "GET"}, {"path", "/api/desktop/dashboard"}, {"delay_ms", 50}});
  EXPECT_EQ(sb->get("/api/desktop/dashboard", t).status, 200);
  // This fault never fires: clear-faults removes it before the logs request is made, and that
  // request answers 200.
  sb->post("/__test__/fault", {{"method", "GET"}, {"path", "/api/desktop/logs"}, {"status", 500}});
  sb->post_empty("/__test__/clear-faults");
  EXPECT_EQ(sb->get("/api/desktop/logs?page=1", t).status, 200);
}

// The guide must arrive as rendered HTML, with headings and fenced code turned into tags, and must
// carry a non-empty updated_at.
TEST_F(Session, GuideIsRenderedHtmlWithoutRawMarkup) {
  auto r = sb->get("/api/desktop/docs/guide", sb->login("staff_none"));
  ASSERT_EQ(r.status, 200);
  std::string html = r.body["html"];
  EXPECT_NE(html.find("<h1>"), std::string::npos);
  EXPECT_NE(html.find("<pre><code"), std::string::npos);
  // Core cmark has no tables: pipe rows in the guide would show up as literal text.
  EXPECT_EQ(html.find("|---"), std::string::npos);
  EXPECT_FALSE(r.body["updated_at"].get<std::string>().empty());
}

}  // namespace
}  // namespace sbt
