// Cloud variables: key/value pairs per instance, served to its clients.
#include <regex>

#include "core.hpp"

namespace vs {

namespace {

// Returns the id unchanged. A missing row and another owner's row both get 404, so other owners'
// ids look the same as absent ones.
int64_t owned_var(App& app, const Principal& p, int64_t id) {
  auto owner = app.db.scalar("SELECT owner_id FROM cloud_vars WHERE id = ?", {id});
  if (!owner || *owner != p.owner_id) refuse(404, "云变量不存在");
  return id;
}

// The key must be 1–64 characters, not blank, and free of bytes below 0x20 and DEL. It is stored
// untrimmed, so "a" and " a" are different keys.
std::string read_key(const json& b) {
  std::string key = need_string(b, "key", "变量名", 64);
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) refuse(400, "变量名不能包含控制字符");
  return key;
}

// Admins only; sub-accounts are refused by require_admin. The inner join drops variables whose
// software row is gone.
Response list(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  std::string sql =
      "SELECT v.id, v.var_key, v.value, v.software_id, s.name, v.created_at, v.updated_at FROM cloud_vars v "
      "JOIN software s ON s.id = v.software_id WHERE v.owner_id = ?";
  std::vector<Value> args = {p.owner_id};
  // An empty software_id means no filter.
  if (auto sid = req.param("software_id"); sid && !sid->empty()) {
    try {
      size_t used = 0;
      args.push_back(static_cast<int64_t>(std::stoll(*sid, &used)));
      // stoll accepts a numeric prefix such as "12abc"; comparing used with the length rejects it.
      // Both the thrown invalid_argument and stoll's out_of_range are logic_errors.
      if (used != sid->size()) throw std::invalid_argument("software_id");
    } catch (const std::logic_error&) {
      refuse(400, "software_id 必须是整数");
    }
    // The clause is appended after its value was pushed, keeping placeholders and args in the same
    // order.
    sql += " AND v.software_id = ?";
  }
  auto st = app.db.prepare(sql + " ORDER BY v.software_id, v.id");
  st.bind_all(args);
  json out = json::array();
  while (st.step())
    out.push_back({{"id", st.i64(0)},
                   {"key", st.text(1)},
                   {"value", st.text(2)},
                   {"software_id", st.i64(3)},
                   {"software_name", st.text(4)},
                   {"created_at", time_text(st.i64(5))},
                   {"updated_at", time_text(st.i64(6))}});
  return json_response(out);
}

Response create(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  json b = parse_body(req);
  int64_t sid = need_int(b, "software_id", "所属软件");
  auto owner = app.db.scalar("SELECT owner_id FROM software WHERE id = ?", {sid});
  // The software must belong to the caller's owner_id; a foreign or missing instance both give
  // 404.
  if (!owner || *owner != p.owner_id) refuse(404, "软件实例不存在");
  std::string key = read_key(b);
  // The value may be empty (allow_empty), up to 10000 characters.
  std::string value = need_string(b, "value", "变量值", 10000, true);
  // Keys are unique per software instance by exact text; a duplicate gets 409 before the insert.
  if (app.db.scalar("SELECT id FROM cloud_vars WHERE software_id = ? AND var_key = ?", {sid, key}))
    refuse(409, "该实例下已存在变量 " + key);
  int64_t now = now_seconds();
  app.db.run("INSERT INTO cloud_vars(owner_id, software_id, var_key, value, created_at, updated_at) VALUES (?,?,?,?,?,?)",
             {p.owner_id, sid, key, value, now, now});
  int64_t id = app.db.last_id();
  app.event(p, "info", "新增云变量 " + key, sid);
  return json_response({{"id", id}, {"message", "已创建"}}, 201);
}

Response update(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned_var(app, p, req.id());
  json b = parse_body(req);
  std::string key = read_key(b);
  std::string value = need_string(b, "value", "变量值", 10000, true);
  // The instance is re-read from the row; the body cannot move a variable to another instance.
  int64_t sid = app.db.scalar("SELECT software_id FROM cloud_vars WHERE id = ?", {id}).value_or(0);
  // id != ? excludes the row itself, so saving without renaming is not a conflict.
  if (app.db.scalar("SELECT id FROM cloud_vars WHERE software_id = ? AND var_key = ? AND id != ?", {sid, key, id}))
    refuse(409, "该实例下已存在变量 " + key);
  app.db.run("UPDATE cloud_vars SET var_key = ?, value = ?, updated_at = ? WHERE id = ?", {key, value, now_seconds(), id});
  app.event(p, "info", "修改云变量 " + key, sid);
  return json_response({{"message", "已保存"}});
}

Response remove(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned_var(app, p, req.id());
  // Read before deleting so the event can name the key and the instance.
  auto st = app.db.prepare("SELECT var_key, software_id FROM cloud_vars WHERE id = ?");
  st.bind(1, id);
  st.step();
  std::string key = st.text(0);
  int64_t sid = st.i64(1);
  app.db.run("DELETE FROM cloud_vars WHERE id = ?", {id});
  app.event(p, "warning", "删除云变量 " + key, sid);
  return json_response({{"message", "已删除"}});
}

}  // namespace

void register_cloud_vars(App& app) {
  app.add("GET", "/api/desktop/cloud-vars", list);
  app.add("POST", "/api/desktop/cloud-vars", create);
  // [^/]+ accepts any text; req.id() turns non-numeric or non-positive ids into 404.
  app.add("PUT", R"(/api/desktop/cloud-vars/([^/]+))", update);
  app.add("DELETE", R"(/api/desktop/cloud-vars/([^/]+))", remove);
}

}  // namespace vs
