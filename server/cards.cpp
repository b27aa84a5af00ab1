// Cards: the list with its filters, single changes, generation and every batch route.
// Each statement is scoped by owner_id, so ids of another tenant change nothing; each
// changing request runs in one transaction (dispatch), so a batch lands whole or not at all.
#include "core.hpp"

namespace vs {

namespace {

// Statuses that the list filter and update accept. set_status narrows this to banned and unused.
const std::set<std::string> kStatuses = {"unused", "used", "expired", "banned"};
// Units that generate accepts. Only hour and day take a duration_value; permanent stores NULL.
const std::set<std::string> kUnits = {"hour", "day", "permanent"};

// Ids as one bound JSON array, read back with json_each: one parameter for any count.
std::string id_array(const std::vector<int64_t>& ids) { return json(ids).dump(); }
// Every statement appends this fragment last, so the JSON array is the last bound value. For
// example, ids {3, 7} bind as the single text [3,7].
const char* kInIds = "id IN (SELECT value FROM json_each(?))";

// Reads by column position, so the order must match the 15-column SELECT in list, from 0 for id to
// 14 for activated_at. Nullable columns come out as JSON null.
json card_row(Stmt& st) {
  return {{"id", st.i64(0)},
          {"key", st.text(1)},
          {"software_id", st.i64(2)},
          {"software_name", st.text(3)},
          {"status", st.text(4)},
          {"duration_unit", st.text(5)},
          {"duration_value", st.is_null(6) ? json(nullptr) : json(st.i64(6))},
          {"unbind_count", st.i64(7)},
          {"unbind_limit", st.is_null(8) ? json(nullptr) : json(st.i64(8))},
          {"hwid", st.is_null(9) ? json(nullptr) : json(st.text(9))},
          {"first_ip", st.is_null(10) ? json(nullptr) : json(st.text(10))},
          {"expire_date", time_or_null(st.opt_i64(11))},
          {"remarks", st.is_null(12) ? json(nullptr) : json(st.text(12))},
          {"created_at", time_text(st.i64(13))},
          {"activated_at", time_or_null(st.opt_i64(14))}};
}

std::string like_pattern(const std::string& keyword) {
  std::string out = "%";
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

// Builds one WHERE string and one argument vector. The COUNT and the page query both use them, so
// total and items always apply the same filters.
Response list(App& app, const Request& req) {
  Principal p = app.authenticate(req);
  Paging pg = read_paging(req, 20);
  std::string where = "c.owner_id = ?";
  std::vector<Value> args = {p.owner_id};
  if (auto sid = req.param("software_id"); sid && !sid->empty()) {
    try {
      size_t used = 0;
      // The whole value must parse. For "12x", used is 2 against a size of 3, so the request gets
      // 400. Overflow throws out_of_range, which is also a logic_error and gets the same 400.
      int64_t n = std::stoll(*sid, &used);
      if (used != sid->size()) throw std::invalid_argument("software_id");
      where += " AND c.software_id = ?";
      args.push_back(n);
    } catch (const std::logic_error&) {
      refuse(400, "software_id 必须是整数");
    }
  }
  if (auto status = req.param("status"); status && !status->empty()) {
    // An unknown status is refused rather than quietly matching nothing.
    if (!kStatuses.count(*status)) refuse(400, "卡密状态无效");
    where += " AND c.status = ?";
    args.push_back(*status);
  }
  // Keys arrive pasted from chats: white space around the keyword is not part of it.
  if (auto kw = req.param("keyword"); kw && !trim(*kw).empty()) {
    kw = trim(*kw);
    // The 128 limit counts UTF-8 characters, after trimming.
    if (utf8_length(*kw) > 128) refuse(400, "搜索关键字不能超过 128 个字符");
    where +=
        " AND (c.card_key LIKE ?1k ESCAPE '\\' OR c.hwid LIKE ?1k ESCAPE '\\' OR c.first_ip LIKE ?1k ESCAPE '\\' "
        "OR c.remarks LIKE ?1k ESCAPE '\\')";
    std::string pat = like_pattern(*kw);
    // One copy of the pattern per ?1k marker, in the order card_key, hwid, first_ip, remarks.
    for (int i = 0; i < 4; ++i) args.push_back(pat);
  }
  // ?1k is a marker for one positional parameter per use.
  for (size_t pos; (pos = where.find("?1k")) != std::string::npos;) where.replace(pos, 3, "?");

  // Counts without the software join. value_or(0) covers a scalar that returns nothing.
  int64_t total = app.db.scalar("SELECT COUNT(*) FROM cards c WHERE " + where, args).value_or(0);
  auto st = app.db.prepare(
      "SELECT c.id, c.card_key, c.software_id, s.name, c.status, c.duration_unit, c.duration_value, c.unbind_count, "
      "c.unbind_limit, c.hwid, c.first_ip, c.expire_date, c.remarks, c.created_at, c.activated_at "
      "FROM cards c JOIN software s ON s.id = c.software_id WHERE " +
      where + " ORDER BY c.id DESC LIMIT ? OFFSET ?");
  st.bind_all(args);
  // LIMIT and OFFSET take the two positions after the filters. With an owner and a status filter,
  // args holds 2, so page_size is ?3 and the offset is ?4. With a keyword and nothing else, they
  // are ?6 and ?7.
  st.bind(static_cast<int>(args.size()) + 1, pg.page_size);
  st.bind(static_cast<int>(args.size()) + 2, pg.offset());
  json items = json::array();
  while (st.step()) items.push_back(card_row(st));
  return json_response({{"items", items}, {"total", total}, {"page", pg.page}, {"page_size", pg.page_size}});
}

// Returns the id unchanged only when the card exists and belongs to the caller. A missing card and
// another tenant's card both get 404.
int64_t owned_card(App& app, const Principal& p, int64_t id) {
  auto owner = app.db.scalar("SELECT owner_id FROM cards WHERE id = ?", {id});
  if (!owner || *owner != p.owner_id) refuse(404, "卡密不存在");
  return id;
}

// Gives an empty string when no row has this id.
std::string card_key(App& app, int64_t id) {
  return app.db.scalar_text("SELECT card_key FROM cards WHERE id = ?", {id}).value_or("");
}

// A request about one card of the caller's: its key, which the event names in place of a count.
std::optional<std::string> sole_key(App& app, const Principal& p, const std::vector<int64_t>& ids) {
  // A key is only looked up for a one-id request, and even then the card must be the caller's.
  // Otherwise the event shows a count.
  if (ids.size() != 1) return std::nullopt;
  return app.db.scalar_text("SELECT card_key FROM cards WHERE id = ? AND owner_id = ?", {ids[0], p.owner_id});
}

// Callers first make sure the key is present, because at() throws when it is missing. null means
// no limit. Any other value must be an integer from 0 to 1000000.
std::optional<int64_t> read_limit(const json& b, const char* key) {
  const json& v = b.at(key);
  if (v.is_null()) return std::nullopt;
  int64_t n = need_int(b, key, "解绑上限");
  if (n < 0 || n > 1000000) refuse(400, "解绑上限必须在 0 到 1000000 之间");
  return n;
}

// Changes only the fields present in the body. Each one adds a "col = ?" and its value in the same
// order, so the placeholders and args stay aligned. The id is appended last for the WHERE.
Response update(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_edit");
  int64_t id = owned_card(app, p, req.id());
  json b = parse_body(req);
  std::vector<std::string> sets;
  std::vector<Value> args;
  if (b.contains("status")) {
    std::string s = need_string(b, "status", "状态", 16);
    if (!kStatuses.count(s)) refuse(400, "卡密状态无效");
    sets.push_back("status = ?");
    args.push_back(s);
  }
  if (b.contains("unbind_limit")) {
    auto lim = read_limit(b, "unbind_limit");
    sets.push_back("unbind_limit = ?");
    args.push_back(lim ? Value(*lim) : Value(nullptr));
  }
  if (b.contains("unbind_count")) {
    int64_t n = need_int(b, "unbind_count", "已解绑次数");
    if (n < 0 || n > 1000000) refuse(400, "已解绑次数必须在 0 到 1000000 之间");
    sets.push_back("unbind_count = ?");
    args.push_back(n);
  }
  if (b.contains("remarks")) {
    // A null and an empty string both store NULL.
    auto r = b["remarks"].is_null() ? std::optional<std::string>() : opt_string(b, "remarks", "备注", 255);
    sets.push_back("remarks = ?");
    args.push_back(r && !r->empty() ? Value(*r) : Value(nullptr));
  }
  // A body naming none of the four fields is refused rather than running an empty UPDATE.
  if (sets.empty()) refuse(400, "没有要修改的字段");
  std::string sql = "UPDATE cards SET ";
  for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE id = ?";
  args.push_back(id);
  app.db.run(sql, args);
  // The software_id is read back after the update so the event is filed under the card's software.
  app.event(p, "info", "修改卡密 " + card_key(app, id),
            app.db.scalar("SELECT software_id FROM cards WHERE id = ?", {id}));
  return json_response({{"message", "已保存"}});
}

Response reset_hwid(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_edit");
  int64_t id = owned_card(app, p, req.id());
  // Clears hwid even when it is already empty, unlike batch_reset_hwid, which only touches bound
  // cards.
  app.db.run("UPDATE cards SET hwid = NULL WHERE id = ?", {id});
  app.event(p, "info", "重置卡密 " + card_key(app, id) + " 的机器码",
            app.db.scalar("SELECT software_id FROM cards WHERE id = ?", {id}));
  return json_response({{"message", "已重置机器码"}});
}

Response set_status(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_ban");
  json b = parse_body(req);
  auto ids = need_id_list(b);
  std::string status = need_string(b, "status", "状态", 16);
  // Only these two targets are allowed here. Other statuses can only be set one card at a time
  // through update.
  if (status != "banned" && status != "unused") refuse(400, "状态只能是 banned 或 unused");
  // Unbanning touches banned cards only; a ban takes every card that is not banned yet.
  int64_t n = 0;
  if (status == "unused") {
    // "unused" is how the console asks to lift a ban: the card gets back the status it would have
    // had (an activated card stays used, or expired once its time is over), never a fresh one
    // still carrying its machine code, first IP and expiry.
    n = app.db.run(
        std::string("UPDATE cards SET status = CASE WHEN activated_at IS NULL THEN 'unused' "
                    "WHEN expire_date IS NOT NULL AND expire_date <= ? THEN 'expired' ELSE 'used' END "
                    "WHERE owner_id = ? AND status = 'banned' AND ") + kInIds,
        {now_seconds(), p.owner_id, id_array(ids)});
  } else {
    // Skipping cards that are already banned means n counts only the cards this request changed.
    n = app.db.run(std::string("UPDATE cards SET status = ? WHERE owner_id = ? AND status != 'banned' AND ") + kInIds,
                   {status, p.owner_id, id_array(ids)});
  }
  std::string verb = status == "banned" ? "封禁" : "解封";
  auto key = sole_key(app, p, ids);
  // The event names the key only when exactly one id was sent and exactly one row changed. For
  // example, unbanning a single card that was not banned logs "解封 0 张卡密".
  app.event(p, status == "banned" ? "warning" : "info",
            key && n == 1 ? verb + "卡密 " + *key : verb + " " + std::to_string(n) + " 张卡密");
  return json_response({{"updated", n}});
}

Response remove(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_delete");
  std::vector<int64_t> ids;
  // The ids come from the repeated card_ids query parameter, not a body. Each one must parse in
  // full.
  for (const auto& s : req.params("card_ids")) {
    try {
      size_t used = 0;
      int64_t n = std::stoll(s, &used);
      if (used != s.size()) throw std::invalid_argument("id");
      ids.push_back(n);
    } catch (const std::logic_error&) {
      refuse(400, "card_ids 必须是卡密 ID");
    }
  }
  if (ids.empty()) refuse(400, "请至少选择一张卡密");
  if (ids.size() > 10000) refuse(400, "一次最多操作 10000 张卡密");
  auto key = sole_key(app, p, ids);  // read before the row goes
  // Ids of other owners or of missing cards are skipped without error, and n counts only the
  // deleted rows.
  int64_t n = app.db.run(std::string("DELETE FROM cards WHERE owner_id = ? AND ") + kInIds, {p.owner_id, id_array(ids)});
  app.event(p, "warning", key && n == 1 ? "删除卡密 " + *key : "删除 " + std::to_string(n) + " 张卡密");
  return json_response({{"deleted", n}});
}

Response ban_first_ip(App& app, const Request& req) {
  Principal p = app.require_perm(req, "blacklist_manage");
  json b = parse_body(req);
  auto ids = need_id_list(b);
  int64_t banned = 0, already = 0, skipped = 0;
  // Reads all matching rows, in id order, before any insert runs.
  auto st = app.db.prepare(std::string("SELECT card_key, first_ip FROM cards WHERE owner_id = ? AND ") + kInIds +
                           " ORDER BY id");
  st.bind(1, p.owner_id).bind(2, id_array(ids));
  std::vector<std::pair<std::string, std::string>> rows;
  while (st.step()) rows.emplace_back(st.text(0), st.text(1));
  for (const auto& [key, ip] : rows) {
    std::string addr = trim(ip);
    // A blank or whitespace-only first IP means there is nothing to ban, so the card is counted as
    // skipped.
    if (addr.empty()) {
      ++skipped;
      continue;
    }
    // When the insert is ignored, run reports 0 changed rows and the card counts as already
    // present.
    int64_t added = app.db.run(
        "INSERT OR IGNORE INTO blacklist(owner_id, type, value, reason, created_at) VALUES (?, 'ip', ?, ?, ?)",
        {p.owner_id, addr, "封禁卡密 " + key + " 的首次激活IP", now_seconds()});
    (added ? banned : already)++;
  }
  // For three cards where one has no IP and two have new IPs, the text reads 新增 2 个，已存在 0 个，跳过 1
  // 张.
  std::string counts = "新增 " + std::to_string(banned) + " 个，已存在 " + std::to_string(already) + " 个，跳过 " +
                       std::to_string(skipped) + " 张";
  app.event(p, "warning",
            rows.size() == 1 ? "封禁卡密 " + rows[0].first + " 的首次激活IP：" + counts : "封禁首次激活IP：" + counts);
  return json_response({{"banned", banned}, {"already_exists", already}, {"skipped_no_ip", skipped}});
}

// Checks that the software belongs to the caller before reading anything else, and gives 404
// otherwise.
Response generate(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_create");
  json b = parse_body(req);
  int64_t sid = need_int(b, "software_id", "所属软件");
  auto owner = app.db.scalar("SELECT owner_id FROM software WHERE id = ?", {sid});
  if (!owner || *owner != p.owner_id) refuse(404, "软件实例不存在");
  int64_t count = need_int(b, "count", "生成数量");
  if (count < 1 || count > 500) refuse(400, "生成数量必须在 1 到 500 之间");
  std::string unit = need_string(b, "duration_unit", "时长类型", 16);
  if (!kUnits.count(unit)) refuse(400, "时长类型只能是 hour、day 或 permanent");
  Value value = nullptr;
  if (unit != "permanent") {
    int64_t v = need_int(b, "duration_value", "时长数值");
    if (v < 1 || v > 100000) refuse(400, "时长数值必须在 1 到 100000 之间");
    value = v;
  }
  Value limit = nullptr;
  // A missing or null unbind_limit stores NULL, meaning no limit.
  if (b.contains("unbind_limit") && !b["unbind_limit"].is_null()) limit = *read_limit(b, "unbind_limit");
  std::string prefix = opt_string(b, "prefix", "前缀", 32).value_or("");
  // Compares single bytes, so bytes of 0x80 and above pass and UTF-8 prefixes are allowed.
  for (unsigned char c : prefix)
    if (c < 0x20 || c == 0x7f) refuse(400, "前缀不能包含控制字符");
  auto remarks = opt_string(b, "remarks", "备注", 255);

  json keys = json::array();
  // One prepared statement serves every draw. It is reset before each rebinding.
  auto st = app.db.prepare(
      "INSERT OR IGNORE INTO cards(owner_id, software_id, card_key, status, duration_unit, duration_value, "
      "unbind_limit, remarks, created_at) VALUES (?,?,?,'unused',?,?,?,?,?)");
  int64_t now = now_seconds();
  // Draws keys until count of them have been inserted. The check comes before each draw, so at
  // most count*4+1 draws are made. For count 5 that is 21; the 22nd pass refuses with 500 and
  // inserts nothing more.
  for (int64_t made = 0, tries = 0; made < count; ++tries) {
    if (tries > count * 4) refuse(500, "卡密生成失败，请重试");
    std::string key = make_card_key(prefix);
    st.reset();
    st.bind_all({p.owner_id, sid, key, unit, value, limit,
                 remarks && !remarks->empty() ? Value(*remarks) : Value(nullptr), now});
    st.run();
    if (app.db.changes() == 0) continue;  // the same key already exists: draw again
    keys.push_back(key);
    ++made;
  }
  // keys.size() equals count here, because the loop ends only when made reaches count.
  app.event(p, "info", keys.size() == 1 ? "生成卡密 " + keys[0].get<std::string>() : "生成 " + std::to_string(count) + " 张卡密",
            sid);
  return json_response({{"keys", keys}, {"count", keys.size()}}, 201);
}

Response batch_reset_hwid(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_edit");
  json b = parse_body(req);
  auto ids = need_id_list(b);
  // status may be absent, null or "unused". It is only checked and is never written.
  if (b.contains("status") && !b["status"].is_null() && b["status"] != "unused") refuse(400, "状态只能是 unused");
  // The empty and NULL hwid checks mean n counts only the cards that were actually bound.
  int64_t n = app.db.run(std::string("UPDATE cards SET hwid = NULL WHERE owner_id = ? AND hwid IS NOT NULL AND "
                                     "hwid != '' AND ") + kInIds,
                         {p.owner_id, id_array(ids)});
  auto key = sole_key(app, p, ids);
  app.event(p, "info",
            key && n == 1 ? "重置卡密 " + *key + " 的机器码" : "批量重置 " + std::to_string(n) + " 张卡密的机器码");
  return json_response({{"updated", n}});
}

Response batch_remarks(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_edit");
  json b = parse_body(req);
  auto ids = need_id_list(b);
  // The field must be present. A null or an empty string clears remarks to NULL.
  if (!b.contains("remarks")) refuse(400, "备注不能缺省（留空将清除备注）");
  auto r = b["remarks"].is_null() ? std::optional<std::string>() : opt_string(b, "remarks", "备注", 255);
  int64_t n = app.db.run(std::string("UPDATE cards SET remarks = ? WHERE owner_id = ? AND ") + kInIds,
                         {r && !r->empty() ? Value(*r) : Value(nullptr), p.owner_id, id_array(ids)});
  auto key = sole_key(app, p, ids);
  app.event(p, "info", key && n == 1 ? "设置卡密 " + *key + " 的备注" : "批量设置 " + std::to_string(n) + " 张卡密的备注");
  return json_response({{"updated", n}});
}

Response batch_unbind_limit(App& app, const Request& req) {
  Principal p = app.require_perm(req, "card_edit");
  json b = parse_body(req);
  auto ids = need_id_list(b);
  if (!b.contains("unbind_limit")) refuse(400, "解绑上限不能缺省（null 表示不限）");
  // null clears the limit to NULL; read_limit validates any number.
  auto lim = read_limit(b, "unbind_limit");
  int64_t n = app.db.run(std::string("UPDATE cards SET unbind_limit = ? WHERE owner_id = ? AND ") + kInIds,
                         {lim ? Value(*lim) : Value(nullptr), p.owner_id, id_array(ids)});
  auto key = sole_key(app, p, ids);
  app.event(p, "info",
            key && n == 1 ? "设置卡密 " + *key + " 的解绑上限" : "批量设置 " + std::to_string(n) + " 张卡密的解绑上限");
  return json_response({{"updated", n}});
}

}  // namespace

void register_cards(App& app) {
  app.add("GET", "/api/desktop/cards", list);
  // The delete route takes its ids from the query string. The id routes below match digits only.
  app.add("DELETE", "/api/desktop/cards", remove);
  app.add("POST", "/api/desktop/cards/status", set_status);
  app.add("POST", "/api/desktop/cards/batch", generate);
  app.add("POST", "/api/desktop/cards/batch-ban-first-ip", ban_first_ip);
  app.add("POST", "/api/desktop/cards/batch-reset-hwid", batch_reset_hwid);
  app.add("POST", "/api/desktop/cards/batch-remarks", batch_remarks);
  app.add("POST", "/api/desktop/cards/batch-unbind-limit", batch_unbind_limit);
  app.add("PUT", R"(/api/desktop/cards/(\d+))", update);
  app.add("POST", R"(/api/desktop/cards/(\d+)/reset-hwid)", reset_hwid);
}

}  // namespace vs
