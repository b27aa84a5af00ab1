/*
 * Shared server plumbing: request accessors, JSON responses, time, random, hashing and UTF-8
 * helpers, body-field validators, and the App that owns the database, the route table and caller
 * authentication. Handlers report errors by calling refuse, which throws a Refusal; App::dispatch
 * catches it and answers with a {"detail": …} JSON body, while any other exception becomes a 500
 * plus an "error" event. dispatch matches routes in registration order against the whole path and
 * fills req.captures. For non-GET routes not marked TxMode::Own, it wraps the handler in a
 * transaction that commits only for statuses below 400. Constructing App creates the data and file
 * directories, opens sandbox.db and applies the schema.
 */
#include "core.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace vs {

// Executed by the App constructor on every start, so it runs against existing databases as well as
// new ones.
extern const std::string_view kSchemaSql;

// ---- request helpers -------------------------------------------------------

std::optional<std::string> Request::param(const std::string& name) const {
  // The query map allows repeated keys (params uses equal_range); params returns every value for a
  // key, param returns one of them.
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Request::params(const std::string& name) const {
  std::vector<std::string> out;
  auto [b, e] = query.equal_range(name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// Callers must pass the lowercase header name; a missing header yields an empty string rather than
// an error.
std::string Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Any bad id reads as a missing resource (404, not 400): an absent capture, trailing text such as
// "12x" (used != size), zero, a negative number or a value stoll cannot hold.
int64_t Request::id(size_t capture) const {
  if (capture >= captures.size()) refuse(404, "资源不存在");
  try {
    size_t used = 0;
    int64_t v = std::stoll(captures[capture], &used);
    if (used != captures[capture].size() || v <= 0) refuse(404, "资源不存在");
    return v;
  } catch (const std::logic_error&) {
    refuse(404, "资源不存在");
  }
}

Response json_response(const json& body, int status) {
  Response r;
  r.status = status;
  // With error_handler_t::replace, invalid UTF-8 in a string is written as U+FFFD instead of
  // throwing, and ensure_ascii false keeps non-ASCII text as raw UTF-8.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response error_response(int status, const json& detail) { return json_response({{"detail", detail}}, status); }

// Handlers never build error responses themselves; they throw this, and dispatch catches it before
// its std::exception handler.
void refuse(int status, const json& detail) { throw Refusal{status, detail}; }

// ---- small utilities -------------------------------------------------------

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Several views show a time exactly as sent, so every time goes out in this one form and in the
// server's own zone: "YYYY-MM-DD HH:mm:ss".
std::string time_text(int64_t t) {
  // Uses the server's local zone. For example, t = 0 on a UTC server gives "1970-01-01 00:00:00".
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// An absent time is sent as JSON null, not as an empty string.
json time_or_null(const std::optional<int64_t>& t) { return t ? json(time_text(*t)) : json(nullptr); }

// The output is twice as long as bytes: random_hex(8) gives 16 lowercase hex characters. A
// RAND_bytes failure throws runtime_error, which dispatch reports as a 500.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// 32 random bytes, so 64 hex characters.
std::string random_token() { return random_hex(32); }

std::string make_card_key(const std::string& prefix) {
  // 32 symbols without 0/O/1/I, so a byte masked to 5 bits picks one without bias.
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // 16 symbols are written in groups of four joined by dashes, giving prefix +
  // "XXXX-XXXX-XXXX-XXXX" (19 characters after the prefix).
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string key = prefix;
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 4 == 0) key.push_back('-');
    key.push_back(alphabet[buf[i] & 31]);
  }
  return key;
}

// "inst_" followed by 16 hex characters.
std::string make_instance_id() { return "inst_" + random_hex(8); }
std::string make_secret_key() { return random_hex(32); }

std::string day_string(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// tm_isdst = -1 lets mktime work out daylight saving for midnight itself, which can differ from
// the setting in force at t.
int64_t local_midnight(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// For SHA-256, len is 32, so the result is 64 lowercase hex characters; other code compares these
// strings directly (token hashes, installer digests).
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// An empty string or one made only of whitespace gives "".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Checks only the lead-byte form and that the next 1–3 bytes are continuation bytes (10xxxxxx).
// For example, "é" = C3 A9: C3 >> 5 == 6 gives n = 1, and A9 >> 6 == 2 passes. A sequence cut off
// by the end of the text returns false.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) n = 0;
    else if ((c >> 5) == 6) n = 1;
    else if ((c >> 4) == 14) n = 2;
    else if ((c >> 3) == 30) n = 3;
    else return false;
    if (i + n >= s.size() && n > 0) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// Counts every byte that is not a continuation byte and does no validation, so a stray lead byte
// still counts as one character.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c >> 6) != 2) ++n;
  return n;
}

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) >> 6) == 2; }
}  // namespace

