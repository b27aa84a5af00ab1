#include "auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "core.hpp"

namespace vs {

namespace {
constexpr int kIterations = 120000;
constexpr int64_t kTokenLifetime = 24 * 3600;

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : out) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}
}  // namespace

std::string hash_password(const std::string& password) {
  std::string salt = random_hex(16);
  return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + salt + "$" + pbkdf2(password, salt, kIterations);
}

bool verify_password(const std::string& password, const std::string& stored) {
  // pbkdf2-sha256$ITER$SALT$HASH
  auto a = stored.find('$'), b = stored.find('$', a + 1), c = stored.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  int iterations = 0;
  try {
    iterations = std::stoi(stored.substr(a + 1, b - a - 1));
  } catch (const std::logic_error&) {
    return false;
  }
  if (iterations < 1000 || iterations > 10000000) return false;
  std::string expected = stored.substr(c + 1);
  std::string got = pbkdf2(password, stored.substr(b + 1, c - b - 1), iterations);
  return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// ---- sign-in throttling -----------------------------------------------------

bool LoginThrottle::begin(const std::string& name, Clock::time_point now) {
  std::lock_guard l(mu_);
  if (by_name_.size() >= kMaxNames) forget_stale(now);
  Entry& e = by_name_[name];
  while (!e.failures.empty() && now - e.failures.front() >= kWindow) e.failures.pop_front();
  if (e.locked_until > now || static_cast<int>(e.failures.size()) + e.running >= kMaxFailures) return false;
  ++e.running;
  return true;
}

void LoginThrottle::failed(const std::string& name, Clock::time_point now) {
  std::lock_guard l(mu_);
  Entry& e = by_name_[name];
  if (e.running > 0) --e.running;
  e.failures.push_back(now);
  if (static_cast<int>(e.failures.size()) >= kMaxFailures) {
    e.locked_until = now + kLockout;
    e.failures.clear();
  }
}

void LoginThrottle::succeeded(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return;
  if (it->second.running > 0) --it->second.running;
  it->second.failures.clear();
  if (it->second.running == 0 && it->second.locked_until <= Clock::now()) by_name_.erase(it);
}

void LoginThrottle::abandoned(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = by_name_.find(name);
  if (it != by_name_.end() && it->second.running > 0) --it->second.running;
}

void LoginThrottle::forget_stale(Clock::time_point now) {
  for (auto it = by_name_.begin(); it != by_name_.end();) {
    const Entry& e = it->second;
    bool live = e.running > 0 || e.locked_until > now || (!e.failures.empty() && now - e.failures.back() < kWindow);
    it = live ? std::next(it) : by_name_.erase(it);
  }
  // Still full (names sprayed faster than they age out): drop idle entries anyway rather than
  // grow without bound; a dropped name merely starts counting afresh.
  for (auto it = by_name_.begin(); by_name_.size() >= kMaxNames && it != by_name_.end();)
    it = it->second.running > 0 ? std::next(it) : by_name_.erase(it);
}

namespace {

json login_refused(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Checked in place of a stored hash when the user name is unknown, so that an unknown
// name costs the same hashing time as a wrong password and timing tells no names apart.
const std::string& decoy_hash() {
  static const std::string h = hash_password(random_hex(16));
  return h;
}

struct Account {
  int64_t id = 0, owner = 0;
  std::string username, password_hash, role, permissions;
  std::optional<int64_t> parent;
  bool active = false;
};

std::optional<Account> find_account(App& app, const std::string& username) {
  auto st = app.db.prepare(
      "SELECT u.id, u.username, u.password_hash, u.role, u.parent_id, u.permissions, u.is_active, "
      "COALESCE(p.is_active, 1) FROM users u LEFT JOIN users p ON p.id = u.parent_id WHERE u.username = ?");
  st.bind(1, username);
  if (!st.step()) return std::nullopt;
  Account a;
  a.id = st.i64(0);
  a.username = st.text(1);
  a.password_hash = st.text(2);
  a.role = st.text(3);
  a.parent = st.opt_i64(4);
  a.permissions = st.text(5);
  a.active = st.i64(6) != 0 && st.i64(7) != 0;
  a.owner = a.role == "sub_account" && a.parent ? *a.parent : a.id;
  return a;
}

// Hashing runs outside any transaction: a sign-in never holds the write lock while it hashes.
Response login(App& app, const Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error_response(400, "请求体必须是 JSON 对象");
  auto field = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string username = field("username"), password = field("password");
  if (username.empty() || password.empty()) return json_response(login_refused(1, "请输入用户名和密码"));
  // The same character limits as account creation: no account can be longer.
  if (!valid_utf8(username) || utf8_length(username) > kUsernameMaxChars || utf8_length(password) > kPasswordMaxChars)
    return json_response(login_refused(1, "用户名或密码错误"));

  auto now = LoginThrottle::Clock::now();
  if (!app.login_throttle.begin(username, now)) {
    app.event("security", "登录被限制：用户 " + username + " 失败次数过多", std::nullopt);
    return json_response(login_refused(3, "登录失败次数过多，请稍后再试"));
  }
  // Every way out below ends the attempt exactly once; a thrown error counts as nothing.
  struct Attempt {
    LoginThrottle& t;
    const std::string& name;
    bool open = true;
    ~Attempt() {
      if (open) t.abandoned(name);
    }
  } attempt{app.login_throttle, username};

  auto account = find_account(app, username);
  bool password_ok = verify_password(password, account ? account->password_hash : decoy_hash());
  if (!account || !password_ok) {
    attempt.open = false;
    app.login_throttle.failed(username, now);
    app.event("security", "登录失败：用户 " + username + (account ? " 密码错误" : " 不存在"),
              account ? std::optional<int64_t>(account->owner) : std::nullopt);
    return json_response(login_refused(1, "用户名或密码错误"));
  }
  const Account& a = *account;
  // The right password: the failures so far are forgotten, whatever the account's state.
  attempt.open = false;
  app.login_throttle.succeeded(username);
  if (!a.active) {
    app.event("security", "登录被拒绝：账号 " + username + " 已停用", a.owner);
    return json_response(login_refused(2, "账号已被停用，请联系管理员"));
  }
  json perms = json::parse(a.permissions, nullptr, false);
  if (!perms.is_array()) perms = json::array();
  if (a.role != "sub_account") perms = json::array({"card_create", "card_edit", "card_ban", "card_delete", "blacklist_manage"});

  std::string token = random_token();
  int64_t now_s = now_seconds();
  {
    Db::Tx tx(app.db);
    // Switched off (or deleted) between the check above and now: no session.
    if (!app.db.scalar("SELECT u.id FROM users u LEFT JOIN users p ON p.id = u.parent_id "
                       "WHERE u.id = ? AND u.is_active = 1 AND COALESCE(p.is_active, 1) = 1",
                       {a.id}))
      return json_response(login_refused(2, "账号已被停用，请联系管理员"));
    app.db.run("INSERT INTO tokens(token_hash, user_id, created_at, expires_at) VALUES (?,?,?,?)",
               {sha256_hex(token), a.id, now_s, now_s + kTokenLifetime});
    app.db.run("UPDATE users SET last_login = ? WHERE id = ?", {now_s, a.id});
    app.db.run("DELETE FROM tokens WHERE expires_at < ?", {now_s - kTokenLifetime});
    app.event("info", "用户 " + username + " 登录成功", a.owner);
    tx.commit();
  }
  return json_response({{"code", 0},
                        {"message", "登录成功"},
                        {"token", token},
                        {"token_type", "bearer"},
                        {"expires_in", kTokenLifetime},
                        {"username", a.username},
                        {"user_id", a.id},
                        {"role", a.role},
                        {"parent_id", a.parent ? json(*a.parent) : json(nullptr)},
                        {"permissions", perms}});
}

}  // namespace

void register_auth(App& app) { app.add("POST", "/api/packer_login", login, TxMode::Own); }

}  // namespace vs
