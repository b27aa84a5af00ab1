// Announcements: global (no instance) or for one instance, switched on and off.
#include "core.hpp"

namespace vs {

namespace {

// Hands back the id only when the row exists and its owner is the caller's owner; a missing row
// and another owner's row both get the same 404, so the two cases look alike to the caller.
int64_t owned(App& app, const Principal& p, int64_t id) {
  auto owner = app.db.scalar("SELECT owner_id FROM announcements WHERE id = ?", {id});
  if (!owner || *owner != p.owner_id) refuse(404, "公告不存在");
  return id;
}

// Only the caller owner's announcements, newest id first; the LEFT JOIN keeps global rows, whose
// null software_id and software name come out as JSON null.
Response list(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  auto st = app.db.prepare(
      "SELECT a.id, a.title, a.content, a.is_active, a.software_id, s.name, a.created_at FROM announcements a "
      "LEFT JOIN software s ON s.id = a.software_id WHERE a.owner_id = ? ORDER BY a.id DESC");
  st.bind(1, p.owner_id);
  json out = json::array();
  while (st.step())
    out.push_back({{"id", st.i64(0)},
                   {"title", st.text(1)},
                   {"content", st.text(2)},
                   {"is_active", st.i64(3) != 0},
                   {"software_id", st.is_null(4) ? json(nullptr) : json(st.i64(4))},
                   {"software_name", st.is_null(5) ? json(nullptr) : json(st.text(5))},
                   {"created_at", time_text(st.i64(6))}});
  return json_response(out);
}

Response create(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  json b = parse_body(req);
  std::string title = need_string(b, "title", "标题", 100);
  std::string content = need_string(b, "content", "内容", 5000, true);
  Value sid = nullptr;
  // Absent, null or 0 all leave sid null, which makes the announcement global; any other id must
  // name software of the same owner, or the request gets 404.
  if (b.contains("software_id") && !b["software_id"].is_null()) {
    int64_t s = need_int(b, "software_id", "所属软件");
    // 0 stands for a global announcement, as an absent id does.
    if (s != 0) {
      auto owner = app.db.scalar("SELECT owner_id FROM software WHERE id = ?", {s});
      if (!owner || *owner != p.owner_id) refuse(404, "软件实例不存在");
      sid = s;
    }
  }
  // A new announcement always starts active, and the event is tied to the software only when sid
  // was set.
  app.db.run("INSERT INTO announcements(owner_id, software_id, title, content, is_active, created_at) VALUES (?,?,?,?,1,?)",
             {p.owner_id, sid, title, content, now_seconds()});
  int64_t id = app.db.last_id();
  app.event(p, "info", "发布公告「" + title + "」",
            std::holds_alternative<int64_t>(sid) ? std::optional<int64_t>(std::get<int64_t>(sid)) : std::nullopt);
  return json_response({{"id", id}, {"message", "已发布"}}, 201);
}

// The SET clause lists only the fields present in the body, each one validated; for example
// {"is_active": false} gives "UPDATE announcements SET is_active = ? WHERE id = ?" with the
// arguments [0, id].
Response update(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned(app, p, req.id());
  json b = parse_body(req);
  std::vector<std::string> sets;
  std::vector<Value> args;
  if (b.contains("title")) {
    sets.push_back("title = ?");
    args.push_back(need_string(b, "title", "标题", 100));
  }
  if (b.contains("content")) {
    sets.push_back("content = ?");
    args.push_back(need_string(b, "content", "内容", 5000, true));
  }
  if (b.contains("is_active")) {
    sets.push_back("is_active = ?");
    args.push_back(int64_t(need_bool(b, "is_active", "is_active") ? 1 : 0));
  }
  // A body that has none of title, content or is_active is refused, because an empty SET would not
  // be valid SQL.
  if (sets.empty()) refuse(400, "没有要修改的字段");
  std::string sql = "UPDATE announcements SET ";
  for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  args.push_back(id);
  app.db.run(sql + " WHERE id = ?", args);
  std::string title = app.db.scalar_text("SELECT title FROM announcements WHERE id = ?", {id}).value_or("");
  // The event says enable or disable only when is_active is the sole field sent; together with
  // title or content it is logged as an edit.
  std::string what = b.contains("is_active") && sets.size() == 1
                         ? (b["is_active"].get<bool>() ? "启用公告「" : "停用公告「")
                         : "修改公告「";
  app.event(p, "info", what + title + "」");
  return json_response({{"message", "已保存"}});
}

Response remove(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned(app, p, req.id());
  // The title is read before the row is deleted, so that the event can still name it.
  std::string title = app.db.scalar_text("SELECT title FROM announcements WHERE id = ?", {id}).value_or("");
  app.db.run("DELETE FROM announcements WHERE id = ?", {id});
  app.event(p, "warning", "删除公告「" + title + "」");
  return json_response({{"message", "已删除"}});
}

}  // namespace

void register_announcements(App& app) {
  app.add("GET", "/api/desktop/announcements", list);
  app.add("POST", "/api/desktop/announcements", create);
  // The last path segment, captured by the pattern, is the announcement id that update and remove
  // check with owned.
  app.add("PUT", R"(/api/desktop/announcements/([^/]+))", update);
  app.add("DELETE", R"(/api/desktop/announcements/([^/]+))", remove);
}

}  // namespace vs