// Never splits a character: continuation bytes are skipped before the limit test, so they stay
// with their lead byte. Example: "aé" with max_chars 1 stops at the C3 byte and gives "a".
std::string utf8_prefix(std::string_view s, size_t max_chars) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    if (chars == max_chars) break;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

// Walks back from the end counting lead bytes; "abc" with max_chars 2 gives "bc".
std::string utf8_suffix(std::string_view s, size_t max_chars) {
  size_t chars = 0, i = s.size();
  while (i > 0 && chars < max_chars) {
    --i;
    if (!continuation(s[i])) ++chars;
  }
  // A stray continuation byte at the cut would start the text mid-character.
  while (i < s.size() && continuation(s[i])) ++i;
  return std::string(s.substr(i));
}

// Requires kUsernameMinChars..kUsernameMaxChars characters, valid UTF-8, and no space, ASCII
// control byte or DEL; non-ASCII letters are allowed.
bool valid_username(const std::string& name) {
  size_t n = utf8_length(name);
  if (n < kUsernameMinChars || n > kUsernameMaxChars || !valid_utf8(name)) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// A user name as the log shows it: as typed when it follows the
// user-name rule and holds no character that reads as something else (bidirectional and
// invisible format characters, C1 controls); otherwise quoted, those characters written as
// \u{…}, bytes that are not UTF-8 as \x…, and cut to the longest name there can be.
std::string logged_name(const std::string& name) {
  auto hidden = [](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
  };
  std::string out;
  // Starts from the user-name rule; any escape or cut below clears it, and that is what adds the
  // quotes.
  bool plain = valid_username(name);
  size_t chars = 0;
  // chars counts output characters, each escape counting as one, and the loop stops after
  // kUsernameMaxChars of them.
  for (size_t i = 0; i < name.size() && chars < kUsernameMaxChars; ++chars) {
    auto b = static_cast<unsigned char>(name[i]);
    // Sequence length read from the lead byte; 0 marks a continuation byte or an invalid lead.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // An unusable sequence emits \xNN for this single byte and advances by one, so the bytes after
    // it are judged on their own. A lone 0xFF becomes "\xFF".
    if (n == 0 || i + n > name.size() || !valid_utf8(std::string_view(name).substr(i, n))) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
      plain = false;
      ++i;
      continue;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (hidden(c)) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\u{%04X}", static_cast<unsigned>(c));
      out += esc;
      plain = false;
    } else {
      out.append(name, i, n);
    }
    i += n;
  }
  // The ellipsis is added only when the loop stopped at the character limit with input left over.
  if (out.size() < name.size() && chars >= kUsernameMaxChars) {
    out += "…";
    plain = false;
  }
  return plain ? out : "“" + out + "”";
}

// The trailing space in the last two forms lets callers append the message directly. The
// sub-account form ends in its own suffix instead.
std::string actor_text(const std::string& username, const std::string& role) {
  std::string name = logged_name(username);
  if (role == "sub_account") return name + "（子账号）";
  if (role == "superadmin") return "超级管理员 " + name + " ";
  return name + " ";
}

