// Who may do what, and tenant isolation by {id}.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace sbt {
namespace {

// Who acts: S superadmin, A tenant_a, C staff_a (card_create, card_edit, card_ban), N staff_none.
// An allowed role's request is a real one on a row of its own scope and must succeed (2xx);
// a refused role's must answer 403 before anything is looked up.
struct Req {
  // method picks the Sandbox call in send; path carries any query string.
  std::string method, path;
  // A null body makes a POST go out with an empty body (see send); GET and DELETE ignore it.
  json body;
  // When parts are present, send uses them and ignores method and body.
  std::vector<Part> parts;  // multipart when not empty
};

// Rows the allowed roles act on, made on demand in the scope each role works in
// (the superadmin's own data, or tenant_a's for tenant_a and its staff).
class Fixture {
 public:
  // All four roles sign in once, and their tokens are kept under the letters used in rows().
  explicit Fixture(Sandbox& sb) : sb(sb) {
    tokens = {{'S', sb.login("superadmin")}, {'A', sb.login("tenant_a")}, {'C', sb.login("staff_a")},
              {'N', sb.login("staff_none")}};
  }
  Sandbox& sb;
  std::map<char, std::string> tokens;

  // The superadmin works on its own data, and every other letter maps to tenant_a's token. Rows a
  // staff account acts on are therefore created by tenant_a, so owner('C') returns tokens['A'].
  const std::string& owner(char who) { return tokens[who == 'S' ? 'S' : 'A']; }
  // The counter is shared with ip(), so suffixes are unique but not consecutive; the first call
  // unique("k") gives "k1".
  std::string unique(const std::string& stem) { return stem + std::to_string(++serial_); }

  std::string card(char who) {
    // Takes the first card of the first page in the owner's scope; with no cards, id() gives "0".
    return id(sb.get("/api/desktop/cards?page=1&page_size=1", owner(who)).body["items"][0]);
  }
  std::string software(char who) {
    // Reuses the first software with strategy "general" and creates one only when none is listed.
    for (const auto& s : sb.get("/api/desktop/software", owner(who)).body)
      if (s["strategy"] == "general") return id(s);
    return new_software(who, "general");
  }
  std::string new_software(char who, const std::string& strategy = "general") {
    // Each call creates a new instance under a unique name; created() records a failure if the
    // answer is not 2xx.
    return id(created(sb.post("/api/desktop/software",
                              {{"name", unique("权限实例")}, {"version", "1.0"}, {"strategy", strategy},
                               {"encrypt_enabled", false}},
                              owner(who))));
  }
  std::string fd_software(char who) {
    // Reuses the first file-distribution software or creates one with that strategy.
    auto list = sb.get("/api/desktop/file-distribution-software", owner(who)).body;
    return list.empty() ? new_software(who, "file_distribution") : id(list[0]);
  }
  std::string script(char who) {
    // software_id goes as a plain form field (empty filename), and the script as a file part.
    return id(created(sb.multipart("/api/desktop/lua-scripts/upload",
                                   {{"software_id", fd_software(who), ""}, {"upload_file", "print(1)", "r.lua"}},
                                   owner(who))));
  }
  std::string cloud_var(char who) {
    return id(created(sb.post("/api/desktop/cloud-vars",
                              {{"software_id", std::stoll(software(who))}, {"key", unique("k")}, {"value", "v"}},
                              owner(who))));
  }
  std::string announcement(char who) {
    return id(created(sb.post("/api/desktop/announcements", {{"title", unique("t")}, {"content", ""}}, owner(who))));
  }
  std::string blacklisted(char who) {
    // Each entry uses a fresh address from ip(), which keeps repeated creations from clashing.
    return id(created(sb.post("/api/desktop/blacklist", {{"type", "ip"}, {"value", ip()}}, owner(who))));
  }
  std::string device() {
    // Always made with the superadmin's token, as only that role reaches the device blacklist.
    return id(created(sb.post("/api/desktop/device-blacklist", {{"device_fp", unique("fp-")}}, tokens['S'])));
  }
  std::string tenant_off() {
    // Finds the account by username in the superadmin's user list; if it is absent the test fails
    // and "0" is used as the id.
    for (const auto& u : sb.get("/api/desktop/users", tokens['S']).body)
      if (u["username"] == "tenant_off") return id(u);
    ADD_FAILURE() << "tenant_off not listed";
    return "0";
  }
  // A code sent to a fresh address by the role's main account, read back through the test hook.
  std::pair<std::string, std::string> code(char who) {
    // A fresh address for every code, so no two codes share an email.
    std::string email = unique("rights") + "@example.com";
    created(sb.post("/auth/custom/send-code", {{"email", email}, {"purpose", "subaccount"}}, owner(who)));
    // The code is read back without a token through the test-hook route, which the default
    // --test-hooks argument of Sandbox enables. value gives an empty code when the hook has none.
    return {email, sb.get("/__test__/mail?email=" + email).body.value("code", "")};
  }
  json sub_account_form(char who) {
    auto [email, c] = code(who);
    // The new sub-account starts with no permissions.
    return {{"username", unique("staff_r")}, {"email", email}, {"password", "secret12"}, {"code", c},
            {"permissions", json::array()}};
  }
  std::string sub_account(char who) {
    return id(created(sb.post("/api/desktop/sub-accounts", sub_account_form(who), owner(who))));
  }
  std::string ip() { return "10.77.0." + std::to_string(++serial_ % 250 + 1); }

