// Superadmin operations: tenants, the platform device blacklist and the monitor.
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "auth.hpp"
#include "core.hpp"

namespace vs {

namespace {

// ---- tenants ----------------------------------------------------------------

int64_t tenant(App& app, int64_t id) {
  // Only users whose role is 'admin' count as tenants. A sub-account's id or an unknown id gets
  // 404, and a known id is returned unchanged.
  if (!app.db.scalar("SELECT id FROM users WHERE id = ? AND role = 'admin'", {id})) refuse(404, "租户不存在");
  return id;
}

Response list_users(App& app, const Request& req) {
  app.require_superadmin(req);
  // Two correlated subqueries give each tenant's number of sub-accounts (by parent_id) and of
  // software rows it owns.
  auto st = app.db.prepare(
      "SELECT u.id, u.username, u.is_active, u.created_at, u.last_login, "
      "(SELECT COUNT(*) FROM users s WHERE s.parent_id = u.id), (SELECT COUNT(*) FROM software w WHERE w.owner_id = u.id) "
      "FROM users u WHERE u.role = 'admin' ORDER BY u.id");
  json out = json::array();
  while (st.step())
    out.push_back({{"id", st.i64(0)},
                   {"username", st.text(1)},
                   {"is_active", st.i64(2) != 0},
                   {"created_at", time_text(st.i64(3))},
                   {"last_login", time_or_null(st.opt_i64(4))},
                   {"sub_account_count", st.i64(5)},
                   {"software_count", st.i64(6)}});
  return json_response(out);
}

Response patch_user(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  int64_t id = tenant(app, req.id());
  json b = parse_body(req);
  // Only the keys present change: an edit of the name or e-mail made from a list loaded earlier
  // must not switch a tenant back on (or off).
  std::optional<bool> active;
  if (b.contains("is_active")) active = need_bool(b, "is_active", "is_active");
  // The name is read before any rename, so the log entry names the tenant as it was before this
  // edit.
  std::string old_name = app.db.scalar_text("SELECT username FROM users WHERE id = ?", {id}).value_or("");
  if (auto name = opt_string(b, "username", "用户名", kUsernameMaxChars)) {
    std::string n = trim(*name);
    if (!valid_username(n)) refuse(400, "用户名需为 3 到 50 个字符，且不能包含空白");
    // The uniqueness check skips the tenant's own row, so resending its current name is not a
    // conflict.
    if (app.db.scalar("SELECT id FROM users WHERE username = ? AND id != ?", {n, id})) refuse(409, "用户名已存在");
    app.db.run("UPDATE users SET username = ? WHERE id = ?", {n, id});
  }
  if (auto email = opt_string(b, "email", "邮箱", 254)) {
    std::string e = trim(*email);
    static const std::regex re(R"(^[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)+$)");
    if (!e.empty() && !std::regex_match(e, re)) refuse(400, "邮箱格式无效");
    app.db.run("UPDATE users SET email = ? WHERE id = ?", {e, id});
  }
  if (active) {
    app.db.run("UPDATE users SET is_active = ? WHERE id = ?", {int64_t(*active ? 1 : 0), id});
    // Switched off means signed out for good: its and its staff's sessions end here, so
    // switching it on again does not bring old tokens back.
    if (!*active)
      app.db.run("DELETE FROM tokens WHERE user_id = ? OR user_id IN (SELECT id FROM users WHERE parent_id = ?)", {id, id});
  }
  std::string what = active ? (*active ? "（启用）" : "（停用）") : "";
  // A switch-off is logged as a warning and every other edit as info; the suffix is empty when
  // is_active was not sent.
  app.event(active && !*active ? "warning" : "info", actor_text(p.username, p.role) + "修改租户 " + logged_name(old_name) + what, id);
  return json_response({{"message", "已保存"}});
}

// Own transaction: the password is hashed before the write lock is taken.
Response reset_password(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  int64_t id = req.id();
  json b = parse_body(req);
  std::string password = need_string(b, "password", "新密码", kPasswordMaxChars);
  if (utf8_length(password) < kPasswordMinChars) refuse(400, "密码至少 6 位");
  std::string hash = hash_password(password);
  Db::Tx tx(app.db);
  // The tenant check, the hash update and the token deletion all run inside the same transaction.
  tenant(app, id);
  app.db.run("UPDATE users SET password_hash = ? WHERE id = ?", {hash, id});
  // Sessions opened with the old password end with it.
  app.db.run("DELETE FROM tokens WHERE user_id = ?", {id});
  std::string name = app.db.scalar_text("SELECT username FROM users WHERE id = ?", {id}).value_or("");
  app.event("security", actor_text(p.username, p.role) + "重置了租户 " + logged_name(name) + " 的密码", id);
  // The commit comes last, after the event call.
  tx.commit();
  return json_response({{"message", "密码已重置"}});
}

// ---- device blacklist --------------------------------------------------------

Response list_devices(App& app, const Request& req) {
  app.require_superadmin(req);
  // Newest entries come first, by descending id.
  auto st = app.db.prepare("SELECT id, device_fp, reason, is_active, created_at FROM device_blacklist ORDER BY id DESC");
  json out = json::array();
  while (st.step())
    out.push_back({{"id", st.i64(0)},
                   {"device_fp", st.text(1)},
                   {"reason", st.text(2)},
                   {"is_active", st.i64(3) != 0},
                   {"created_at", time_text(st.i64(4))}});
  return json_response(out);
}

Response add_device(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  json b = parse_body(req);
  std::string fp = trim(need_string(b, "device_fp", "设备指纹", 128));
  // Trimming first strips surrounding whitespace instead of refusing it. Any byte left that is
  // below 0x21 or equal to 0x7f is refused, while bytes of 0x80 and above pass, so UTF-8 text is
  // accepted.
  for (unsigned char c : fp)
    if (c < 0x21 || c == 0x7f) refuse(400, "设备指纹不能包含空白或控制字符");
  std::string reason = opt_string(b, "reason", "原因", 255).value_or("");
  // Exact duplicate fingerprints get 409; every new row is inserted as active.
  if (app.db.scalar("SELECT id FROM device_blacklist WHERE device_fp = ?", {fp})) refuse(409, "该设备指纹已在黑名单中");
  app.db.run("INSERT INTO device_blacklist(device_fp, reason, is_active, created_at) VALUES (?,?,1,?)",
             {fp, reason, now_seconds()});
  int64_t id = app.db.last_id();
  // The log keeps only the first 16 characters of the fingerprint and has no owner, so it shows up
  // as a platform event in the global log.
  app.event("security", actor_text(p.username, p.role) + "封禁设备 " + utf8_prefix(fp, 16), std::nullopt);
  return json_response({{"id", id}, {"message", "已添加"}}, 201);
}

Response remove_device(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  int64_t id = req.id();
  // The fingerprint is read before the row is deleted so the log can name it; an unknown id gets
  // 404.
  auto fp = app.db.scalar_text("SELECT device_fp FROM device_blacklist WHERE id = ?", {id});
  if (!fp) refuse(404, "设备黑名单记录不存在");
  app.db.run("DELETE FROM device_blacklist WHERE id = ?", {id});
  app.event("info", actor_text(p.username, p.role) + "解除设备封禁 " + utf8_prefix(*fp, 16), std::nullopt);
  return json_response({{"message", "已移除"}});
}

// ---- monitor -----------------------------------------------------------------

struct CpuSample {
  // Both counters accumulate from boot, so only the difference between two samples means anything.
  uint64_t total = 0, idle = 0;
  std::chrono::steady_clock::time_point at;
};

// The first line of /proc/stat is the aggregate "cpu" line. Idle time is the fourth and fifth
// counters (idle and iowait), and the total is the sum of the first eight.
std::optional<CpuSample> read_cpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t v[8] = {};
  if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
  for (auto& x : v) in >> x;
  CpuSample s;
  for (auto x : v) s.total += x;
  s.idle = v[3] + v[4];
  s.at = std::chrono::steady_clock::now();
  return s;
}

// Rounds to one decimal, half up, for non-negative values: 12.34 becomes 123.9, then 123, then
// 12.3; 12.35 becomes 124.0, then 12.4.
double round1(double x) { return static_cast<double>(static_cast<int64_t>(x * 10 + 0.5)) / 10; }

std::string duration_text(int64_t s) {
  // 90061 s splits into d=1, h=1, m=1, sec=1. Leading zero units are dropped but later zeros are
  // kept: 86400 gives "1天 0小时 0分钟 0秒", and 5 gives "5秒".
  int64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, sec = s % 60;
  std::string out;
  if (d) out += std::to_string(d) + "天 ";
  if (d || h) out += std::to_string(h) + "小时 ";
  if (d || h || m) out += std::to_string(m) + "分钟 ";
  return out + std::to_string(sec) + "秒";
}

Response monitor(App& app, const Request& req) {
  app.require_superadmin(req);
  return json_response(machine_snapshot(app));
}

}  // namespace

