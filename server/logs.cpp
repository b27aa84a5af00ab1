// The tenant's event log and the platform's global log.
#include "core.hpp"

namespace vs {

namespace {

json event_row(Stmt& st) {
  return {{"id", st.i64(0)},
          {"event_type", st.text(1)},
          {"message", st.text(2)},
          {"timestamp", time_text(st.i64(3))},
          {"software_id", st.is_null(4) ? json(nullptr) : json(st.i64(4))}};
}

// The global log names whose event it is: the tenant (the main account its owner is), null for
// the platform's own (sign-in refusals, server errors, update pushes).
Response page(App& app, const Request& req, const std::string& where, std::vector<Value> args, bool with_tenant) {
  Paging pg = read_paging(req, 30);
  // The total uses the same filter and arguments before LIMIT and OFFSET are appended, so it
  // counts every matching event rather than just the rows on this page.
  int64_t total = app.db.scalar("SELECT COUNT(*) FROM events e WHERE " + where, args).value_or(0);
  auto st = app.db.prepare(
      "SELECT e.id, e.event_type, e.message, e.timestamp, e.software_id, u.username FROM events e "
      "LEFT JOIN users u ON u.id = e.owner_id WHERE " +
      where + " ORDER BY e.timestamp DESC, e.id DESC LIMIT ? OFFSET ?");
  // The page size and offset are appended after the filter's own arguments, matching the two
  // placeholders that end the SQL.
  args.push_back(pg.page_size);
  args.push_back(pg.offset());
  st.bind_all(args);
  json items = json::array();
  while (st.step()) {
    json row = event_row(st);
    // Because of the LEFT JOIN, the username is null when the event has no owner_id, so platform
    // events get a null tenant.
    if (with_tenant) row["tenant"] = st.is_null(5) ? json(nullptr) : json(st.text(5));
    items.push_back(std::move(row));
  }
  return json_response({{"items", items}, {"total", total}, {"page", pg.page}, {"page_size", pg.page_size}});
}

Response tenant_logs(App& app, const Request& req) {
  Principal p = app.authenticate(req);
  std::string where = "e.owner_id = ?";
  std::vector<Value> args = {p.owner_id};
  if (auto t = req.param("event_type"); t && !t->empty()) {
    // size() counts bytes, so a type longer than 32 bytes is refused before any query runs.
    if (t->size() > 32) refuse(400, "事件类型无效");
    where += " AND e.event_type = ?";
    args.push_back(*t);
  }
  return page(app, req, where, args, false);
}

Response global_logs(App& app, const Request& req) {
  app.require_superadmin(req);
  // "1 = 1" lets the optional filter be appended with " AND", the same way as in tenant_logs.
  std::string where = "1 = 1";
  std::vector<Value> args;
  if (auto t = req.param("event_type"); t && !t->empty()) {
    where += " AND e.event_type = ?";
    args.push_back(*t);
  }
  return page(app, req, where, args, true);
}

}  // namespace

void register_logs(App& app) {
  app.add("GET", "/api/desktop/logs", tenant_logs);
  app.add("GET", "/api/desktop/global-logs", global_logs);
}

}  // namespace vs
