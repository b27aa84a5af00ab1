// Sub-accounts of a main account, created only with a code sent to their e-mail.
#include <openssl/rand.h>

#include <regex>

#include "auth.hpp"
#include "core.hpp"

namespace vs {

namespace {

// Seconds between two codes from one tenant to one address.
constexpr int64_t kCooldown = 60;
// A code expires ten minutes after it is sent.
constexpr int64_t kCodeLifetime = 600;
// After five wrong guesses a code is refused even when right.
constexpr int64_t kMaxAttempts = 5;
// The only permission names read_permissions accepts.
const std::set<std::string> kCatalogue = {"card_create", "card_edit", "card_ban", "card_delete", "blacklist_manage"};

// Requires a domain with at least one dot. The address is lower-cased after the check, so codes
// and lookups match whatever case was typed.
std::string read_email(const json& b) {
  std::string email = trim(need_string(b, "email", "邮箱", 254));
  static const std::regex re(R"(^[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)+$)");
  if (!std::regex_match(email, re)) refuse(400, "邮箱格式无效");
  for (auto& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return email;
}

std::string six_digits() {
  // Rejection sampling keeps every code equally likely.
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) throw std::runtime_error("RAND_bytes");
    // 2^32 is 4,294,967,296, and 4,294,000,000 is the largest multiple of 1,000,000 below it.
    // Keeping the values above it would make 000000–967295 slightly more likely.
    if (v >= 4294000000u) continue;
    // Eight bytes hold the six zero-padded digits and the terminating NUL.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
    return buf;
  }
}

std::string mask(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0) return "***";
  return email.substr(0, 1) + "***" + email.substr(at);
}

Response send_code(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  json b = parse_body(req);
  std::string email = read_email(b);
  std::string purpose = need_string(b, "purpose", "用途", 32);
  if (purpose != "subaccount") refuse(400, "不支持的验证码用途");
  int64_t now = now_seconds();
  // The cool-down is the sending tenant's own: another tenant's code to the same address does not count.
  auto last = app.db.scalar("SELECT MAX(sent_at) FROM email_codes WHERE email = ? AND purpose = ? AND owner_id = ?",
                            {email, purpose, p.owner_id});
  // For example, a code sent at 100 and a request at 130 is refused with retry_after 30.
  if (last && now - *last < kCooldown) {
    int64_t wait = kCooldown - (now - *last);
    refuse(429, json{{"message", "发送过于频繁，请 " + std::to_string(wait) + " 秒后再试"}, {"retry_after", wait}});
  }
  // Only the salted SHA-256 of the code is stored, and the salt sits beside it.
  std::string code = six_digits(), salt = random_hex(8);
  app.db.run(
      "INSERT INTO email_codes(owner_id, email, purpose, code_hash, salt, sent_at, expires_at) VALUES (?,?,?,?,?,?,?)",
      {p.owner_id, email, purpose, sha256_hex(salt + code), salt, now, now + kCodeLifetime});
  // The sandbox has no mail server: the "mail" is this log line.
  std::printf("[mail] to=%s code=%s\n", email.c_str(), code.c_str());
  std::fflush(stdout);
  {
    // The latest plain code per address is kept in memory under mail_mu; a newer code to the same
    // address replaces it.
    std::lock_guard l(app.mail_mu);
    app.last_mail_code[email] = code;
  }
  app.event(p, "info", "发送子账号验证码到 " + mask(email));
  return json_response({{"message", "验证码已发送"}, {"cooldown_seconds", kCooldown}});
}

// Takes the newest unused code for the address. Returns the refusal text, or nothing when
// the code was right and is now used. A wrong guess counts against the code even though
// the request is refused, so the caller commits before refusing.
std::optional<std::string> consume_code(App& app, const Principal& p, const std::string& email, const std::string& code) {
  auto st = app.db.prepare(
      "SELECT id, code_hash, salt, expires_at, attempts FROM email_codes WHERE email = ? AND purpose = 'subaccount' "
      "AND owner_id = ? AND used = 0 ORDER BY id DESC LIMIT 1");
  // Only the newest unused code counts, so a fresh code makes earlier ones unusable here.
  st.bind(1, email).bind(2, p.owner_id);
  if (!st.step()) return "请先获取邮箱验证码";
  int64_t id = st.i64(0);
  // A code is expired once now reaches expires_at.
  if (st.i64(3) <= now_seconds()) return "验证码已过期，请重新获取";
  if (st.i64(4) >= kMaxAttempts) return "验证码错误次数过多，请重新获取";
  bool right = sha256_hex(st.text(2) + code) == st.text(1);
  // The statement is reset before the UPDATE so its read is finished first.
  st.reset();
  app.db.run(right ? "UPDATE email_codes SET used = 1 WHERE id = ?" : "UPDATE email_codes SET attempts = attempts + 1 WHERE id = ?",
             {id});
  if (!right) return "验证码错误";
  return std::nullopt;
}

// A missing or null list means no permissions. Duplicates are dropped while first-seen order is
// kept, so ["card_ban","card_ban","card_edit"] becomes ["card_ban","card_edit"].
json read_permissions(const json& b) {
  auto it = b.find("permissions");
  if (it == b.end() || it->is_null()) return json::array();
  if (!it->is_array()) refuse(400, "权限必须是数组");
  json out = json::array();
  std::set<std::string> seen;
  for (const auto& v : *it) {
    // Named only when it is a short text: a request's value is never echoed back whole.
    if (!v.is_string()) refuse(400, "权限必须是权限名称的数组");
    const auto& name = v.get_ref<const std::string&>();
    if (!kCatalogue.count(name)) refuse(400, name.size() <= 32 ? "未知的权限：" + name : std::string("未知的权限"));
    if (seen.insert(v.get<std::string>()).second) out.push_back(v);
  }
  return out;
}