 private:
  static std::string id(const json& row) {
    // Anything but an object with an integer id, such as the null from an empty list's first
    // element, becomes "0".
    return row.is_object() && row["id"].is_number_integer() ? std::to_string(row["id"].get<int64_t>()) : "0";
  }
  static json created(const Reply& r) {
    // EXPECT rather than ASSERT, so the fixture goes on and returns the body even after a failure.
    EXPECT_EQ(r.status / 100, 2) << "fixture: " << r.raw;
    return r.body;
  }
  int serial_ = 0;
};

// The answer's fields each role receives: for a list (or a paged list's `items`) those of
// every element, otherwise those of the object. "k?" may be absent; anything else must be there
// and nothing beyond the list may come.
struct Row {
  // The letters of the roles that must get 2xx; every other letter must get 403.
  std::string allowed;
  // make is told whether the role is allowed. For refused roles it can skip creating rows and use
  // ids like 999999 or 1, since the 403 must come before any lookup.
  std::function<Req(Fixture&, char who, bool allowed)> make;
  // An empty map means the answer's fields are not checked for that row.
  std::map<std::string, std::string> fields;  // role letters -> field list
};

// Space-separated field names, split on whitespace by expect_fields.
const std::string kCard =
    "id key software_id software_name status duration_unit duration_value unbind_count unbind_limit hwid first_ip "
    "expire_date remarks created_at activated_at";
// global-logs reuses this list with " tenant" appended.
const std::string kEvent = "id event_type message timestamp software_id";

// A GET with a null body and no parts.
Req get(std::string path) { return {"GET", std::move(path), nullptr, {}}; }

std::vector<Row> rows() {
  using F = Fixture;
  // The method, path and body are captured by value, and the request is the same for every role.
  // The default body is an empty object, so a plain POST sends "{}" rather than an empty body.
  auto plain = [](std::string method, std::string path, json body = json::object()) {
    return [=](F&, char, bool) { return Req{method, path, body, {}}; };
  };
  return {
      {"SACN", plain("GET", "/api/desktop/dashboard"),
       {{"SACN", "total_cards used_cards unused_cards expired_cards banned_cards total_software today_events"}}},
      {"SACN", plain("GET", "/api/desktop/dashboard/chart?days=7"), {{"SACN", "dates counts"}}},
      {"SACN", plain("GET", "/api/desktop/check-update?current_version=5.2.3"),
       {{"SACN", "has_update force_update latest_version min_version update_url update_content sha256 current_version"}}},
      {"SACN", plain("GET", "/api/desktop/cards?page=1&page_size=20"), {{"SACN", kCard}}},
      {"SACN", plain("GET", "/api/desktop/software"),
       {{"SA", "id name instance_id version access_count strategy secret_key encrypt_enabled encrypt_key? "
               "maintenance_mode maintenance_message created_at"},
        {"CN", "id name"}}},
      {"SACN", plain("GET", "/api/desktop/logs?page=1&page_size=30"), {{"SACN", kEvent}}},
      {"SACN", plain("GET", "/api/desktop/docs/guide"), {{"SACN", "html updated_at"}}},
      {"SAC", [](F& f, char w, bool) { return Req{"PUT", "/api/desktop/cards/" + f.card(w), {{"remarks", "权限表"}}, {}}; }, {}},
      {"SAC", [](F& f, char w, bool) { return Req{"POST", "/api/desktop/cards/" + f.card(w) + "/reset-hwid", json::object(), {}}; }, {}},
      {"SAC",
       [](F& f, char w, bool) {
         // card_ids is a JSON array holding the one card id as an integer.
         return Req{"POST", "/api/desktop/cards/status", {{"card_ids", {std::stoll(f.card(w))}}, {"status", "banned"}}, {}};
       },
       {{"SAC", "updated"}}},
      {"SAC",
       [](F& f, char w, bool ok) {
         // A refused role sends the placeholder software_id 1, so no software is created for it.
         return Req{"POST", "/api/desktop/cards/batch",
                    {{"software_id", ok ? std::stoll(f.software(w)) : 1}, {"count", 2}, {"duration_unit", "permanent"}}, {}};
       },
       {{"SAC", "keys count"}}},
      {"SAC",
       [](F& f, char w, bool) {
         return Req{"POST", "/api/desktop/cards/batch-reset-hwid", {{"card_ids", {std::stoll(f.card(w))}}, {"status", "unused"}}, {}};
       },
       {}},
      {"SAC",
       [](F& f, char w, bool) {
         return Req{"POST", "/api/desktop/cards/batch-remarks", {{"card_ids", {std::stoll(f.card(w))}}, {"remarks", ""}}, {}};
       },
       {}},
      {"SAC",
       [](F& f, char w, bool) {
         // A null unbind_limit is sent as JSON null.
         return Req{"POST", "/api/desktop/cards/batch-unbind-limit", {{"card_ids", {std::stoll(f.card(w))}}, {"unbind_limit", nullptr}}, {}};
       },
       {}},
      {"SA", [](F& f, char w, bool) { return Req{"DELETE", "/api/desktop/cards?card_ids=" + f.card(w), nullptr, {}}; }, {{"SA", "deleted"}}},
      {"SA",
       [](F& f, char w, bool) {
         return Req{"POST", "/api/desktop/cards/batch-ban-first-ip", {{"card_ids", {std::stoll(f.card(w))}}, {"status", "banned"}}, {}};
       },
       {{"SA", "banned already_exists skipped_no_ip"}}},
      {"SA", plain("GET", "/api/desktop/blacklist"), {{"SA", "id type value reason created_at"}}},
      {"SA", [](F& f, char, bool) { return Req{"POST", "/api/desktop/blacklist", {{"type", "ip"}, {"value", f.ip()}}, {}}; }, {}},
      {"SA", [](F& f, char w, bool ok) { return Req{"DELETE", "/api/desktop/blacklist/" + (ok ? f.blacklisted(w) : "999999"), nullptr, {}}; }, {}},
      {"SA",
       [](F& f, char, bool) {
         // An empty version string must be accepted.
         return Req{"POST", "/api/desktop/software",
                    {{"name", f.unique("新实例")}, {"version", ""}, {"strategy", "general"}, {"encrypt_enabled", false}}, {}};
       },
       {{"SA", "id instance_id secret_key message"}}},
      {"SA",
       [](F& f, char w, bool ok) {
         // An allowed role renames a fresh instance made just for this request, so shared rows
         // keep their names.
         return Req{"PUT", "/api/desktop/software/" + (ok ? f.new_software(w) : "999999"),
                    {{"name", f.unique("改名")}, {"version", "2"}, {"strategy", "general"}, {"encrypt_enabled", false}}, {}};
       },
       {}},
      {"SA", [](F& f, char w, bool ok) { return Req{"DELETE", "/api/desktop/software/" + (ok ? f.new_software(w) : "999999"), nullptr, {}}; }, {}},
      {"SA",
       [](F& f, char w, bool ok) {
         // Maintenance is switched off, so the instance stays usable for the rows that follow.
         return Req{"POST", "/api/desktop/maintenance",
                    {{"software_id", ok ? std::stoll(f.software(w)) : 1}, {"enabled", false}, {"message", ""}}, {}};
       },
       {{"SA", "software_id enabled message"}}},
      {"SA", plain("GET", "/api/desktop/file-distribution-software"), {{"SA", "id name instance_id"}}},
      {"SA", [](F& f, char w, bool ok) { return get("/api/desktop/lua-scripts?software_id=" + (ok ? f.fd_software(w) : "1")); },
       {{"SA", "id version description file_url file_name checksum size is_force_update created_at"}}},
      {"SA",
       [](F& f, char w, bool ok) {
         // The body is null and ignored, as send uses the parts.
         return Req{"POST", "/api/desktop/lua-scripts/upload", nullptr,
                    {{"software_id", ok ? f.fd_software(w) : "1", ""}, {"upload_file", "print(2)", "u.lua"}}};
       },
       {{"SA", "id version checksum file_url message"}}},
      {"SA",
       [](F& f, char w, bool ok) {
         // description and is_force_update are plain form fields; only upload_file is sent as a
         // file.
         return Req{"POST", "/api/desktop/lua-scripts/" + (ok ? f.script(w) : "999999") + "/replace", nullptr,
                    {{"description", "新说明", ""}, {"is_force_update", "0", ""}, {"upload_file", "print(3)", "n.lua"}}};
       },
       {}},
      {"SA", [](F& f, char w, bool ok) { return get("/api/desktop/lua-scripts/" + (ok ? f.script(w) : "999999") + "/file-content"); },
       {{"SA", "ok content"}}},
      {"SA",
       [](F& f, char w, bool ok) {
         // Content is saved through a JSON body rather than a file upload.
         return Req{"POST", "/api/desktop/lua-scripts/" + (ok ? f.script(w) : "999999") + "/save-content", {{"content", "print(4)"}}, {}};
       },
       {{"SA", "ok checksum size"}}},
      {"SA", [](F& f, char w, bool ok) { return Req{"DELETE", "/api/desktop/lua-scripts/" + (ok ? f.script(w) : "999999"), nullptr, {}}; }, {}},
      {"SA", plain("GET", "/api/desktop/cloud-vars"), {{"SA", "id key value software_id software_name created_at updated_at"}}},
      {"SA",
       [](F& f, char w, bool ok) {
         // Each request uses a new unique key.
         return Req{"POST", "/api/desktop/cloud-vars", {{"software_id", ok ? std::stoll(f.software(w)) : 1}, {"key", f.unique("新变量")}, {"value", ""}}, {}};
       },
       {}},
      {"SA",
       [](F& f, char w, bool ok) {
         // Edits a variable created for this request alone.
         return Req{"PUT", "/api/desktop/cloud-vars/" + (ok ? f.cloud_var(w) : "999999"), {{"key", f.unique("改")}, {"value", "1"}}, {}};
       },
       {}},
      {"SA", [](F& f, char w, bool ok) { return Req{"DELETE", "/api/desktop/cloud-vars/" + (ok ? f.cloud_var(w) : "999999"), nullptr, {}}; }, {}},
      {"SA", plain("GET", "/api/desktop/announcements"), {{"SA", "id title content is_active software_id software_name created_at"}}},
      {"SA", plain("POST", "/api/desktop/announcements", {{"title", "权限表公告"}, {"content", "x"}}), {}},
      {"SA",
       [](F& f, char w, bool ok) {
         // Deactivates an announcement made for this request rather than a seeded one.
         return Req{"PUT", "/api/desktop/announcements/" + (ok ? f.announcement(w) : "999999"), {{"is_active", false}}, {}};
       },
       {}},
      {"SA", [](F& f, char w, bool ok) { return Req{"DELETE", "/api/desktop/announcements/" + (ok ? f.announcement(w) : "999999"), nullptr, {}}; }, {}},
      {"SA", plain("GET", "/api/desktop/sub-accounts"), {{"SA", "id username email is_active permissions created_at last_login"}}},
      {"SA",
       [](F& f, char, bool) {
         // Each request goes to a new address, and the answer must carry message and
         // cooldown_seconds.
         return Req{"POST", "/auth/custom/send-code", {{"email", f.unique("code") + "@example.com"}, {"purpose", "subaccount"}}, {}};
       },
       {{"SA", "message cooldown_seconds"}}},
      {"SA", [](F& f, char w, bool ok) { return Req{"POST", "/api/desktop/sub-accounts", ok ? f.sub_account_form(w) : json::object(), {}}; },
       {{"SA", "id message"}}},
      {"SA",
       [](F& f, char w, bool ok) {
         // The edited sub-account is created for this request, so seeded accounts keep their
         // permissions.
         return Req{"PUT", "/api/desktop/sub-accounts/" + (ok ? f.sub_account(w) : "999999"), {{"permissions", {"card_edit"}}}, {}};
       },
       {}},
      {"SA", [](F& f, char w, bool ok) { return Req{"DELETE", "/api/desktop/sub-accounts/" + (ok ? f.sub_account(w) : "999999"), nullptr, {}}; }, {}},
      {"S", plain("GET", "/api/desktop/maintenance"), {{"S", "software_id name instance_id enabled message"}}},
      {"S", plain("GET", "/api/desktop/users"),
       {{"S", "id username is_active created_at last_login sub_account_count software_count"}}},
      {"S", [](F& f, char, bool ok) { return Req{"PATCH", "/api/desktop/users/" + (ok ? f.tenant_off() : "999999"), {{"is_active", false}}, {}}; }, {}},
      {"S",
       [](F& f, char, bool ok) {
         // Only the superadmin may reset the password of another main account; here it is
         // tenant_off.
         return Req{"POST", "/api/desktop/users/" + (ok ? f.tenant_off() : "999999") + "/reset-password", {{"password", "新的密码123"}}, {}};
       },
       {}},
      {"S", plain("GET", "/api/desktop/device-blacklist"), {{"S", "id device_fp reason is_active created_at"}}},
      {"S", [](F& f, char, bool) { return Req{"POST", "/api/desktop/device-blacklist", {{"device_fp", f.unique("dev-")}}, {}}; }, {}},
      {"S", [](F& f, char, bool ok) { return Req{"DELETE", "/api/desktop/device-blacklist/" + (ok ? f.device() : "999999"), nullptr, {}}; }, {}},
      {"S", plain("GET", "/api/desktop/monitor"),
       {{"S", "cpu_percent? ram_percent ram_used_mb ram_total_mb disk_percent disk_used_gb disk_total_gb uptime_str "
              "proc_start now_cn total_users total_sub_accounts total_software total_cards total_access_today db_stats "
              "recent_errors"}}},
      {"S", plain("GET", "/api/desktop/global-logs?page=1&page_size=30"), {{"S", kEvent + " tenant"}}},
      {"S", plain("GET", "/api/desktop/superadmin/dashboard"),
       {{"S", "total_main_users total_sub_users total_software total_cards used_cards today_access "
              "software_distribution recent_events my_software my_cards my_used_cards"}}},
      {"S", plain("GET", "/api/desktop/superadmin/cloud-update/status"), {{"S", "cfg"}}},
      {"S",
       [](F&, char, bool) {
         // A small upload whose file name carries a version number. The answer must report
         // detected_version and version_source among its fields.
         return Req{"POST", "/api/desktop/superadmin/cloud-update/upload", nullptr,
                    {{"upload_file", "PK\x03\x04 not much", "VantoryDesktop_5.2.4.zip"}}};
       },
       {{"S", "filename original_name size sha256 url detected_version version_source"}}},
      {"S",
       plain("POST", "/api/desktop/superadmin/cloud-update/push",
             {{"latest_version", "5.2.4"}, {"update_url", "https://127.0.0.1/x.exe"}, {"update_content", ""},
              {"min_version", ""}, {"force_update", false}}),
       {{"S", "cfg message"}}},
      {"S", plain("POST", "/api/desktop/superadmin/cloud-update/cancel"), {{"S", "cfg message"}}},
  };
}

// Parts win over the method. Anything not GET, DELETE, PUT or PATCH is sent as a POST: empty when
// the body is null, otherwise as JSON. Req{"POST", p, nullptr, {}} goes to post_empty.
Reply send(Sandbox& sb, const Req& r, const std::string& token) {
  if (!r.parts.empty()) return sb.multipart(r.path, r.parts, token);
  if (r.method == "GET") return sb.get(r.path, token);
  if (r.method == "DELETE") return sb.del(r.path, token);
  if (r.method == "PUT") return sb.put(r.path, r.body, token);
  if (r.method == "PATCH") return sb.patch(r.path, r.body, token);
  return r.body.is_null() ? sb.post_empty(r.path, token) : sb.post(r.path, r.body, token);
}

// Checks each element against the field list: required names must be present, and every present
// name must be allowed.
void expect_fields(const json& answer, const std::string& field_list) {
  std::set<std::string> required, allowed;
  std::istringstream in(field_list);
  for (std::string f; in >> f;) {
    // A trailing '?' marks a field as optional, so "encrypt_key?" is allowed but not required.
    bool optional = f.back() == '?';
    if (optional) f.pop_back();
    allowed.insert(f);
    if (!optional) required.insert(f);
  }
  // An array is checked as it is, and a paged object through its items array, so wrapper fields
  // like a total are not checked. Any other value is wrapped as a single element, and an empty
  // list checks nothing.
  json elements = answer.is_array() ? answer
                  : answer.is_object() && answer.contains("items") && answer["items"].is_array() ? answer["items"]
                                                                                                : json::array({answer});
  for (const auto& e : elements) {
    // ASSERT here returns only from expect_fields, so the caller goes on with the next role.
    ASSERT_TRUE(e.is_object()) << e.dump();
    for (const auto& f : required) EXPECT_TRUE(e.contains(f)) << "missing " << f << " in " << e.dump();
    for (const auto& [k, v] : e.items()) EXPECT_TRUE(allowed.count(k)) << "not for this role: " << k << " in " << e.dump();
  }
}

TEST(Rights, EachRoleReachesOnlyItsRoutesAndReceivesOnlyItsFields) {
  Sandbox sb;
  Fixture f(sb);
  // The superadmin's own instance has no file distribution yet; the lua-script rows need one.
  f.fd_software('S');
  for (const auto& row : rows()) {
    for (char who : std::string("SACN")) {
      bool allowed = row.allowed.find(who) != std::string::npos;
      // make runs before the request, and any rows it creates use the owner's token rather than
      // the acting role's.
      Req req = row.make(f, who, allowed);
      SCOPED_TRACE(std::string(1, who) + " " + req.method + " " + req.path);
      auto r = send(sb, req, f.tokens[who]);
      if (!allowed) {
        EXPECT_EQ(r.status, 403) << r.raw;
        // A refusal must carry a non-empty string detail, not only the 403 status.
        EXPECT_TRUE(r.body.is_object() && r.body["detail"].is_string() && !r.body["detail"].get<std::string>().empty())
            << "a refusal explains itself: " << r.raw;
        continue;
      }
      // Only 2xx answers reach the field checks, and only for rule entries whose letters include
      // this role.
      EXPECT_EQ(r.status / 100, 2) << r.raw;
      for (const auto& [roles, field_list] : row.fields)
        if (roles.find(who) != std::string::npos) expect_fields(r.body, field_list);
    }
  }
}

TEST(Rights, GrantedPermissionsTakeEffectOnTheOpenSession) {
  Sandbox sb;
  // staff_none signs in before the grant, so the checks below run on a session opened without
  // these permissions.
  std::string owner = sb.login("tenant_a"), staff = sb.login("staff_none");
  int64_t id = 0;
  for (const auto& s : sb.get("/api/desktop/sub-accounts", owner).body)
    if (s["username"] == "staff_none") id = s["id"];
  ASSERT_GT(id, 0);
  ASSERT_EQ(sb.put("/api/desktop/sub-accounts/" + std::to_string(id),
                   {{"permissions", {"card_delete", "blacklist_manage"}}}, owner)
                .status,
            200);
  // Only the status is checked; the card id does not exist, so this shows the route is now open to
  // the account.
  EXPECT_EQ(sb.del("/api/desktop/cards?card_ids=999999", staff).status, 200);
  EXPECT_EQ(sb.get("/api/desktop/blacklist", staff).status, 200);
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", {1}}, {"status", "banned"}}, staff).status, 403)
      << "card_ban was not granted";
  // An empty object is enough: the refusal must not depend on the body.
  EXPECT_EQ(sb.post("/api/desktop/software", json::object(), staff).status, 403)
      << "no permission makes a sub-account a main account";
}

// An empty list gives 0, so the probe paths then use id 0.
int64_t first_id(const json& list) { return list.empty() ? 0 : list[0]["id"].get<int64_t>(); }

TEST(Isolation, ATenantCannotReachAnotherTenantsRowsById) {
  Sandbox sb;
  std::string a = sb.login("tenant_a"), b = sb.login("tenant_b");
  // The card is kept as JSON so it can be compared whole once every probe has run.
  auto card = sb.get("/api/desktop/cards?page=1&page_size=1", a).body["items"][0];
  std::string cid = std::to_string(card["id"].get<int64_t>());
  std::string sid = std::to_string(first_id(sb.get("/api/desktop/software", a).body));
  std::string vid = std::to_string(first_id(sb.get("/api/desktop/cloud-vars", a).body));
  std::string nid = std::to_string(first_id(sb.get("/api/desktop/announcements", a).body));
  std::string bid = std::to_string(first_id(sb.get("/api/desktop/blacklist", a).body));
  std::string fd = std::to_string(first_id(sb.get("/api/desktop/file-distribution-software", a).body));
  // Uses the scripts of tenant_a's first file-distribution software.
  std::string lid = std::to_string(first_id(sb.get("/api/desktop/lua-scripts?software_id=" + fd, a).body));
  std::string uid = std::to_string(first_id(sb.get("/api/desktop/sub-accounts", a).body));

  struct Probe {
    std::string method, path;
    json body;
  };
  // Every probe must answer 404, so another tenant's row looks absent rather than forbidden. The
  // last one tries to create cards under tenant_a's software.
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
    // Any method other than GET, DELETE or PUT is sent as a POST; the probes hold no PATCH.
    Reply r = p.method == "GET"      ? sb.get(p.path, b)
              : p.method == "DELETE" ? sb.del(p.path, b)
              : p.method == "PUT"    ? sb.put(p.path, p.body, b)
                                     : sb.post(p.path, p.body, b);
    EXPECT_EQ(r.status, 404) << r.raw;
  }
  // Batch routes ignore foreign ids: nothing counted, nothing changed.
  auto ids = json::array({card["id"]});
  // These batch routes answer normally but must count zero rows when every id is foreign.
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", ids}, {"status", "banned"}}, b).body["updated"], 0);
  EXPECT_EQ(sb.post("/api/desktop/cards/batch-remarks", {{"card_ids", ids}, {"remarks", "b"}}, b).body["updated"], 0);
  EXPECT_EQ(sb.del("/api/desktop/cards?card_ids=" + cid, b).body["deleted"], 0);
  auto after = sb.get("/api/desktop/cards?page=1&page_size=1", a).body["items"][0];
  // The whole card JSON must be equal, not only its remarks and status.
  EXPECT_EQ(after, card) << "tenant_a's card is untouched";
  // Nothing of tenant_a shows in tenant_b's lists.
  for (const auto& s : sb.get("/api/desktop/software", b).body) EXPECT_NE(s["id"], std::stoll(sid));
  // tenant_b's total must be exactly 1200, so neither tenant_a's cards nor any from the refused
  // batch probe count toward it.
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
  // The first software in tenant_a's list; the cloud-variable rows below use it.
  int64_t sid = sb.get("/api/desktop/software", a).body[0]["id"];
  // A local struct that hides the file-level Row inside this test.
  struct Row {
    std::string method, path;
    json body;
    // 2 or 4, compared with the status divided by 100.
    int status_class;
  };
  // Stays empty if tenant_b is not listed, and the PATCH rows then go to an empty path.
  std::string tenant_b;
  for (const auto& u : sb.get("/api/desktop/users", sa).body)
    if (u["username"] == "tenant_b") tenant_b = "/api/desktop/users/" + std::to_string(u["id"].get<int64_t>());
  // Rows run in order. The first PATCH renames tenant_b to 租户乙方, and the two password rows reset
  // its password, which the final login then uses. A five-character password is refused even
  // though its UTF-8 form is 15 bytes, and a six-character one passes.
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
    // Routes under /users/ need the superadmin; every other route uses tenant_a.
    std::string token = r.path.find("/users/") != std::string::npos ? sa : a;
    // Only PATCH and POST rows exist, so anything not PATCH is posted.
    Reply got = r.method == "PATCH" ? sb.patch(r.path, r.body, token) : sb.post(r.path, r.body, token);
    EXPECT_EQ(got.status / 100, r.status_class) << got.raw;
    // A 4xx answer must explain itself with a string detail.
    if (r.status_class == 4) EXPECT_TRUE(got.body["detail"].is_string()) << got.raw;
  }
  // Signing in with the new name and the six-character password shows that both the rename and the
  // reset were saved.
  EXPECT_EQ(sb.post("/api/packer_login", {{"username", "租户乙方"}, {"password", "六个字的密码"}}).body["code"], 0);
}

}  // namespace
}  // namespace sbt
