// File distribution: script versions per file-distribution instance, with upload,
// replace, online editing and public downloads at server-made addresses.
#include <fstream>
#include <regex>
#include <sstream>

#include "core.hpp"

namespace vs {

namespace {

// 5 MB in bytes (5,242,880), compared with the raw content size rather than a count of characters.
constexpr size_t kScriptLimit = 5 * 1024 * 1024;
// Uploads accept only these extensions; online editing accepts the wider set below, judged by the
// original name.
const std::set<std::string> kUploadExts = {".lua", ".txt", ".json", ".conf", ".ini"};
const std::set<std::string> kEditableExts = {".txt", ".lua", ".json", ".xml", ".csv", ".log", ".ini", ".cfg", ".yaml",
                                             ".yml", ".md", ".html", ".js", ".py", ".bat", ".sh", ".conf", ".toml"};
const char* kScriptPath = "/downloads/scripts/";

// Gives the lower-cased extension of the last path component, dot included: "dir/a.tar.LUA" gives
// ".lua", and "dir.v2/readme" gives "". The directory part is cut off first, so a dot inside it is
// never taken as an extension.
std::string lower_ext(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string e = base.substr(dot);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// The name shown in the address: the uploaded name reduced to safe characters.
std::string public_name(const std::string& original) {
  auto slash = original.find_last_of("/\\");
  std::string base = slash == std::string::npos ? original : original.substr(slash + 1);
  std::string out;
  // Each byte that isalnum rejects, other than '.', '-' or '_', becomes '_', so a multi-byte
  // character turns into several underscores: "My File.lua" gives "My_File.lua".
  for (unsigned char c : base) out.push_back(std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_');
  // Keeps the last 100 characters, so the extension survives the cut.
  if (out.size() > 100) out = out.substr(out.size() - 100);
  // An empty or dot-led result gets a prefix: ".lua" becomes "file.lua".
  if (out.empty() || out[0] == '.') out = "file" + out;
  return out;
}

std::string file_url(App& app, const std::string& stored, const std::string& original) {
  // Only the stored name's first 32 characters are used to find the file; download never reads the
  // trailing name, which is there for display.
  return app.base_url + kScriptPath + stored.substr(0, 32) + "/" + public_name(original);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes a stored file that no committed row names (any more), whatever happens to the request.
struct DropFile {
  std::filesystem::path path;
  // Left false, the destructor deletes the file. It is set only once a committed row names the
  // file, so any refusal thrown earlier removes the file during unwinding.
  bool keep = false;
  ~DropFile() {
    std::error_code ec;
    // Removal errors go into ec and are ignored, so the destructor never throws.
    if (!keep && !path.empty()) std::filesystem::remove(path, ec);
  }
};

int64_t owned_fd_software(App& app, const Principal& p, int64_t sid) {
  auto st = app.db.prepare("SELECT owner_id, strategy FROM software WHERE id = ?");
  st.bind(1, sid);
  // A missing instance and another owner's instance get the same 404.
  if (!st.step() || st.i64(0) != p.owner_id) refuse(404, "软件实例不存在");
  if (st.text(1) != "file_distribution") refuse(400, "只有文件分发实例可以管理分发文件");
  return sid;
}

int64_t owned_version(App& app, const Principal& p, int64_t id) {
  auto owner = app.db.scalar("SELECT owner_id FROM script_versions WHERE id = ?", {id});
  // As in owned_fd_software, a missing row and another owner's row get the same answer.
  if (!owner || *owner != p.owner_id) refuse(404, "文件版本不存在");
  return id;
}

const UploadedFile& checked_upload(const Request& req) {
  auto it = req.files.find("upload_file");
  if (it == req.files.end()) refuse(400, "请选择要上传的文件（字段 upload_file）");
  const UploadedFile& f = it->second;
  if (!kUploadExts.count(lower_ext(f.filename))) refuse(400, "仅支持 .lua / .txt / .json / .conf / .ini 文件");
  // The whole part is already in memory by the time its size is checked.
  if (f.content.size() > kScriptLimit) refuse(413, "文件超过 5MB 限制");
  return f;
}

bool form_flag(const Request& req, const char* name) {
  auto it = req.form.find(name);
  if (it == req.form.end()) return false;
  std::string v = trim(it->second);
  if (v == "1" || v == "true") return true;
  // A missing or empty field means false; any text other than these four words is refused.
  if (v == "0" || v == "false" || v.empty()) return false;
  refuse(400, std::string(name) + " 只能是 1 或 0");
}

// Trims before checking and counts characters, not bytes. An absent field gives "", so replace
// clears the description when none is sent.
std::string form_text(const Request& req, const char* name, const char* label, size_t max) {
  auto it = req.form.find(name);
  if (it == req.form.end()) return "";
  std::string v = trim(it->second);
  if (!valid_utf8(v)) refuse(400, std::string(label) + "必须是 UTF-8 文本");
  if (utf8_length(v) > max) refuse(400, std::string(label) + "不能超过 " + std::to_string(max) + " 个字符");
  return v;
}

Response fd_software(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  auto st = app.db.prepare(
      "SELECT id, name, instance_id FROM software WHERE owner_id = ? AND strategy = 'file_distribution' ORDER BY id");
  st.bind(1, p.owner_id);
  json out = json::array();
  while (st.step()) out.push_back({{"id", st.i64(0)}, {"name", st.text(1)}, {"instance_id", st.text(2)}});
  return json_response(out);
}

Response list(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  auto sid_text = req.param("software_id");
  if (!sid_text || sid_text->empty()) refuse(400, "缺少参数 software_id");
  int64_t sid = 0;
  try {
    size_t used = 0;
    sid = std::stoll(*sid_text, &used);
    if (used != sid_text->size()) throw std::invalid_argument("software_id");
  } catch (const std::logic_error&) {
    refuse(400, "software_id 必须是整数");
  }
  // Instance ownership and strategy are checked before any version is listed; the rows come newest
  // first, with id breaking ties within the same second.
  owned_fd_software(app, p, sid);
  auto st = app.db.prepare(
      "SELECT id, version, description, stored_name, original_name, checksum, size, is_force_update, created_at "
      "FROM script_versions WHERE software_id = ? ORDER BY created_at DESC, id DESC");
  st.bind(1, sid);
  json out = json::array();
  while (st.step())
    out.push_back({{"id", st.i64(0)},
                   {"version", st.text(1)},
                   {"description", st.text(2)},
                   {"file_url", file_url(app, st.text(3), st.text(4))},
                   {"file_name", public_name(st.text(4))},
                   {"checksum", st.text(5)},
                   {"size", st.i64(6)},
                   {"is_force_update", st.i64(7) != 0},
                   {"created_at", time_text(st.i64(8))}});
  return json_response(out);
}

// Returns the highest all-digit version plus one: with "1", "2", "1.5" and "beta" stored it gives
// "3", and with none it gives "1". The 15-digit cap keeps stoll and the +1 within int64. It runs
// inside upload's transaction, so two uploads cannot pick the same number.
std::string next_version(App& app, int64_t sid) {
  int64_t best = 0;
  auto st = app.db.prepare("SELECT version FROM script_versions WHERE software_id = ?");
  st.bind(1, sid);
  static const std::regex digits("^[0-9]{1,15}$");
  while (st.step()) {
    std::string v = st.text(0);
    if (std::regex_match(v, digits)) best = std::max<int64_t>(best, std::stoll(v));
  }
  return std::to_string(best + 1);
}

// Own transaction: the file is written (under a name no row holds yet) before the write
// lock is taken; the checks and the row then land together, and the file goes if they do not.
Response upload(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  auto sid_it = req.form.find("software_id");
  if (sid_it == req.form.end()) refuse(400, "缺少 software_id");
  int64_t sid = 0;
  try {
    size_t used = 0;
    sid = std::stoll(trim(sid_it->second), &used);
    if (used != trim(sid_it->second).size()) throw std::invalid_argument("software_id");
  } catch (const std::logic_error&) {
    refuse(400, "software_id 必须是整数");
  }
  // Checked before anything is written, so a foreign or wrong instance costs no disk work; it is
  // checked again under the lock.
  owned_fd_software(app, p, sid);
  std::string version = form_text(req, "version", "版本号", 32);
  std::string description = form_text(req, "description", "描述", 255);
  bool force = form_flag(req, "is_force_update");
  const UploadedFile& f = checked_upload(req);
  // The first character must be a letter or digit, followed by up to 31 more, which matches
  // form_text's 32-character limit.
  static const std::regex version_re(R"(^[0-9A-Za-z][0-9A-Za-z._\-]{0,31}$)");
  if (!version.empty() && !std::regex_match(version, version_re))
    refuse(400, "版本号只能包含字母、数字、点、下划线和连字符");

  // A fresh random stem plus the upload's lower-cased extension; no row names this file until the
  // insert below commits.
  std::string stored = random_hex(16) + lower_ext(f.filename);
  DropFile written{app.files_dir() / stored};
  write_file_atomically(written.path, f.content);
  std::string original = public_name(f.filename), digest = sha256_hex(f.content);

  Db::Tx tx(app.db);
  owned_fd_software(app, p, sid);  // again under the lock: the instance may have gone meanwhile
  if (version.empty()) version = next_version(app, sid);
  // A duplicate is refused with 409; unwinding rolls back the transaction, and DropFile deletes
  // the new file.
  if (app.db.scalar("SELECT id FROM script_versions WHERE software_id = ? AND version = ?", {sid, version}))
    refuse(409, "版本 " + version + " 已存在");
  app.db.run(
      "INSERT INTO script_versions(owner_id, software_id, version, description, original_name, stored_name, checksum, "
      "size, is_force_update, created_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
      {p.owner_id, sid, version, description, original, stored, digest, static_cast<int64_t>(f.content.size()),
       int64_t(force ? 1 : 0), now_seconds()});
  int64_t id = app.db.last_id();
  app.event(p, "info", "上传分发文件 " + original + "（版本 " + version + "）", sid);
  tx.commit();
  // Set only after commit, so if COMMIT throws, the file is removed and no row is left pointing at
  // nothing.
  written.keep = true;
  return json_response(
      {{"id", id}, {"version", version}, {"checksum", digest}, {"file_url", file_url(app, stored, original)}, {"message", "上传成功"}},
      201);
}

// The caller's version row (its instance, version and stored file), or a 404 refusal.
struct VersionRow {
  int64_t software_id;
  std::string version, stored_name;
};
// owner_id is part of the WHERE clause, so another owner's id reads as not found.
VersionRow version_row(App& app, int64_t id, int64_t owner_id) {
  auto st = app.db.prepare("SELECT software_id, version, stored_name FROM script_versions WHERE id = ? AND owner_id = ?");
  st.bind(1, id).bind(2, owner_id);
  if (!st.step()) refuse(404, "文件版本不存在");
  return {st.i64(0), st.text(1), st.text(2)};
}

// Own transaction: a new file under a new name, then the row switched to it in one
// statement that carries the owner; the old file goes once that has committed.
Response replace(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = req.id();
  std::string description = form_text(req, "description", "描述", 255);
  bool force = form_flag(req, "is_force_update");
  DropFile written;
  std::string stored, name, digest;
  int64_t size = 0;
  // Without a new file, only the description and the force flag change. A new file gets its own
  // random name and is fully written before the lock is taken.
  if (req.files.count("upload_file")) {
    const UploadedFile& f = checked_upload(req);
    stored = random_hex(16) + lower_ext(f.filename);
    written.path = app.files_dir() / stored;
    write_file_atomically(written.path, f.content);
    name = public_name(f.filename);
    digest = sha256_hex(f.content);
    size = static_cast<int64_t>(f.content.size());
  }
  Db::Tx tx(app.db);
  auto [sid, version, old_stored] = version_row(app, id, p.owner_id);
  if (!stored.empty())
    app.db.run(
        "UPDATE script_versions SET description = ?, is_force_update = ?, original_name = ?, stored_name = ?, "
        "checksum = ?, size = ? WHERE id = ? AND owner_id = ?",
        {description, int64_t(force ? 1 : 0), name, stored, digest, size, id, p.owner_id});
  else
    app.db.run("UPDATE script_versions SET description = ?, is_force_update = ? WHERE id = ? AND owner_id = ?",
               {description, int64_t(force ? 1 : 0), id, p.owner_id});
  app.event(p, "info", "更新分发文件版本 " + version, sid);
  tx.commit();
  written.keep = true;
  std::error_code ec;
  // The old file goes only after the row points at the new one; a failed removal is ignored and
  // leaves an unused file behind.
  if (!stored.empty()) std::filesystem::remove(app.files_dir() / old_stored, ec);
  return json_response({{"message", "已更新"}});
}

// Own transaction: the row goes first; its file only once that has committed.
Response remove(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = req.id();
  Db::Tx tx(app.db);
  auto [sid, version, stored] = version_row(app, id, p.owner_id);
  app.db.run("DELETE FROM script_versions WHERE id = ? AND owner_id = ?", {id, p.owner_id});
  app.event(p, "warning", "删除分发文件版本 " + version, sid);
  tx.commit();
  std::error_code ec;
  // The deletion has already committed, so no committed row is left naming a missing file; a
  // failed removal only leaves an orphaned file.
  std::filesystem::remove(app.files_dir() / stored, ec);
  return json_response({{"message", "已删除"}});
}

std::string editable_stored_name(App& app, int64_t id) {
  auto st = app.db.prepare("SELECT stored_name, original_name FROM script_versions WHERE id = ?");
  st.bind(1, id);
  st.step();
  // Whether a file can be edited depends on the original name's extension, not the stored name.
  if (!kEditableExts.count(lower_ext(st.text(1)))) refuse(400, "该文件类型不支持在线编辑");
  return st.text(0);
}

Response file_content(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned_version(app, p, req.id());
  std::string stored = editable_stored_name(app, id);
  std::string content = read_file(app.files_dir() / stored);
  // The content must be valid UTF-8 to be sent as a JSON string.
  if (!valid_utf8(content)) refuse(400, "文件不是 UTF-8 文本，无法在线编辑");
  return json_response({{"ok", true}, {"content", content}});
}

// Own transaction: the new content goes to a temporary file first; under the write lock it
// is renamed over the published name and the digest changes with it, so a download never
// sees half a file and two saves land in the order of their digests.
Response save_content(App& app, const Request& req) {
  Principal p = app.require_admin(req);
  int64_t id = owned_version(app, p, req.id());
  std::string stored = editable_stored_name(app, id);
  json b = parse_body(req);
  auto it = b.find("content");
  if (it == b.end() || !it->is_string()) refuse(400, "content 必须是文本");
  std::string content = it->get<std::string>();
  if (content.size() > kScriptLimit) refuse(413, "文件超过 5MB 限制");
  // A temporary name beside the published file; the random suffix keeps two concurrent saves from
  // sharing it.
  DropFile written{app.files_dir() / (stored + ".new-" + random_hex(8))};
  write_file_atomically(written.path, content);
  std::string digest = sha256_hex(content);

  Db::Tx tx(app.db);
  auto st = app.db.prepare("SELECT software_id, version, stored_name FROM script_versions WHERE id = ? AND owner_id = ?");
  st.bind(1, id).bind(2, p.owner_id);
  if (!st.step() || st.text(2) != stored) refuse(404, "文件版本不存在");  // deleted or replaced meanwhile
  int64_t sid = st.i64(0);
  std::string version = st.text(1);
  // Ends the read statement before the UPDATE runs on the same connection.
  st.reset();
  app.db.run("UPDATE script_versions SET checksum = ?, size = ? WHERE id = ? AND owner_id = ?",
             {digest, static_cast<int64_t>(content.size()), id, p.owner_id});
  app.event(p, "info", "在线编辑分发文件版本 " + version, sid);
  std::error_code ec;
  // Renamed over the published name while the write lock is held. If the rename fails, the 500
  // refusal rolls back the digest change, and DropFile removes the temporary file.
  std::filesystem::rename(written.path, app.files_dir() / stored, ec);
  if (ec) refuse(500, "文件保存失败");
  // After a successful rename the temporary path no longer exists, so DropFile has nothing to
  // delete.
  written.keep = true;
  tx.commit();
  return json_response({{"ok", true}, {"checksum", digest}, {"size", static_cast<int64_t>(content.size())}});
}

// Public: clients of a file-distribution instance download without a console token.
Response download(App& app, const Request& req) {
  auto st = app.db.prepare("SELECT stored_name, original_name FROM script_versions WHERE substr(stored_name, 1, 32) = ?");
  // The route's 32-character capture is compared with the first 32 characters of every stored
  // name, across all owners.
  st.bind(1, req.captures.at(0));
  if (!st.step()) refuse(404, "文件不存在");
  Response r;
  // Setting file makes the body stream from disk instead of coming from memory.
  r.file = app.files_dir() / st.text(0);
  r.content_type = "application/octet-stream";
  // public_name turns quotes and slashes into '_', so the name cannot end the quoted filename
  // parameter early.
  r.headers.push_back({"Content-Disposition", "attachment; filename=\"" + public_name(st.text(1)) + "\""});
  return r;
}

}  // namespace

void register_files(App& app) {
  app.add("GET", "/api/desktop/file-distribution-software", fd_software);
  app.add("GET", "/api/desktop/lua-scripts", list);
  // The routes that write or delete files on disk use Own mode; file_content is a GET, so it runs
  // without a write transaction.
  app.add("POST", "/api/desktop/lua-scripts/upload", upload, TxMode::Own);
  app.add("POST", R"(/api/desktop/lua-scripts/([^/]+)/replace)", replace, TxMode::Own);
  app.add("DELETE", R"(/api/desktop/lua-scripts/([^/]+))", remove, TxMode::Own);
  app.add("GET", R"(/api/desktop/lua-scripts/([^/]+)/file-content)", file_content);
  app.add("POST", R"(/api/desktop/lua-scripts/([^/]+)/save-content)", save_content, TxMode::Own);
  app.add("GET", R"(/downloads/scripts/([0-9a-f]{32})/[^/]+)", download);
}

}  // namespace vs