json machine_snapshot(App& app) {
  json j;
  // Processor: the share of non-idle time since the previous sample (at least 100 ms apart).
  // The previous sample is shared by every request, so it is read and replaced under its own lock.
  static std::mutex cpu_mu;
  static std::optional<CpuSample> last;
  {
    std::lock_guard cpu_lock(cpu_mu);
    auto now_sample = read_cpu();
    // With no earlier sample, or one under 100 ms old, the current reading becomes the baseline
    // and a second reading is taken 100 ms later, so such a request blocks for about that long
    // while holding the lock.
    if (now_sample && (!last || now_sample->at - last->at < std::chrono::milliseconds(100))) {
      last = now_sample;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now_sample = read_cpu();
    }
    // If the total did not grow, or either read failed, the cpu_percent key is simply left out.
    if (now_sample && last && now_sample->total > last->total) {
      double busy =
          1.0 - static_cast<double>(now_sample->idle - last->idle) / static_cast<double>(now_sample->total - last->total);
      j["cpu_percent"] = round1(std::clamp(busy * 100, 0.0, 100.0));
    }
    // A failed read stores an empty sample, so the next request starts again from a fresh
    // baseline.
    last = now_sample;
  }

  std::ifstream mem("/proc/meminfo");
  std::string key;
  uint64_t value = 0, total_kb = 0, avail_kb = 0;
  std::string unit;
  while (mem >> key >> value >> unit) {
    if (key == "MemTotal:") total_kb = value;
    if (key == "MemAvailable:") avail_kb = value;
  }
  // When MemTotal is not found, no RAM keys are set. Used memory is MemTotal minus MemAvailable.
  if (total_kb) {
    j["ram_total_mb"] = static_cast<int64_t>(total_kb / 1024);
    j["ram_used_mb"] = static_cast<int64_t>((total_kb - avail_kb) / 1024);
    j["ram_percent"] = round1(100.0 * static_cast<double>(total_kb - avail_kb) / static_cast<double>(total_kb));
  }
  struct statvfs vfs {};
  if (statvfs(app.opts.data_dir.c_str(), &vfs) == 0 && vfs.f_blocks) {
    double total = static_cast<double>(vfs.f_blocks) * vfs.f_frsize, avail = static_cast<double>(vfs.f_bavail) * vfs.f_frsize,
           free_all = static_cast<double>(vfs.f_bfree) * vfs.f_frsize;
    double used = total - free_all;
    j["disk_total_gb"] = round1(total / (1024.0 * 1024 * 1024));
    j["disk_used_gb"] = round1(used / (1024.0 * 1024 * 1024));
    // The denominator is used plus the space available to unprivileged users, so reserved blocks
    // are left out: total 100, bfree 30 and bavail 20 give used 70 and 70/90 = 77.8.
    j["disk_percent"] = round1(100.0 * used / (used + avail));
  }
  int64_t now = now_seconds();
  j["uptime_str"] = duration_text(now - app.started_at);
  j["proc_start"] = time_text(app.started_at);
  j["now_cn"] = time_text(now);

  // Any database failure below sets db_error while keeping the machine figures already in j.
  try {
    auto count = [&](const char* sql, std::vector<Value> a = {}) { return app.db.scalar(sql, a).value_or(0); };
    j["total_users"] = count("SELECT COUNT(*) FROM users WHERE role = 'admin'");
    j["total_sub_accounts"] = count("SELECT COUNT(*) FROM users WHERE role = 'sub_account'");
    j["total_software"] = count("SELECT COUNT(*) FROM software");
    j["total_cards"] = count("SELECT COUNT(*) FROM cards");
    // COALESCE turns a day with no rows into 0 instead of null.
    j["total_access_today"] = count("SELECT COALESCE(SUM(count), 0) FROM access_stats WHERE day = ?", {day_string(now)});
    json stats = json::object();
    std::vector<std::string> tables;
    {
      auto st = app.db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
      while (st.step()) tables.push_back(st.text(0));
    }
    for (const auto& t : tables) {
      // Names come from sqlite_master, not from the request; quoted all the same.
      std::string quoted = "\"";
      // Embedded double quotes are doubled: the name a"b becomes "a""b".
      for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      try {
        stats[t] = app.db.scalar("SELECT COUNT(*) FROM " + quoted).value_or(0);
      } catch (const std::exception& e) {
        stats[t] = std::string("无法统计：") + e.what();
      }
    }
    j["db_stats"] = stats;
    json errors = json::array();
    auto st = app.db.prepare(
        "SELECT id, event_type, message, timestamp, software_id FROM events WHERE event_type IN ('error', 'security') "
        "ORDER BY timestamp DESC, id DESC LIMIT 10");
    while (st.step())
      errors.push_back({{"id", st.i64(0)},
                        {"event_type", st.text(1)},
                        {"message", st.text(2)},
                        // The zone of proc_start and now_cn: the panel compares them at a glance.
                        {"timestamp", time_text(st.i64(3))},
                        {"software_id", st.is_null(4) ? json(nullptr) : json(st.i64(4))}});
    j["recent_errors"] = errors;
  } catch (const std::exception& e) {
    j["db_error"] = std::string("数据库读取失败：") + e.what();
  }
  return j;
}

void register_operations(App& app) {
  app.add("GET", "/api/desktop/users", list_users);
  app.add("PATCH", R"(/api/desktop/users/([^/]+))", patch_user);
  // TxMode::Own matches reset_password, which opens its own transaction once hashing is done.
  app.add("POST", R"(/api/desktop/users/([^/]+)/reset-password)", reset_password, TxMode::Own);
  app.add("GET", "/api/desktop/device-blacklist", list_devices);
  app.add("POST", "/api/desktop/device-blacklist", add_device);
  app.add("DELETE", R"(/api/desktop/device-blacklist/([^/]+))", remove_device);
  app.add("GET", "/api/desktop/monitor", monitor);
}

}  // namespace vs
