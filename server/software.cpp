// Software instances and their maintenance mode.
#include <regex>

#include "core.hpp"

namespace vs {

namespace {

// The column indices follow kColumns, so both must change together. The encryption key (column 8)
// appears in the output only when encryption is on.
json software_row(Stmt& st) {
  json j = {{"id", st.i64(0)},
            {"name", st.text(1)},
            {"instance_id", st.text(2)},
            {"version", st.text(3)},
            {"access_count", st.i64(4)},
            {"strategy", st.text(5)},
            {"secret_key", st.text(6)},
            {"encrypt_enabled", st.i64(7) != 0},
            {"maintenance_mode", st.i64(9) != 0},
            {"maintenance_message", st.text(10)},
            {"created_at", time_text(st.i64(11))}};
  if (st.i64(7) != 0) j["encrypt_key"] = st.text(8);
  return j;
}

// Shared by the SELECTs that feed software_row; the order fixes the indices it reads.
const char* kColumns =
    "id, name, instance_id, version, access_count, strategy, secret_key, encrypt_enabled, encrypt_key, "
    "maintenance_mode, maintenance_message, created_at";

// The instance with this id when the signed-in account may act on it; 404 otherwise,
// so that another tenant's ids look exactly like ids that do not exist.
int64_t owned_software(App& app, const Principal& p, int64_t id) {
  auto owner = app.db.scalar("SELECT owner_id FROM software WHERE id = ?", {id});
  if (!owner || *owner != p.owner_id) refuse(404, "软件实例不存在");
  return id;
}

// A sub-account sees instances only as the cards view's software filter and generation
// dialog use them (id and name): the signing and encryption keys are its main account's.
Response list(App& app, const Request& req) {
  Principal p = app.authenticate(req);
  // Scoped by owner_id, so a sub-account lists its main account's instances.
  auto st = app.db.prepare(std::string("SELECT ") + kColumns + " FROM software WHERE owner_id = ? ORDER BY id");
  st.bind(1, p.owner_id);
  json out = json::array();
  while (st.step())
    out.push_back(p.is_sub_account() ? json{{"id", st.i64(0)}, {"name", st.text(1)}} : software_row(st));
  return json_response(out);
}

// The fields read_form checks; the same form serves both create and update.
struct Form {
  std::string name, version, strategy, encrypt_key;
  bool encrypt_enabled = false;
};

Form read_form(const json& b) {
  Form f;
  f.name = trim(need_string(b, "name", "软件名称", 64));
  f.version = trim(need_string(b, "version", "版本号", 32, true));
  // A missing or null strategy defaults to "general", and only the two named strategies pass.
  f.strategy = b.contains("strategy") && !b["strategy"].is_null() ? need_string(b, "strategy", "验证策略", 32) : "general";
  if (f.strategy != "general" && f.strategy != "file_distribution")
    refuse(400, "验证策略只能是 general 或 file_distribution");
  f.encrypt_enabled = b.contains("encrypt_enabled") && !b["encrypt_enabled"].is_null()
                          ? need_bool(b, "encrypt_enabled", "encrypt_enabled")
                          : false;
  // A key is read and required, as exactly 64 hex digits, only when encryption is on. Otherwise
  // encrypt_key stays empty.
  if (f.encrypt_enabled) {
    f.encrypt_key = trim(opt_string(b, "encrypt_key", "加密密钥", 64).value_or(""));
    static const std::regex hex64("^[0-9a-fA-F]{64}$");
    if (!std::regex_match(f.encrypt_key, hex64)) refuse(400, "加密密钥必须是 64 位十六进制字符");
  }
  return f;
}

// Admins only. The 100-instance limit is counted before the insert, so the 101st create is
// refused. The new instance id and secret key are returned in the 201 response.
Response create(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  Form f = read_form(parse_body(req));
  if (app.db.scalar("SELECT COUNT(*) FROM software WHERE owner_id = ?", {p.owner_id}).value_or(0) >= 100)
    refuse(400, "每个账号最多创建 100 个软件实例");
  std::string instance_id = make_instance_id(), secret = make_secret_key();
  app.db.run(
      "INSERT INTO software(owner_id, name, instance_id, version, strategy, secret_key, encrypt_enabled, encrypt_key, "
      "created_at) VALUES (?,?,?,?,?,?,?,?,?)",
      {p.owner_id, f.name, instance_id, f.version, f.strategy, secret, int64_t(f.encrypt_enabled ? 1 : 0),
       f.encrypt_key, now_seconds()});
  int64_t id = app.db.last_id();
  app.event(p, "info", "创建软件实例「" + f.name + "」", id);
  return json_response({{"id", id}, {"instance_id", instance_id}, {"secret_key", secret}, {"message", "创建成功"}}, 201);
}

Response update(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned_software(app, p, req.id());
  Form f = read_form(parse_body(req));
  // The enabled flag is bound twice, once as the CASE condition, so switching encryption off also
  // clears the stored key. Access count and maintenance fields are left as they are.
  app.db.run(
      "UPDATE software SET name = ?, version = ?, strategy = ?, encrypt_enabled = ?, "
      "encrypt_key = CASE WHEN ? THEN ? ELSE '' END WHERE id = ?",
      {f.name, f.version, f.strategy, int64_t(f.encrypt_enabled ? 1 : 0), int64_t(f.encrypt_enabled ? 1 : 0),
       f.encrypt_key, id});
  app.event(p, "info", "修改软件实例「" + f.name + "」", id);
  return json_response({{"message", "已保存"}});
}

// Own transaction: the rows go in one transaction, their stored files only once it has committed.
Response remove(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  Db::Tx tx(app.db);
  int64_t id = owned_software(app, p, req.id());
  std::string name = app.db.scalar_text("SELECT name FROM software WHERE id = ?", {id}).value_or("");
  // Stored script files go with their instance.
  std::vector<std::string> files;
  {
    // The stored names are read before the instance row is deleted, while the query can still
    // reach them.
    auto st = app.db.prepare("SELECT stored_name FROM script_versions WHERE software_id = ?");
    st.bind(1, id);
    while (st.step()) files.push_back(st.text(0));
  }
  app.db.run("DELETE FROM software WHERE id = ?", {id});
  app.event(p, "warning", "删除软件实例「" + name + "」");
  tx.commit();
  // A file that cannot be removed is ignored through the error code, because the rows are already
  // committed.
  for (const auto& f : files) {
    std::error_code ec;
    std::filesystem::remove(app.files_dir() / f, ec);
  }
  return json_response({{"message", "已删除"}});
}

Response set_maintenance(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  json b = parse_body(req);
  int64_t sid = need_int(b, "software_id", "software_id");
  bool enabled = need_bool(b, "enabled", "enabled");
  // A missing message is stored as empty, which also clears an earlier notice.
  std::string message = opt_string(b, "message", "维护提示", 500).value_or("");
  auto owner = app.db.scalar("SELECT owner_id FROM software WHERE id = ?", {sid});
  // The superadmin switches any instance (the settings view); a tenant only its own.
  if (!owner || (!p.is_superadmin() && *owner != p.owner_id)) refuse(404, "软件实例不存在");
  app.db.run("UPDATE software SET maintenance_mode = ?, maintenance_message = ? WHERE id = ?",
             {int64_t(enabled ? 1 : 0), message, sid});
  std::string name = app.db.scalar_text("SELECT name FROM software WHERE id = ?", {sid}).value_or("");
  // In the instance owner's log, whoever switched it.
  app.event(enabled ? "warning" : "info",
            actor_text(p.username, p.role) + (enabled ? "开启" : "关闭") + "实例「" + name + "」的维护模式", *owner, sid);
  return json_response({{"software_id", sid}, {"enabled", enabled}, {"message", message}});
}

// Superadmin only; lists every tenant's instances, and total is the number of rows returned.
Response list_maintenance(App& app, const Request& req) {
  app.require_superadmin(req);
  auto st = app.db.prepare(
      "SELECT id, name, instance_id, maintenance_mode, maintenance_message FROM software ORDER BY id");
  json items = json::array();
  while (st.step())
    items.push_back({{"software_id", st.i64(0)},
                     {"name", st.text(1)},
                     {"instance_id", st.text(2)},
                     {"enabled", st.i64(3) != 0},
                     {"message", st.text(4)}});
  return json_response({{"items", items}, {"total", items.size()}});
}

}  // namespace

void register_software(App& app) {
  app.add("GET", "/api/desktop/software", list);
  app.add("POST", "/api/desktop/software", create);
  app.add("PUT", R"(/api/desktop/software/([^/]+))", update);
  // Runs with its own transaction, matching the Tx that remove opens and commits itself.
  app.add("DELETE", R"(/api/desktop/software/([^/]+))", remove, TxMode::Own);
  app.add("POST", "/api/desktop/maintenance", set_maintenance);
  app.add("GET", "/api/desktop/maintenance", list_maintenance);
}

}  // namespace vs