// Writes to a sibling temp file with a random suffix; O_EXCL makes open fail rather than reuse an
// existing file. The data is fsynced, then renamed over path, so readers see either the old file
// or the complete new one. On any failure the temp file is removed and a 500 is refused.
void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  tmp += ".tmp-" + random_hex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) refuse(500, "文件保存失败");
  size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // EINTR is retried; any other negative or zero result ends the write as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is always released.
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    refuse(500, "文件保存失败");
  }
}

// Turns text into numbers, ignoring a leading v or V. Each piece stops at its first non-digit, and
// a piece stops growing once it reaches 100000000. Examples: "v5.3.0" → [5,3]; "5.3rc1" → [5,3].
static std::vector<int64_t> version_parts(const std::string& v) {
  std::vector<int64_t> parts;
  std::string s = trim(v);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  size_t i = 0;
  // Using <= lets a trailing dot produce an empty final piece, so "5." → [5,0] → [5].
  while (i <= s.size()) {
    size_t dot = s.find('.', i);
    std::string piece = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    int64_t num = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      if (num < 100000000) num = num * 10 + (c - '0');
    }
    parts.push_back(num);
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  while (!parts.empty() && parts.back() == 0) parts.pop_back();
  return parts;
}

// Returns -1, 0 or 1, treating missing parts as 0. Example: "5.10" vs "5.9" compares 10 with 9 and
// returns 1.
int compare_versions(const std::string& a, const std::string& b) {
  auto pa = version_parts(a), pb = version_parts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_version_text(const std::string& v) {
  // Compiled once. It accepts an optional v, then 1 to 4 dot-separated parts of 1–9 digits each:
  // "5.3.0" and "v5" pass; "5.3.0-beta" and "1.2.3.4.5" fail.
  static const std::regex re(R"(^[vV]?\d{1,9}(\.\d{1,9}){0,3}$)");
  return std::regex_match(v, re);
}

// Counts bracket nesting outside string literals, skipping escaped quotes, without parsing.
// "[[1]]" reaches depth 2. It runs on every body before routing.
bool json_too_deep(std::string_view body) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

json parse_body(const Request& req) {
  if (req.body.empty()) refuse(400, "请求体不能为空");
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing;
  // arrays and scalars are then refused as well.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) refuse(400, "请求体必须是 JSON 对象");
  return j;
}

// A missing or null field gives "cannot be empty" and a non-string gives "must be text".
// Whitespace-only text is refused unless allow_empty is set. The length limit counts UTF-8
// characters, and the returned text is untrimmed.
std::string need_string(const json& body, const char* key, const char* label, size_t max_chars, bool allow_empty) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) refuse(400, std::string(label) + "不能为空");
  if (!it->is_string()) refuse(400, std::string(label) + "必须是文本");
  std::string s = it->get<std::string>();
  if (!allow_empty && trim(s).empty()) refuse(400, std::string(label) + "不能为空");
  if (utf8_length(s) > max_chars)
    refuse(400, std::string(label) + "不能超过 " + std::to_string(max_chars) + " 个字符");
  return s;
}

// An absent or null field gives nullopt; empty text is accepted.
std::optional<std::string> opt_string(const json& body, const char* key, const char* label, size_t max_chars) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse(400, std::string(label) + "必须是文本");
  std::string s = it->get<std::string>();
  if (utf8_length(s) > max_chars)
    refuse(400, std::string(label) + "不能超过 " + std::to_string(max_chars) + " 个字符");
  return s;
}

// Integers pass. A float passes only when it is whole: 3.0 gives 3, while 3.5 and numeric strings
// are refused.
int64_t need_int(const json& body, const char* key, const char* label) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) refuse(400, std::string(label) + "不能为空");
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  refuse(400, std::string(label) + "必须是整数");
}

// A missing key and a non-boolean get the same 400.
bool need_bool(const json& body, const char* key, const char* label) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) refuse(400, std::string(label) + "必须是布尔值");
  return it->get<bool>();
}

