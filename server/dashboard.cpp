// Tenant and platform statistics; the tenant dashboard doubles as the session check.
#include "core.hpp"

namespace vs {

namespace {

// Counts the owner's cards by status in one pass: each SUM(status = ...) adds 1 for every matching
// row. With no cards, SUM yields NULL, which i64 reads as 0, so a new tenant sees all zeros.
Response tenant_dashboard(App& app, const Request& req) {
  Principal p = app.authenticate(req);
  auto st = app.db.prepare(
      "SELECT COUNT(*), SUM(status = 'used'), SUM(status = 'unused'), SUM(status = 'expired'), "
      "SUM(status = 'banned') FROM cards WHERE owner_id = ?");
  st.bind(1, p.owner_id);
  st.step();
  return json_response({
      {"total_cards", st.i64(0)},
      {"used_cards", st.i64(1)},
      {"unused_cards", st.i64(2)},
      {"expired_cards", st.i64(3)},
      {"banned_cards", st.i64(4)},
      {"total_software", app.db.scalar("SELECT COUNT(*) FROM software WHERE owner_id = ?", {p.owner_id}).value_or(0)},
      {"today_events", app.db.scalar("SELECT COUNT(*) FROM events WHERE owner_id = ? AND timestamp >= ?",
                                     {p.owner_id, local_midnight(now_seconds())})
                           .value_or(0)},
  });
}

Response tenant_chart(App& app, const Request& req) {
  Principal p = app.authenticate(req);
  int64_t days = 7;
  // A missing or empty days keeps 7. stoll must consume the whole text, so "7x" stops after one
  // character and is refused like "x"; invalid_argument and out_of_range both derive from
  // logic_error.
  if (auto d = req.param("days"); d && !d->empty()) {
    try {
      size_t used = 0;
      days = std::stoll(*d, &used);
      if (used != d->size()) throw std::invalid_argument("days");
    } catch (const std::logic_error&) {
      refuse(400, "days 必须是整数");
    }
    if (days < 1 || days > 90) refuse(400, "days 必须在 1 到 90 之间");
  }
  json dates = json::array(), counts = json::array();
  int64_t now = now_seconds();
  // Prepared once and reused for every day; COALESCE turns a day without rows into 0.
  auto st = app.db.prepare(
      "SELECT COALESCE(SUM(a.count), 0) FROM access_stats a JOIN software s ON s.id = a.software_id "
      "WHERE s.owner_id = ? AND a.day = ?");
  // For days=7, i runs from 6 down to 0, giving seven entries, oldest first and ending today.
  for (int64_t i = days - 1; i >= 0; --i) {
    // Noon of each day keeps the step clear of daylight-saving edges.
    int64_t t = local_midnight(now) - i * 86400 + 12 * 3600;
    std::string day = day_string(t);
    // reset also clears the previous bindings, so both parameters are bound again on each turn.
    st.reset();
    st.bind(1, p.owner_id).bind(2, day);
    st.step();
    // day_string gives YYYY-MM-DD; dropping the first five characters leaves MM-DD for the label.
    dates.push_back(day.substr(5));
    counts.push_back(st.i64(0));
  }
  return json_response({{"dates", dates}, {"counts", counts}});
}

// The my_* figures use p.id rather than owner_id, so they cover what the superadmin account itself
// owns.
Response platform_dashboard(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  // Each figure is one number, and a NULL or missing row reads as 0.
  auto count = [&](const char* sql, std::vector<Value> args = {}) { return app.db.scalar(sql, args).value_or(0); };
  std::string today = day_string(now_seconds());
  json dist = json::array();
  {
    // id breaks ties among equal access counts, so the top 20 come in a stable order.
    auto st = app.db.prepare("SELECT name, access_count FROM software ORDER BY access_count DESC, id LIMIT 20");
    while (st.step()) dist.push_back({{"name", st.text(0)}, {"access_count", st.i64(1)}});
  }
  json recent = json::array();
  {
    auto st = app.db.prepare(
        "SELECT id, timestamp, event_type, message, software_id FROM events ORDER BY timestamp DESC, id DESC LIMIT 10");
    // A NULL software_id goes out as JSON null, not 0.
    while (st.step())
      recent.push_back({{"id", st.i64(0)},
                        {"timestamp", time_text(st.i64(1))},
                        {"event_type", st.text(2)},
                        {"message", st.text(3)},
                        {"software_id", st.is_null(4) ? json(nullptr) : json(st.i64(4))}});
  }
  return json_response({
      {"total_main_users", count("SELECT COUNT(*) FROM users WHERE role = 'admin'")},
      {"total_sub_users", count("SELECT COUNT(*) FROM users WHERE role = 'sub_account'")},
      {"total_software", count("SELECT COUNT(*) FROM software")},
      {"total_cards", count("SELECT COUNT(*) FROM cards")},
      {"used_cards", count("SELECT COUNT(*) FROM cards WHERE status = 'used'")},
      {"today_access", count("SELECT COALESCE(SUM(count), 0) FROM access_stats WHERE day = ?", {today})},
      {"software_distribution", dist},
      {"recent_events", recent},
      {"my_software", count("SELECT COUNT(*) FROM software WHERE owner_id = ?", {p.id})},
      {"my_cards", count("SELECT COUNT(*) FROM cards WHERE owner_id = ?", {p.id})},
      {"my_used_cards", count("SELECT COUNT(*) FROM cards WHERE owner_id = ? AND status = 'used'", {p.id})},
  });
}

}  // namespace

void register_dashboard(App& app) {
  app.add("GET", "/api/desktop/dashboard", tenant_dashboard);
  app.add("GET", "/api/desktop/dashboard/chart", tenant_chart);
  app.add("GET", "/api/desktop/superadmin/dashboard", platform_dashboard);
}

}  // namespace vs