// Matches on parent_id = p.id, the admin's own user id. Any other account's id, or a
// non-sub-account, gets 404.
int64_t owned(App& app, const Principal& p, int64_t id) {
  if (!app.db.scalar("SELECT id FROM users WHERE id = ? AND role = 'sub_account' AND parent_id = ?", {id, p.id}))
    refuse(404, "子账号不存在");
  return id;
}

Response list(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  auto st = app.db.prepare(
      "SELECT id, username, email, is_active, permissions, created_at, last_login FROM users "
      "WHERE parent_id = ? AND role = 'sub_account' ORDER BY id");
  // Permissions are returned as the stored JSON text, not parsed.
  st.bind(1, p.id);
  json out = json::array();
  while (st.step())
    out.push_back({{"id", st.i64(0)},
                   {"username", st.text(1)},
                   {"email", st.text(2)},
                   {"is_active", st.i64(3) != 0},
                   {"permissions", st.text(4)},
                   {"created_at", time_text(st.i64(5))},
                   {"last_login", time_or_null(st.opt_i64(6))}});
  return json_response(out);
}

// Own transaction: the password is hashed before the write lock is taken.
Response create(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  json b = parse_body(req);
  std::string username = trim(need_string(b, "username", "用户名", kUsernameMaxChars));
  if (!valid_username(username)) refuse(400, "用户名需为 3 到 50 个字符，且不能包含空白");
  std::string email = read_email(b);
  std::string password = need_string(b, "password", "密码", kPasswordMaxChars);
  if (utf8_length(password) < kPasswordMinChars) refuse(400, "密码至少 6 位");
  std::string code = trim(need_string(b, "code", "验证码", 16));
  json perms = read_permissions(b);
  // The password is hashed before the transaction is opened, keeping the slow hash out of it.
  std::string hash = hash_password(password);

  Db::Tx tx(app.db);
  // The name is checked before the code is consumed, so a taken username does not use up or count
  // against the code.
  if (app.db.scalar("SELECT id FROM users WHERE username = ?", {username})) refuse(409, "用户名已存在");
  // Committing before refusing keeps the added attempt or used flag; the refusal would otherwise
  // roll it back.
  if (auto wrong = consume_code(app, p, email, code)) {
    tx.commit();
    refuse(400, *wrong);
  }
  // A right code is marked used in the same transaction as this insert.
  app.db.run(
      "INSERT INTO users(username, password_hash, role, parent_id, email, permissions, is_active, created_at) "
      "VALUES (?,?,'sub_account',?,?,?,1,?)",
      {username, hash, p.id, email, perms.dump(), now_seconds()});
  int64_t id = app.db.last_id();
  app.event(p, "info", "创建子账号 " + logged_name(username));
  tx.commit();
  return json_response({{"id", id}, {"message", "创建成功"}}, 201);
}

Response update(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned(app, p, req.id());
  json b = parse_body(req);
  bool has_perms = b.contains("permissions"), has_active = b.contains("is_active");
  // Exactly one of the two fields must be sent: both, or neither, is refused.
  if (has_perms == has_active) refuse(400, "每次只能修改 permissions 或 is_active 其中之一");
  std::string name = app.db.scalar_text("SELECT username FROM users WHERE id = ?", {id}).value_or("");
  if (has_perms) {
    json perms = read_permissions(b);
    app.db.run("UPDATE users SET permissions = ? WHERE id = ?", {perms.dump(), id});
    app.event(p, "info", "修改子账号 " + logged_name(name) + " 的权限");
  } else {
    bool active = need_bool(b, "is_active", "is_active");
    app.db.run("UPDATE users SET is_active = ? WHERE id = ?", {int64_t(active ? 1 : 0), id});
    // As for a tenant: switched off ends its sessions for good.
    if (!active) app.db.run("DELETE FROM tokens WHERE user_id = ?", {id});
    app.event(p, active ? "info" : "warning", std::string(active ? "启用" : "停用") + "子账号 " + logged_name(name));
  }
  return json_response({{"message", "已保存"}});
}

Response remove(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  // owned keeps the delete to this admin's own sub-accounts.
  int64_t id = owned(app, p, req.id());
  std::string name = app.db.scalar_text("SELECT username FROM users WHERE id = ?", {id}).value_or("");
  app.db.run("DELETE FROM users WHERE id = ?", {id});
  app.event(p, "warning", "删除子账号 " + logged_name(name));
  return json_response({{"message", "已删除"}});
}

}  // namespace

void register_sub_accounts(App& app) {
  app.add("POST", "/auth/custom/send-code", send_code);
  app.add("GET", "/api/desktop/sub-accounts", list);
  // Runs with its own transaction, because create opens and commits one itself after hashing.
  app.add("POST", "/api/desktop/sub-accounts", create, TxMode::Own);
  app.add("PUT", R"(/api/desktop/sub-accounts/([^/]+))", update);
  app.add("DELETE", R"(/api/desktop/sub-accounts/([^/]+))", remove);
}

}  // namespace vs