// Each entry may be a JSON integer or a string made only of a decimal number ("12", not "12a").
// The list must hold 1 to 10000 entries, and duplicates are kept. The messages name card ids
// whatever key is passed.
std::vector<int64_t> need_id_list(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) refuse(400, "card_ids 必须是卡密 ID 数组");
  if (it->empty()) refuse(400, "请至少选择一张卡密");
  if (it->size() > 10000) refuse(400, "一次最多操作 10000 张卡密");
  std::vector<int64_t> ids;
  for (const auto& v : *it) {
    if (v.is_number_integer()) ids.push_back(v.get<int64_t>());
    else if (v.is_string()) {
      try {
        size_t used = 0;
        auto s = v.get<std::string>();
        int64_t n = std::stoll(s, &used);
        if (used != s.size()) throw std::invalid_argument("x");
        ids.push_back(n);
      } catch (const std::logic_error&) {
        refuse(400, "card_ids 必须是卡密 ID 数组");
      }
    } else refuse(400, "card_ids 必须是卡密 ID 数组");
  }
  return ids;
}

// page must be 1..1000000000 and page_size 1..500; an absent or empty parameter keeps the default.
Paging read_paging(const Request& req, int64_t default_size) {
  Paging p;
  p.page_size = default_size;
  auto num = [&](const char* name, int64_t& out, int64_t lo, int64_t hi, const char* label) {
    auto v = req.param(name);
    if (!v || v->empty()) return;
    try {
      size_t used = 0;
      int64_t n = std::stoll(*v, &used);
      if (used != v->size()) throw std::invalid_argument("x");
      if (n < lo || n > hi) refuse(400, std::string(label) + "超出范围");
      out = n;
    } catch (const std::logic_error&) {
      refuse(400, std::string(label) + "必须是整数");
    }
  };
  num("page", p.page, 1, 1000000000, "page");
  num("page_size", p.page_size, 1, 500, "page_size");
  return p;
}

// ---- the application -------------------------------------------------------

App::App(Options o) : opts(std::move(o)) {
  // The directories are created before the database is opened, so a fresh data_dir works.
  std::filesystem::create_directories(opts.data_dir);
  std::filesystem::create_directories(files_dir());
  db.open((opts.data_dir / "sandbox.db").string());
  db.exec(kSchemaSql);
  started_at = now_seconds();
}

// Registration order is route order, and dispatch takes the first route whose pattern and method
// both match.
void register_all(App& app) {
  register_auth(app);
  register_dashboard(app);
  register_cards(app);
  register_software(app);
  register_files(app);
  register_cloud_vars(app);
  register_announcements(app);
  register_blacklist(app);
  register_sub_accounts(app);
  register_logs(app);
  register_docs(app);
  register_operations(app);
  register_cloud_update(app);
}

void App::add(const std::string& method, const std::string& pattern, Handler h, TxMode tx) {
  // The pattern is compiled once here; dispatch uses regex_match, so it must cover the whole path.
  routes.push_back(Route{method, std::regex(pattern), std::move(h), tx});
}

void App::event(const std::string& type, const std::string& message, std::optional<int64_t> owner_id,
                std::optional<int64_t> software_id) {
  // Absent ids are stored as NULL, which is how system-wide events such as cloud-update pushes are
  // recorded.
  db.run("INSERT INTO events(owner_id, software_id, event_type, message, timestamp) VALUES (?,?,?,?,?)",
         {owner_id ? Value(*owner_id) : Value(nullptr), software_id ? Value(*software_id) : Value(nullptr), type,
          message, now_seconds()});
}

void App::event(const Principal& actor, const std::string& type, const std::string& message,
                std::optional<int64_t> software_id) {
  // Prefixes the actor's logged name and files the event under the actor's owner_id.
  event(type, actor_text(actor.username, actor.role) + message, actor.owner_id, software_id);
}

