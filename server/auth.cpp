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

namespace {

json login_refused(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

Response login(App& app, const Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error_response(400, "请求体必须是 JSON 对象");
  auto field = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string username = field("username"), password = field("password");
  if (username.empty() || password.empty()) return json_response(login_refused(1, "请输入用户名和密码"));
  if (username.size() > 64 || password.size() > 256) return json_response(login_refused(1, "用户名或密码错误"));

  auto st = app.db.prepare(
      "SELECT u.id, u.username, u.password_hash, u.role, u.parent_id, u.permissions, u.is_active, "
      "COALESCE(p.is_active, 1) FROM users u LEFT JOIN users p ON p.id = u.parent_id WHERE u.username = ?");
  st.bind(1, username);
  if (!st.step()) {
    app.event("security", "登录失败：用户 " + username + " 不存在", std::nullopt);
    return json_response(login_refused(1, "用户名或密码错误"));
  }
  int64_t id = st.i64(0);
  std::string role = st.text(3);
  auto parent = st.opt_i64(4);
  int64_t owner = role == "sub_account" && parent ? *parent : id;
  if (!verify_password(password, st.text(2))) {
    app.event("security", "登录失败：用户 " + username + " 密码错误", owner);
    return json_response(login_refused(1, "用户名或密码错误"));
  }
  if (st.i64(6) == 0 || st.i64(7) == 0) {
    app.event("security", "登录被拒绝：账号 " + username + " 已停用", owner);
    return json_response(login_refused(2, "账号已被停用，请联系管理员"));
  }
  json perms = json::parse(st.text(5), nullptr, false);
  if (!perms.is_array()) perms = json::array();
  if (role != "sub_account") perms = json::array({"card_create", "card_edit", "card_ban", "card_delete", "blacklist_manage"});

  std::string token = random_token();
  int64_t now = now_seconds();
  app.db.run("INSERT INTO tokens(token_hash, user_id, created_at, expires_at) VALUES (?,?,?,?)",
             {sha256_hex(token), id, now, now + kTokenLifetime});
  app.db.run("UPDATE users SET last_login = ? WHERE id = ?", {now, id});
  app.db.run("DELETE FROM tokens WHERE expires_at < ?", {now - kTokenLifetime});
  app.event("info", "用户 " + username + " 登录成功", owner);
  return json_response({{"code", 0},
                        {"message", "登录成功"},
                        {"token", token},
                        {"token_type", "bearer"},
                        {"expires_in", kTokenLifetime},
                        {"username", st.text(1)},
                        {"user_id", id},
                        {"role", role},
                        {"parent_id", parent ? json(*parent) : json(nullptr)},
                        {"permissions", perms}});
}

}  // namespace

void register_auth(App& app) { app.add("POST", "/api/packer_login", login); }

}  // namespace vs
