// First-start demo data: accounts, instances of both strategies, a few thousand
// cards in every status, and a week of history, so every view has real rows.
#include <filesystem>
#include <fstream>
#include <random>

#include "auth.hpp"
#include "core.hpp"

namespace vs {

// The guide text that seed_if_empty compares with the copy stored in docs on every start.
extern const std::string_view kGuideMarkdown;

namespace {

// Builds all demo rows against one App. now is taken once, so every age and timestamp in a seeding
// is measured from the same moment.
struct Seeder {
  App& app;
  // With a fixed seed, every choice drawn through rnd and chance repeats from one seeding to the
  // next. Keys and ids from make_instance_id, make_secret_key and random_hex are not drawn from
  // this generator.
  std::mt19937_64 rng{20261216};
  int64_t now = now_seconds();

  // Both bounds are inclusive, so rnd(0, 3) returns 0, 1, 2 or 3.
  int64_t rnd(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  // Every demo account gets the configured demo password. created_at lies age_days back. Active
  // accounts last logged in 1 to 72 hours ago, and inactive ones have no login.
  int64_t user(const std::string& name, const std::string& role, std::optional<int64_t> parent,
               const std::string& email, const json& perms, bool active, int64_t age_days) {
    app.db.run(
        "INSERT INTO users(username, password_hash, role, parent_id, email, permissions, is_active, created_at, "
        "last_login) VALUES (?,?,?,?,?,?,?,?,?)",
        {name, hash_password(app.opts.demo_password), role, parent ? Value(*parent) : Value(nullptr), email,
         perms.dump(), int64_t(active ? 1 : 0), now - age_days * 86400,
         active ? Value(now - rnd(1, 72) * 3600) : Value(nullptr)});
    return app.db.last_id();
  }

  // notice is stored as the maintenance message whether or not maintenance is on. access_count is
  // inserted as 0 and overwritten once the daily stats exist.
  int64_t software(int64_t owner, const std::string& name, const std::string& version, const std::string& strategy,
                   bool encrypt, bool maintenance, const std::string& notice) {
    app.db.run(
        "INSERT INTO software(owner_id, name, instance_id, version, strategy, secret_key, encrypt_enabled, "
        "encrypt_key, maintenance_mode, maintenance_message, access_count, created_at) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,0,?)",
        {owner, name, make_instance_id(), version, strategy, make_secret_key(), int64_t(encrypt ? 1 : 0),
         encrypt ? random_hex(32) : std::string(), int64_t(maintenance ? 1 : 0), notice, now - rnd(20, 90) * 86400});
    int64_t id = app.db.last_id();
    // Fourteen days of client accesses; today's figure is what the dashboards count.
    int64_t total = rnd(500, 5000);
    for (int d = 13; d >= 0; --d) {
      int64_t n = rnd(40, 400);
      total += n;
      app.db.run("INSERT INTO access_stats(software_id, day, count) VALUES (?,?,?)", {id, day_string(now - d * 86400), n});
    }
    app.db.run("UPDATE software SET access_count = ? WHERE id = ?", {total, id});
    return id;
  }

  // The first octet is drawn from 11–223 and the last from 1–254.
  std::string ip() {
    return std::to_string(rnd(11, 223)) + "." + std::to_string(rnd(0, 255)) + "." + std::to_string(rnd(0, 255)) + "." +
           std::to_string(rnd(1, 254));
  }
  std::string hwid() { return random_hex(16); }

  // Returns some first IPs so the blacklists can overlap with them.
  std::vector<std::string> cards(int64_t owner, const std::vector<int64_t>& soft, int count) {
    static const char* remarks[] = {"渠道A批发", "测试卡", "老客户续费", "代理商 #17", "活动赠送", "VIP 客户"};
    static const char* prefixes[] = {"", "", "VIP-", "TRY-"};
    std::vector<std::string> ips;
    auto st = app.db.prepare(
        "INSERT INTO cards(owner_id, software_id, card_key, status, duration_unit, duration_value, unbind_count, "
        "unbind_limit, hwid, first_ip, expire_date, remarks, created_at, activated_at) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (int i = 0; i < count; ++i) {
      int64_t sid = soft[static_cast<size_t>(rnd(0, static_cast<int64_t>(soft.size()) - 1))];
      int64_t roll = rnd(0, 99);
      // A roll of 0–99 gives 40% unused, 35% used (40–74), 15% expired (75–89) and 10% banned.
      std::string status = roll < 40 ? "unused" : roll < 75 ? "used" : roll < 90 ? "expired" : "banned";
      int64_t unit_roll = rnd(0, 9);
      // 20% hour, 70% day and 10% permanent. Permanent cards store no duration value; hour cards
      // get 1–72, and day cards get one of 1, 7, 30, 90 or 365.
      std::string unit = unit_roll < 2 ? "hour" : unit_roll < 9 ? "day" : "permanent";
      Value value = unit == "permanent" ? Value(nullptr) : Value(unit == "hour" ? rnd(1, 72) : std::vector<int64_t>{1, 7, 30, 90, 365}[static_cast<size_t>(rnd(0, 4))]);
      int64_t created = now - rnd(3600, 60LL * 86400);
      // 60% of cards have no unbind limit (null); the rest get 0, 1, 3 or 5.
      Value limit = chance(0.6) ? Value(nullptr) : Value(std::vector<int64_t>{0, 1, 3, 5}[static_cast<size_t>(rnd(0, 3))]);
      int64_t unbinds = 0;
      Value hw = nullptr, first_ip = nullptr, expire = nullptr, activated = nullptr;
      // Used and expired cards are always activated, banned ones 70% of the time, unused ones
      // never.
      bool activated_card = status == "used" || status == "expired" || (status == "banned" && chance(0.7));
      if (activated_card) {
        // Activation falls between a minute after creation and a minute before now. Because
        // created is at least an hour back, now - created - 60 is at least 3540, so the 120 floor
        // only keeps the range valid.
        int64_t at = created + rnd(60, std::max<int64_t>(120, now - created - 60));
        activated = at;
        hw = hwid();
        std::string addr = ip();
        first_ip = addr;
        // Only the first 50 addresses are kept, which is enough for the blacklist rows built from
        // them.
        if (ips.size() < 50) ips.push_back(addr);
        int64_t dur = unit == "hour" ? std::get<int64_t>(value) * 3600 : unit == "day" ? std::get<int64_t>(value) * 86400 : 0;
        // Expired cards ended 1 hour to 20 days ago. Other timed cards end at activation plus
        // duration or 1 hour to 30 days from now, whichever is later, so they are still running.
        // For example, a 7-day card activated 10 days ago still ends in the future. Permanent
        // cards keep a null expiry.
        if (status == "expired") expire = now - rnd(3600, 20 * 86400);
        else if (unit != "permanent") expire = std::max(at + dur, now + rnd(3600, 30 * 86400));
        // Without a limit the unbind count is drawn from 0–4. A limit of 0 forces 0; otherwise the
        // count is drawn from 0 up to the limit.
        int64_t cap = std::holds_alternative<int64_t>(limit) ? std::get<int64_t>(limit) : 4;
        unbinds = cap > 0 ? rnd(0, cap) : 0;
      }
      // Two of the four prefixes are empty, so about half the keys carry none and a quarter each
      // start VIP- or TRY-.
      std::string prefix = prefixes[rnd(0, 3)];
      // The one prepared statement is reused for every card, so it is reset before each new
      // binding. About 15% of cards get a remark.
      st.reset();
      st.bind_all({owner, sid, make_card_key(prefix), status, unit, value, unbinds, limit, hw, first_ip, expire,
                   chance(0.15) ? Value(std::string(remarks[rnd(0, 5)])) : Value(nullptr), created, activated});
      st.run();
    }
    return ips;
  }

  void script(int64_t owner, int64_t sid, const std::string& version, const std::string& desc, const std::string& name,
              const std::string& content, bool force, int64_t age_days) {
    // The content is stored under a random hex name that keeps the original extension. The row
    // records the original name, the SHA-256 of the content and its byte size.
    std::string ext = std::filesystem::path(name).extension().string();
    std::string stored = random_hex(16) + ext;
    std::ofstream(app.files_dir() / stored, std::ios::binary) << content;
    app.db.run(
        "INSERT INTO script_versions(owner_id, software_id, version, description, original_name, stored_name, "
        "checksum, size, is_force_update, created_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
        {owner, sid, version, desc, name, stored, sha256_hex(content), static_cast<int64_t>(content.size()),
         int64_t(force ? 1 : 0), now - age_days * 86400});
  }

  // Event types split 70% info, 20% warning and 10% error, with times spread over the past seven
  // days. A missing owner or an empty soft list stores NULL.
  void events(std::optional<int64_t> owner, const std::vector<int64_t>& soft, int count) {
    static const char* infos[] = {"卡密激活成功", "客户端心跳正常", "云变量已下发", "公告已拉取", "脚本已更新到最新版本",
                                  "卡密验证通过"};
    static const char* warnings[] = {"机器码不匹配，验证被拒绝", "卡密已过期，验证被拒绝", "同一卡密短时间内多次验证",
                                     "解绑次数已达上限"};
    static const char* errors[] = {"签名校验失败", "客户端请求格式错误", "命中黑名单，访问被拒绝"};
    auto st = app.db.prepare(
        "INSERT INTO events(owner_id, software_id, event_type, message, timestamp) VALUES (?,?,?,?,?)");
    for (int i = 0; i < count; ++i) {
      int64_t roll = rnd(0, 99);
      std::string type = roll < 70 ? "info" : roll < 90 ? "warning" : "error";
      std::string msg = type == "info" ? infos[rnd(0, 5)] : type == "warning" ? warnings[rnd(0, 3)] : errors[rnd(0, 2)];
      Value sid = soft.empty() ? Value(nullptr) : Value(soft[static_cast<size_t>(rnd(0, static_cast<int64_t>(soft.size()) - 1))]);
      st.reset();
      st.bind_all({owner ? Value(*owner) : Value(nullptr), sid, type, msg, now - rnd(0, 7 * 86400)});
      st.run();
    }
  }

  // Every demo row is written inside one transaction that is committed only at the end.
  void run() {
    Db::Tx tx(app.db);
    const json all = json::array();
    // The admin accounts store an empty permission list. staff_a gets three card permissions,
    // staff_none none, and tenant_off is created inactive.
    int64_t sa = user("superadmin", "superadmin", std::nullopt, "superadmin@vantory.local", all, true, 400);
    int64_t ta = user("tenant_a", "admin", std::nullopt, "tenant_a@example.com", all, true, 200);
    int64_t tb = user("tenant_b", "admin", std::nullopt, "tenant_b@example.com", all, true, 150);
    user("staff_a", "sub_account", ta, "staff_a@example.com", json{"card_create", "card_edit", "card_ban"}, true, 60);
    user("staff_none", "sub_account", ta, "staff_none@example.com", json::array(), true, 30);
    user("tenant_off", "admin", std::nullopt, "tenant_off@example.com", all, false, 100);

    int64_t a1 = software(ta, "星辰加速器", "2.4.1", "general", false, false, "");
    // The only instance with encryption on and maintenance mode active, with its notice text.
    int64_t a2 = software(ta, "幻影助手", "1.0.8", "general", true, true, "服务器升级中，预计 30 分钟后恢复");
    int64_t a3 = software(ta, "云端脚本库", "1.2.0", "file_distribution", false, false, "");
    int64_t b1 = software(tb, "猎鹰工具箱", "3.1.0", "general", false, false, "");
    int64_t b2 = software(tb, "脚本分发中心", "1.0.0", "file_distribution", false, false, "");
    int64_t s1 = software(sa, "平台测试实例", "1.0.0", "general", false, false, "");

    // The returned first IPs feed tenant-owned IP blacklist rows below.
    auto ips_a = cards(ta, {a1, a2}, 2400);
    auto ips_b = cards(tb, {b1}, 1200);
    cards(sa, {s1}, 60);

    auto var = [&](int64_t owner, int64_t sid, const std::string& k, const std::string& v) {
      app.db.run("INSERT INTO cloud_vars(owner_id, software_id, var_key, value, created_at, updated_at) VALUES (?,?,?,?,?,?)",
                 {owner, sid, k, v, now - rnd(86400, 20 * 86400), now - rnd(0, 86400)});
    };
    var(ta, a1, "notice_url", "https://example.com/notice");
    var(ta, a1, "min_client", "2.4.0");
    var(ta, a1, "config", "{\n  \"speed\": 3,\n  \"region\": \"cn-east\"\n}");
    var(ta, a2, "welcome", "欢迎使用幻影助手\n祝您使用愉快");
    var(tb, b1, "update_channel", "stable");
    var(tb, b1, "max_threads", "8");

    auto ann = [&](int64_t owner, Value sid, const std::string& t, const std::string& c, bool active) {
      app.db.run("INSERT INTO announcements(owner_id, software_id, title, content, is_active, created_at) VALUES (?,?,?,?,?,?)",
                 {owner, sid, t, c, int64_t(active ? 1 : 0), now - rnd(3600, 10 * 86400)});
    };
    ann(ta, nullptr, "春节期间服务安排", "春节期间客服响应时间延长至 24 小时。\n祝大家新年快乐！", true);
    ann(ta, a1, "星辰加速器 2.4.1 发布", "1. 修复断线重连问题\n2. 优化节点延迟", true);
    ann(ta, a2, "旧版本停止支持", "1.0.5 以下版本将于下月停止验证。", false);
    ann(tb, nullptr, "欢迎使用猎鹰工具箱", "如有问题请联系管理员。", true);
    ann(tb, b1, "维护通知", "本周六凌晨 2 点例行维护。", true);

    auto bl = [&](int64_t owner, const std::string& type, const std::string& v, const std::string& reason) {
      // INSERT OR IGNORE skips any blacklist row that would duplicate an existing one, so a rare
      // repeat of a random IP does not abort the seeding.
      app.db.run("INSERT OR IGNORE INTO blacklist(owner_id, type, value, reason, created_at) VALUES (?,?,?,?,?)",
                 {owner, type, v, reason, now - rnd(3600, 15 * 86400)});
    };
    bl(ta, "hwid", hwid(), "共享卡密");
    bl(ta, "hwid", hwid(), "破解尝试");
    bl(ta, "hwid", hwid(), "");
    bl(ta, "ip", "203.0.113.7", "异常高频请求");
    // Both IPs are used only when at least two activated cards were produced.
    if (ips_a.size() > 1) {
      bl(ta, "ip", ips_a[0], "倒卖卡密");
      bl(ta, "ip", ips_a[1], "");
    }
    bl(tb, "hwid", hwid(), "退款后继续使用");
    if (!ips_b.empty()) bl(tb, "ip", ips_b[0], "恶意注册");

    auto dev = [&](const std::string& reason, bool active) {
      app.db.run("INSERT INTO device_blacklist(device_fp, reason, is_active, created_at) VALUES (?,?,?,?)",
                 {sha256_hex(random_hex(16)), reason, int64_t(active ? 1 : 0), now - rnd(3600, 30 * 86400)});
    };
    dev("批量注册小号", true);
    dev("调试器附加", true);
    dev("", true);
    dev("误封已解除", false);

    script(ta, a3, "1", "初始版本", "main.lua", "-- 云端脚本 v1\nprint(\"hello\")\n", false, 9);
    script(ta, a3, "2", "修复登录流程", "main.lua", "-- 云端脚本 v2\nlocal ok = true\nprint(\"hello v2\")\n", false, 5);
    script(ta, a3, "3", "配置更新", "config.json", "{\n  \"interval\": 30,\n  \"enabled\": true\n}\n", true, 1);
    script(tb, b2, "1", "首个脚本", "init.lua", "-- init\nreturn {}\n", false, 3);
    script(tb, b2, "2", "", "settings.ini", "[main]\nmode=fast\n", false, 1);

    events(ta, {a1, a2, a3}, 320);
    events(tb, {b1, b2}, 180);
    events(sa, {s1}, 40);
    // Platform-level security events for the monitor and the global log.
    for (int i = 0; i < 12; ++i)
      app.db.run("INSERT INTO events(owner_id, software_id, event_type, message, timestamp) VALUES (NULL,NULL,?,?,?)",
                 {std::string(i % 3 == 0 ? "error" : "security"),
                  std::string(i % 3 == 0 ? "数据库写入超时，已自动重试" : "登录失败：用户 admin 密码错误"),
                  now - rnd(0, 7 * 86400)});

    // Creates the single settings row with id 1, which seed_if_empty also ensures when no seeding
    // happens.
    app.db.run("INSERT OR IGNORE INTO update_config(id) VALUES (1)");
    tx.commit();
  }
};

}  // namespace

// Seeds only a database without users, so a restarted server keeps its data. The guide and the
// settings row are checked on every start.
void seed_if_empty(App& app) {
  if (app.db.scalar("SELECT COUNT(*) FROM users").value_or(0) == 0) Seeder{app}.run();
  // The guide is part of the binary; its stored copy changes (and gets a new time) only when the text does.
  auto stored = app.db.scalar_text("SELECT markdown FROM docs WHERE id = 1");
  if (!stored) app.db.run("INSERT INTO docs(id, markdown, updated_at) VALUES (1, ?, ?)", {std::string(kGuideMarkdown), now_seconds()});
  else if (*stored != kGuideMarkdown)
    app.db.run("UPDATE docs SET markdown = ?, updated_at = ? WHERE id = 1", {std::string(kGuideMarkdown), now_seconds()});
  // Repeated here because seeding is skipped once users exist; OR IGNORE leaves an existing row
  // untouched.
  app.db.run("INSERT OR IGNORE INTO update_config(id) VALUES (1)");
}

}  // namespace vs