// Expects "Bearer <token>" and looks the token up by its SHA-256 hex, so only hashes are stored.
// An unknown token, an expired one, an inactive user, or an inactive parent account each get 401.
// COALESCE treats a missing parent as active.
Principal App::authenticate(const Request& req) {
  std::string auth = req.header("authorization");
  const std::string prefix = "Bearer ";
  if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0) refuse(401, "未登录或登录已过期");
  std::string token = trim(auth.substr(prefix.size()));
  auto st = db.prepare(
      "SELECT u.id, u.username, u.role, u.parent_id, u.permissions, u.is_active, t.expires_at, "
      "COALESCE(p.is_active, 1) FROM tokens t JOIN users u ON u.id = t.user_id "
      "LEFT JOIN users p ON p.id = u.parent_id WHERE t.token_hash = ?");
  st.bind(1, sha256_hex(token));
  if (!st.step()) refuse(401, "登录已失效，请重新登录");
  if (st.i64(6) <= now_seconds()) refuse(401, "登录已过期，请重新登录");
  if (st.i64(5) == 0 || st.i64(7) == 0) refuse(401, "账号已被停用");
  Principal p;
  p.id = st.i64(0);
  p.username = st.text(1);
  p.role = st.text(2);
  p.parent_id = st.opt_i64(3);
  // Sub-accounts act on their parent's data; every other account owns its own, and handlers scope
  // queries by this value.
  p.owner_id = p.role == "sub_account" && p.parent_id ? *p.parent_id : p.id;
  // Parsed leniently: text that is not a JSON array, or entries that are not strings, leave fewer
  // or no permissions instead of failing the request.
  json perms = json::parse(st.text(4), nullptr, false);
  if (perms.is_array())
    for (auto& x : perms)
      if (x.is_string()) p.permissions.insert(x.get<std::string>());
  return p;
}

Principal App::require_admin(const Request& req) {
  Principal p = authenticate(req);
  if (p.is_sub_account()) refuse(403, "子账号无权执行此操作");
  return p;
}

Principal App::require_superadmin(const Request& req) {
  Principal p = authenticate(req);
  if (!p.is_superadmin()) refuse(403, "仅超级管理员可执行此操作");
  return p;
}

Principal App::require_perm(const Request& req, const std::string& perm) {
  Principal p = authenticate(req);
  if (!p.has(perm)) refuse(403, "没有权限：" + perm);
  return p;
}

Response App::dispatch(Request req) {
  // Checked before routing, so an over-deep body gets 400 even on an unknown path.
  if (json_too_deep(req.body)) return error_response(400, kTooDeepDetail);
  bool path_known = false;
  for (const auto& r : routes) {
    std::smatch m;
    if (!std::regex_match(req.path, m, r.pattern)) continue;
    path_known = true;
    // A path match with the wrong method still sets path_known, which turns the final 404 into a
    // 405.
    if (r.method != req.method) continue;
    // Moved, not copied: an installer upload carries up to 200 MiB.
    req.captures.clear();
    for (size_t i = 1; i < m.size(); ++i) req.captures.push_back(m[i].str());
    try {
      // GET and TxMode::Own handlers run with no surrounding transaction.
      if (r.tx == TxMode::Own || req.method == "GET") return r.handler(*this, req);
      Db::Tx tx(db);
      Response out = r.handler(*this, req);
      // A returned status of 400 or above, or a thrown exception, leaves the transaction
      // uncommitted.
      if (out.status < 400) tx.commit();
      return out;
    } catch (const Refusal& f) {
      return error_response(f.status, f.detail);
    } catch (const std::exception& e) {
      // The failure goes to stderr and to an event. An error while recording the event is
      // swallowed so the 500 still goes out.
      std::fprintf(stderr, "[error] %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      try {
        event("error", "请求处理失败：" + req.method + " " + req.path, std::nullopt);
      } catch (...) {
      }
      return error_response(500, "服务器内部错误");
    }
  }
  if (path_known) return error_response(405, "不支持的请求方法");
  return error_response(404, "接口不存在");
}

}  // namespace vs
