#include "auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core.hpp"

namespace vs {

namespace {
int iterations_now = kPasswordIterations;
constexpr int64_t kTokenLifetime = 24 * 3600;

// The iteration count of a stored pbkdf2-sha256$ITER$SALT$HASH, or 0 when it is not one.
int stored_iterations(const std::string& stored) {
  auto a = stored.find('$'), b = stored.find('$', a + 1);
  if (a == std::string::npos || b == std::string::npos) return 0;
  try {
    return std::stoi(stored.substr(a + 1, b - a - 1));
  } catch (const std::logic_error&) {
    return 0;
  }
}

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

void set_password_iterations(int iterations) { iterations_now = iterations; }

std::string hash_password(const std::string& password) {
  std::string salt = random_hex(16);
  return "pbkdf2-sha256$" + std::to_string(iterations_now) + "$" + salt + "$" + pbkdf2(password, salt, iterations_now);
}

bool password_hash_outdated(const std::string& stored) { return stored_iterations(stored) < iterations_now; }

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

LoginThrottle::Entry* LoginThrottle::find(Table& table, const std::string& key, Clock::time_point now, bool create) {
  auto it = table.find(key);
  if (it == table.end()) {
    if (!create) return nullptr;
    if (table.size() >= kMaxEntries) {
      // Only what holds nothing goes: no running attempt, no delay still to serve.
      for (auto i = table.begin(); i != table.end();) {
        const Entry& e = i->second;
        bool idle = e.running == 0 && e.next_allowed <= now && now - e.last_failure >= kForget;
        i = idle ? table.erase(i) : std::next(i);
      }
      if (table.size() >= kMaxEntries) return nullptr;
    }
    it = table.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.running == 0 && e.failures > 0 && now - e.last_failure >= kForget && e.next_allowed <= now) e = Entry{};
  return &e;
}

bool LoginThrottle::open(const Entry& e, int free, Clock::time_point now) {
  if (e.failures + e.running < free) return true;
  return e.running == 0 && now >= e.next_allowed;
}

void LoginThrottle::fail(Entry& e, int free, Clock::time_point now) {
  if (e.running > 0) --e.running;
  ++e.failures;
  e.last_failure = now;
  if (e.failures >= free) {
    int doublings = std::min(e.failures - free, 16);
    auto delay = std::min<Clock::duration>(kFirstDelay * (1 << doublings), kMaxDelay);
    e.next_allowed = now + delay;
  }
}

bool LoginThrottle::begin(const std::string& source, const std::string& name, Clock::time_point now) {
  std::lock_guard l(mu_);
  Entry* src = find(by_source_, source, now, true);
  Entry* nm = find(by_name_, name, now, true);
  if (src && !open(*src, kFreeSourceFailures, now)) return false;
  // A source with an attempt still running counts as failing: a burst of parallel guesses from a
  // fresh address must not pass the name's limit before the first of them has failed. So does one
  // the full table could not count: nothing shows it has not been failing, and a flood of
  // addresses must not buy a way past the name's delay.
  const bool failing = !src || src->failures > 0 || src->running > 0;
  if (failing && nm && !open(*nm, kFreeNameFailures, now)) return false;
  if (src) ++src->running;
  if (nm) ++nm->running;
  return true;
}

void LoginThrottle::failed(const std::string& source, const std::string& name, Clock::time_point now) {
  std::lock_guard l(mu_);
  if (Entry* src = find(by_source_, source, now, true)) fail(*src, kFreeSourceFailures, now);
  if (Entry* nm = find(by_name_, name, now, true)) fail(*nm, kFreeNameFailures, now);
}

void LoginThrottle::succeeded(const std::string& source, const std::string& name) {
  std::lock_guard l(mu_);
  if (auto it = by_source_.find(source); it != by_source_.end() && it->second.running > 0) --it->second.running;
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    int running = std::max(0, it->second.running - 1);
    it->second = Entry{};
    it->second.running = running;
  }
}

void LoginThrottle::abandoned(const std::string& source, const std::string& name) {
  std::lock_guard l(mu_);
  for (auto* table : {&by_source_, &by_name_}) {
    auto it = table->find(table == &by_source_ ? source : name);
    if (it != table->end() && it->second.running > 0) --it->second.running;
  }
}

namespace {

json login_refused(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Refusals that cost the server nothing to make (a throttled attempt, a name no account can
// have) are one log row per source, name and kind, its count kept up to date, rather than one
// row each: a stranger cannot fill the platform's log with them.
class RefusalLog {
 public:
  void record(App& app, const std::string& key, const std::string& message) {
    const int64_t now = now_seconds();
    std::lock_guard l(mu_);
    auto it = rows_.find(key);
    if (it != rows_.end() && now - it->second.last < kCollapseSeconds) {
      Row& r = it->second;
      ++r.count;
      r.last = now;
      app.db.run("UPDATE events SET message = ?, timestamp = ? WHERE id = ?",
                 {message + "（" + std::to_string(r.count) + " 次）", now, r.event_id});
      return;
    }
    if (rows_.size() >= kMaxRows) {
      for (auto i = rows_.begin(); i != rows_.end();) i = now - i->second.last >= kCollapseSeconds ? rows_.erase(i) : std::next(i);
      if (rows_.size() >= kMaxRows) rows_.erase(rows_.begin());
    }
    app.event("security", message, std::nullopt);
    rows_[key] = Row{app.db.last_id(), 1, now};
  }

 private:
  static constexpr int64_t kCollapseSeconds = 15 * 60;
  static constexpr size_t kMaxRows = 4096;
  struct Row {
    int64_t event_id;
    int count;
    int64_t last;
  };
  std::mutex mu_;
  std::map<std::string, Row> rows_;
};

RefusalLog& refusal_log() {
  static RefusalLog log;
  return log;
}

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
  const std::string& source = req.remote_addr;
  // The rule of account creation: a name no account can have is refused without a lookup.
  if (!valid_username(username) || utf8_length(password) > kPasswordMaxChars) {
    refusal_log().record(app, "invalid\n" + source + "\n" + username,
                         "登录失败：用户名 " + logged_name(username) + " 无效（来自 " + source + "）");
    return json_response(login_refused(1, "用户名或密码错误"));
  }

  auto now = LoginThrottle::Clock::now();
  if (!app.login_throttle.begin(source, username, now)) {
    refusal_log().record(app, "throttled\n" + source + "\n" + username,
                         "登录被限制：用户 " + logged_name(username) + " 失败次数过多（来自 " + source + "）");
    return json_response(login_refused(3, "登录失败次数过多，请稍后再试"));
  }
  // Every way out below ends the attempt exactly once; a thrown error counts as nothing.
  struct Attempt {
    LoginThrottle& t;
    const std::string& source;
    const std::string& name;
    bool open = true;
    ~Attempt() {
      if (open) t.abandoned(source, name);
    }
  } attempt{app.login_throttle, source, username};

  auto account = find_account(app, username);
  bool password_ok = verify_password(password, account ? account->password_hash : decoy_hash());
  if (!account || !password_ok) {
    attempt.open = false;
    app.login_throttle.failed(source, username, now);
    app.event("security", "登录失败：用户 " + logged_name(username) + (account ? " 密码错误" : " 不存在"),
              account ? std::optional<int64_t>(account->owner) : std::nullopt);
    return json_response(login_refused(1, "用户名或密码错误"));
  }
  const Account& a = *account;
  // Hashed before the transaction below, which must not wait on it.
  std::optional<std::string> rehashed;
  if (password_hash_outdated(a.password_hash)) rehashed = hash_password(password);
  // The right password: the failures so far are forgotten, whatever the account's state.
  attempt.open = false;
  app.login_throttle.succeeded(source, username);
  if (!a.active) {
    app.event("security", "登录被拒绝：账号 " + logged_name(username) + " 已停用", a.owner);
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
    // Only over the hash that was checked: a password changed meanwhile stays changed.
    if (rehashed)
      app.db.run("UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?",
                 {*rehashed, a.id, a.password_hash});
    app.db.run("DELETE FROM tokens WHERE expires_at < ?", {now_s - kTokenLifetime});
    app.event("info", actor_text(a.username, a.role) + "登录成功", a.owner);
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

// Sign-out: the token ends now rather than 24 h later. Only the token that asks is ended.
Response logout(App& app, const Request& req) {
  Principal p = app.authenticate(req);
  const std::string auth = req.header("authorization");
  app.db.run("DELETE FROM tokens WHERE token_hash = ?", {sha256_hex(trim(auth.substr(std::string("Bearer ").size())))});
  app.event(p, "info", "退出登录");
  return json_response({{"message", "已退出登录"}});
}

}  // namespace

void register_auth(App& app) {
  app.add("POST", "/api/packer_login", login, TxMode::Own);
  app.add("POST", "/api/logout", logout);
}

}  // namespace vs
