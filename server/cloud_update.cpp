// Console self-update: the published configuration, installer uploads, and the
// update check that clients run every 30 minutes.
#include <cstring>
#include <fstream>

#include "core.hpp"
#include "pe_version.hpp"

namespace vs {

namespace {

// Upload ceiling in bytes (200 MiB), checked before anything is hashed or written.
constexpr size_t kInstallerLimit = 200 * 1024 * 1024;
// Shared by hosted_sha256, which splits pushed URLs on it, and upload, which builds the public
// URL; the download route pattern starts with the same text, so the two must change together.
const char* kInstallerPath = "/downloads/installers/";

// One row of update_config; every handler here reads or rewrites only the row with id = 1.
struct Config {
  std::string latest_version, min_version, update_url, update_content;
  bool force_update = false, active = false;
  // Empty until the first push; config_json then leaves the key out.
  std::optional<int64_t> pushed_at;
};

// With no row, a default Config comes back with active false, so check_update reports no update
// and cancel refuses with 409.
Config load_config(App& app) {
  auto st = app.db.prepare(
      "SELECT latest_version, min_version, update_url, update_content, force_update, active, pushed_at "
      "FROM update_config WHERE id = 1");
  Config c;
  if (!st.step()) return c;
  c.latest_version = st.text(0);
  c.min_version = st.text(1);
  c.update_url = st.text(2);
  c.update_content = st.text(3);
  // Stored as integers; any non-zero value reads as true.
  c.force_update = st.i64(4) != 0;
  c.active = st.i64(5) != 0;
  c.pushed_at = st.opt_i64(6);
  return c;
}

// pushed_at is formatted with time_text and omitted, not sent as null, when unset.
json config_json(const Config& c) {
  json j = {{"latest_version", c.latest_version}, {"min_version", c.min_version}, {"update_url", c.update_url},
            {"update_content", c.update_content}, {"force_update", c.force_update}, {"active", c.active}};
  if (c.pushed_at) j["pushed_at"] = time_text(*c.pushed_at);
  return j;
}

// The digest of an installer we host, found by its server-made name at the end of the URL
// (the port may have changed since the push, the name has not).
std::string hosted_sha256(App& app, const std::string& url) {
  auto pos = url.find(kInstallerPath);
  // A URL that does not contain the path (an external download) has no hosted digest, so clients
  // receive an empty sha256.
  if (pos == std::string::npos) return "";
  std::string name = url.substr(pos + std::strlen(kInstallerPath));
  // No matching installer row also gives an empty string.
  return app.db.scalar_text("SELECT sha256 FROM installers WHERE stored_name = ?", {name}).value_or("");
}

// Any signed-in account may call this. The version is trimmed, required, and limited to 64 bytes
// (size(), not characters).
Response check_update(App& app, const Request& req) {
  app.authenticate(req);
  std::string current = trim(req.param("current_version").value_or(""));
  if (current.empty()) refuse(400, "缺少参数 current_version");
  if (current.size() > 64) refuse(400, "current_version 过长");
  Config c = load_config(app);
  // A cancelled push (active 0) or one that never set a version publishes nothing; every field
  // then falls back to the client's own version or empty text.
  bool published = c.active && !c.latest_version.empty();
  // Example: latest "5.3.0" against current "5.2.9" compares 1, so there is an update. "v5.3"
  // against "5.3.0" compares equal because trailing zeros are dropped.
  bool has_update = published && compare_versions(c.latest_version, current) > 0;
  bool below_min = published && !c.min_version.empty() && compare_versions(current, c.min_version) < 0;
  // Forcing needs an update. Example: min "5.0.0", current "4.9" and latest "5.3.0" give a forced
  // update even with force_update off, while a client at or above latest is never forced.
  bool force = has_update && (c.force_update || below_min);
  return json_response({{"has_update", has_update},
                        {"force_update", force},
                        {"latest_version", published ? c.latest_version : current},
                        {"min_version", published ? c.min_version : ""},
                        {"update_url", published ? c.update_url : ""},
                        {"update_content", published ? c.update_content : ""},
                        {"sha256", published ? hosted_sha256(app, c.update_url) : ""},
                        {"current_version", current}});
}

// Superadmin only; returns the stored row, including an inactive one.
Response status(App& app, const Request& req) {
  app.require_superadmin(req);
  return json_response({{"cfg", config_json(load_config(app))}});
}

// Returns the last extension with its dot, lowercased in ASCII: "Setup.V5.EXE" gives ".exe". A
// name without a dot gives "", which upload rejects.
std::string lower_ext(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string e = name.substr(dot);
  for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return e;
}

// Own transaction: hashing and writing up to 200 MiB happen outside the write lock.
Response upload(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  auto it = req.files.find("upload_file");
  if (it == req.files.end()) refuse(400, "请选择要上传的安装包（字段 upload_file）");
  const UploadedFile& f = it->second;
  if (f.content.empty()) refuse(400, "安装包为空");
  if (f.content.size() > kInstallerLimit) refuse(413, "文件超过 200MB 限制");
  std::string ext = lower_ext(f.filename);
  // .run: the Linux per-user installer (makeself); its version comes from the file name.
  if (ext != ".exe" && ext != ".msi" && ext != ".dmg" && ext != ".zip" && ext != ".run")
    refuse(400, "仅支持 .exe / .msi / .dmg / .zip / .run 安装包");

  std::string version, source;
  // The PE version resource is tried first, then the file name. If both fail, version and source
  // stay empty and the upload still goes through.
  if (auto v = pe_file_version(f.content)) {
    version = *v;
    source = "pe";
  } else if (auto n = version_from_file_name(f.filename)) {
    version = *n;
    source = "filename";
  }

  // A fixed prefix, 16 random hex characters and the checked extension; it matches the download
  // route pattern, and it is the only name clients can fetch the file by.
  std::string stored = "VantoryDesktop_" + random_hex(8) + ext;
  // Digest of the exact bytes written; check_update later hands it to clients through
  // hosted_sha256.
  std::string digest = sha256_hex(f.content);
  auto path = app.files_dir() / stored;
  write_file_atomically(path, f.content);
  // Cut by characters: the end of a long name (where its version usually stands) stays readable.
  std::string shown_name = utf8_suffix(f.filename, 255);
  // Covers only the row and the event, so both are saved together or neither is.
  Db::Tx tx(app.db);
  app.db.run(
      "INSERT INTO installers(original_name, stored_name, size, sha256, detected_version, version_source, uploaded_at) "
      "VALUES (?,?,?,?,?,?,?)",
      {shown_name, stored, static_cast<int64_t>(f.content.size()), digest, version, source, now_seconds()});
  app.event("info", actor_text(p.username, p.role) + "上传安装包 " + stored + (version.empty() ? "" : "（v" + version + "）"),
            std::nullopt);
  tx.commit();
  // The URL uses base_url as it is now; hosted_sha256 matches later only on the stored name.
  json answer = {{"filename", stored},
                 {"original_name", shown_name},
                 {"size", static_cast<int64_t>(f.content.size())},
                 {"sha256", digest},
                 {"url", app.base_url + kInstallerPath + stored},
                 {"detected_version", version},
                 {"version_source", source}};
  return json_response(answer);
}

Response push(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  json b = parse_body(req);
  // Limits count characters, and the version is trimmed before it is checked.
  std::string latest = trim(need_string(b, "latest_version", "版本号", 64));
  std::string url = trim(need_string(b, "update_url", "下载地址", 2048));
  std::string content = opt_string(b, "update_content", "更新说明", 5000).value_or("");
  std::string min = trim(opt_string(b, "min_version", "最低兼容版本", 64).value_or(""));
  // Optional, but when present it must be a JSON boolean, otherwise 400.
  bool force = b.contains("force_update") ? need_bool(b, "force_update", "force_update") : false;
  if (!is_version_text(latest)) refuse(400, "版本号格式无效，应为数字和点，例如 5.3.0");
  if (!min.empty() && !is_version_text(min)) refuse(400, "最低兼容版本格式无效，应为数字和点，例如 5.0.0");
  if (url.rfind("https://", 0) != 0) refuse(400, "下载地址必须为 HTTPS");
  // Every push sets active = 1, which re-enables a cancelled update, and stamps pushed_at with the
  // current time.
  app.db.run(
      "UPDATE update_config SET latest_version = ?, min_version = ?, update_url = ?, update_content = ?, "
      "force_update = ?, active = 1, pushed_at = ? WHERE id = 1",
      {latest, min, url, content, int64_t(force ? 1 : 0), now_seconds()});
  app.event("info", actor_text(p.username, p.role) + "推送桌面客户端更新 v" + latest + (force ? "（强制）" : ""), std::nullopt);
  // Re-reads the row so the answer shows exactly what was stored.
  return json_response({{"cfg", config_json(load_config(app))}, {"message", "已推送 v" + latest + " 到所有客户端"}});
}

Response cancel(App& app, const Request& req) {
  Principal p = app.require_superadmin(req);
  Config c = load_config(app);
  if (!c.active) refuse(409, "当前没有正在推送的更新");
  // Only the flag is cleared; version, URL and notes stay, so status still shows them until the
  // next push overwrites them.
  app.db.run("UPDATE update_config SET active = 0 WHERE id = 1");
  app.event("warning", actor_text(p.username, p.role) + "撤销了 v" + c.latest_version + " 的推送", std::nullopt);
  return json_response({{"cfg", config_json(load_config(app))}, {"message", "已撤销推送"}});
}

// Installers are public downloads (the updater sends no token); names are unguessable.
Response download(App& app, const Request& req) {
  // The single capture is the whole file name from the route pattern, so it cannot contain a
  // slash.
  std::string name = req.captures.at(0);
  // The name must also exist in installers; a file on disk without a row gets 404.
  auto original = app.db.scalar_text("SELECT original_name FROM installers WHERE stored_name = ?", {name});
  if (!original) refuse(404, "文件不存在");
  Response r;
  r.file = app.files_dir() / name;
  r.content_type = "application/octet-stream";
  // The attachment uses the stored name; original_name serves only as the existence check.
  r.headers.push_back({"Content-Disposition", "attachment; filename=\"" + name + "\""});
  return r;
}

}  // namespace

void register_cloud_update(App& app) {
  app.add("GET", "/api/desktop/check-update", check_update);
  app.add("GET", "/api/desktop/superadmin/cloud-update/status", status);
  // TxMode::Own: dispatch opens no transaction, and upload opens its own after the file is
  // written.
  app.add("POST", "/api/desktop/superadmin/cloud-update/upload", upload, TxMode::Own);
  app.add("POST", "/api/desktop/superadmin/cloud-update/push", push);
  app.add("POST", "/api/desktop/superadmin/cloud-update/cancel", cancel);
  // Names are limited to letters, digits and underscore plus one listed extension, so no capture
  // can hold a slash or a dot segment.
  app.add("GET", R"(/downloads/installers/([0-9A-Za-z_]+\.(?:exe|msi|dmg|zip|run)))", download);
}

}  // namespace vs
