// The tenant's own blacklist of hardware codes and IP addresses.
#include <arpa/inet.h>

#include "core.hpp"

namespace vs {

namespace {

// Accepts the text only when inet_pton parses it as IPv4 or IPv6. The 16-byte buffer fits either
// binary form. The parsed bytes are thrown away, so the row keeps the trimmed text that add
// received.
bool valid_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Returns all of the caller's rows in one array, newest id first, with no paging. created_at goes
// out as text through time_text.
Response list(App& app, const Request& req) {
  Principal p = app.require_perm(req, "blacklist_manage");
  auto st = app.db.prepare(
      "SELECT id, type, value, reason, created_at FROM blacklist WHERE owner_id = ? ORDER BY id DESC");
  st.bind(1, p.owner_id);
  json out = json::array();
  while (st.step())
    out.push_back({{"id", st.i64(0)},
                   {"type", st.text(1)},
                   {"value", st.text(2)},
                   {"reason", st.text(3)},
                   {"created_at", time_text(st.i64(4))}});
  return json_response(out);
}

Response add(App& app, const Request& req) {
  Principal p = app.require_perm(req, "blacklist_manage");
  json b = parse_body(req);
  std::string type = need_string(b, "type", "类型", 8);
  // The type is read with an 8-character cap before this check, so anything other than exactly
  // "hwid" or "ip" is refused here.
  if (type != "hwid" && type != "ip") refuse(400, "类型只能是 hwid 或 ip");
  std::string value = trim(need_string(b, "value", type == "ip" ? "IP 地址" : "机器码", 128));
  if (type == "ip" && !valid_ip(value)) refuse(400, "IP 地址格式无效");
  std::string reason = opt_string(b, "reason", "原因", 255).value_or("");
  // Matches on owner, type and the exact trimmed text, and answers 409 before anything is written.
  if (app.db.scalar("SELECT id FROM blacklist WHERE owner_id = ? AND type = ? AND value = ?", {p.owner_id, type, value}))
    refuse(409, "该" + std::string(type == "ip" ? " IP" : "机器码") + "已在黑名单中");
  app.db.run("INSERT INTO blacklist(owner_id, type, value, reason, created_at) VALUES (?,?,?,?,?)",
             {p.owner_id, type, value, reason, now_seconds()});
  int64_t id = app.db.last_id();
  app.event(p, "warning", "加入黑名单：" + type + " " + value);
  return json_response({{"id", id}, {"message", "已添加"}}, 201);
}

// Looks the row up by id and owner together, so another tenant's id gets the same 404 as a missing
// one. Type and value are read before the DELETE because the event names them.
Response remove(App& app, const Request& req) {
  Principal p = app.require_perm(req, "blacklist_manage");
  int64_t id = req.id();
  auto st = app.db.prepare("SELECT type, value FROM blacklist WHERE id = ? AND owner_id = ?");
  st.bind(1, id).bind(2, p.owner_id);
  if (!st.step()) refuse(404, "黑名单记录不存在");
  std::string what = st.text(0) + " " + st.text(1);
  app.db.run("DELETE FROM blacklist WHERE id = ?", {id});
  app.event(p, "info", "移出黑名单：" + what);
  return json_response({{"message", "已移除"}});
}

}  // namespace

void register_blacklist(App& app) {
  app.add("GET", "/api/desktop/blacklist", list);
  app.add("POST", "/api/desktop/blacklist", add);
  // The pattern captures one path segment, and remove reads it through req.id().
  app.add("DELETE", R"(/api/desktop/blacklist/([^/]+))", remove);
}

}  // namespace vs
