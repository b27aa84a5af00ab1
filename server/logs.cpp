// The tenant's event log and the platform's global log.
#include "core.hpp"

namespace vs {

namespace {

json event_row(Stmt& st) {
  return {{"id", st.i64(0)},
          {"event_type", st.text(1)},
          {"message", st.text(2)},
          {"timestamp", iso_time(st.i64(3))},
          {"software_id", st.is_null(4) ? json(nullptr) : json(st.i64(4))}};
}

Response page(App& app, const Request& req, const std::string& where, std::vector<Value> args) {
  Paging pg = read_paging(req, 30);
  int64_t total = app.db.scalar("SELECT COUNT(*) FROM events WHERE " + where, args).value_or(0);
  auto st = app.db.prepare("SELECT id, event_type, message, timestamp, software_id FROM events WHERE " + where +
                           " ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?");
  args.push_back(pg.page_size);
  args.push_back(pg.offset());
  st.bind_all(args);
  json items = json::array();
  while (st.step()) items.push_back(event_row(st));
  return json_response({{"items", items}, {"total", total}, {"page", pg.page}, {"page_size", pg.page_size}});
}

Response tenant_logs(App& app, const Request& req) {
  Principal p = app.authenticate(req);
  std::string where = "owner_id = ?";
  std::vector<Value> args = {p.owner_id};
  if (auto t = req.param("event_type"); t && !t->empty()) {
    if (t->size() > 32) refuse(400, "事件类型无效");
    where += " AND event_type = ?";
    args.push_back(*t);
  }
  return page(app, req, where, args);
}

Response global_logs(App& app, const Request& req) {
  app.require_superadmin(req);
  std::string where = "1 = 1";
  std::vector<Value> args;
  if (auto t = req.param("event_type"); t && !t->empty()) {
    where += " AND event_type = ?";
    args.push_back(*t);
  }
  return page(app, req, where, args);
}

}  // namespace

void register_logs(App& app) {
  app.add("GET", "/api/desktop/logs", tenant_logs);
  app.add("GET", "/api/desktop/global-logs", global_logs);
}

}  // namespace vs
