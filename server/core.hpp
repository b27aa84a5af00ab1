// The sandbox's own small request/response model. Resource groups see only this
// header; cpp-httplib stays inside http_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"

namespace vs {

using json = nlohmann::json;

struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string remote_addr;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // keys lower-cased
  std::map<std::string, std::string> form;     // multipart text parts
  std::map<std::string, UploadedFile> files;   // multipart parts that carry a file name
  std::vector<std::string> captures;           // regex groups of the route

  std::optional<std::string> param(const std::string& name) const;
  std::vector<std::string> params(const std::string& name) const;
  std::string header(const std::string& lower_name) const;
  int64_t id(size_t capture = 0) const;  // a numeric path capture
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;  // when set, the body is streamed from this file
};

Response json_response(const json& body, int status = 200);
Response error_response(int status, const json& detail);

// A refused request. Thrown by the checks below and turned into one JSON answer
// with `detail` at the routing boundary, so a handler reads as its happy path.
struct Refusal {
  int status;
  json detail;
};
[[noreturn]] void refuse(int status, const json& detail);

struct Principal {
  int64_t id = 0;
  std::string username;
  std::string role;           // superadmin, admin, sub_account
  int64_t owner_id = 0;       // the account whose business data this one acts on
  std::optional<int64_t> parent_id;
  std::set<std::string> permissions;

  bool is_superadmin() const { return role == "superadmin"; }
  bool is_sub_account() const { return role == "sub_account"; }
  bool has(const std::string& perm) const {
    return role == "admin" || role == "superadmin" || permissions.count(perm) > 0;
  }
};

struct Options {
  std::filesystem::path data_dir;
  int port = 0;
  std::string ready_file;
  std::string demo_password = "vantory123";
  bool test_hooks = false;
  std::vector<std::string> allow_origins;
};

class App;
using Handler = std::function<Response(App&, const Request&)>;

// How a route's changes are made atomic. `Whole`: dispatch runs a changing request
// (anything but GET) in one write transaction, so the handler's checks ("is this row the
// caller's?") and the changes they allow cannot be split by another request. `Own`: the
// handler opens its own transactions, for work that must stay outside the write lock
// (password hashing, large files written to disk, files removed after the commit).
enum class TxMode { Whole, Own };

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  TxMode tx = TxMode::Whole;
};

// Sign-in throttling in memory, by source address and by user name. Failures are free up to a
// number, then each one sets a back-off delay, doubling from 30 s to 15 min, before that source
// or name is given another attempt; kForget without a failure forgets them. The name's delay
// holds only attempts from sources that are failing themselves: no stranger can lock an
// operator out, and a right password from an address that has not been failing always signs in.
// An entry is never dropped while it holds a delay or a running attempt; when the table is full
// of such entries a new key is not counted (its attempts are still counted by the other table).
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeNameFailures = 5;
  static constexpr int kFreeSourceFailures = 20;
  static constexpr auto kFirstDelay = std::chrono::seconds(30);
  static constexpr auto kMaxDelay = std::chrono::minutes(15);
  static constexpr auto kForget = std::chrono::minutes(30);
  static constexpr size_t kMaxEntries = 10000;

  // Takes one attempt, or false while the source (or, for a failing source, the name) waits.
  // Attempts still running count as failures here, so a burst of parallel guesses gets no more
  // through than one after the other would.
  bool begin(const std::string& source, const std::string& name, Clock::time_point now);
  void failed(const std::string& source, const std::string& name, Clock::time_point now);  // ends the attempt
  // Ends the attempt and forgets the name's failures (not the source's: one account of its own
  // must not buy a source fresh guesses at others).
  void succeeded(const std::string& source, const std::string& name);
  void abandoned(const std::string& source, const std::string& name);  // ends the attempt, counts nothing

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point next_allowed{};
    int running = 0;
  };
  using Table = std::unordered_map<std::string, Entry>;
  static Entry* find(Table& table, const std::string& key, Clock::time_point now, bool create);
  static bool open(const Entry& e, int free, Clock::time_point now);
  static void fail(Entry& e, int free, Clock::time_point now);
  std::mutex mu_;
  Table by_source_, by_name_;
};

class App {
 public:
  explicit App(Options opts);

  Options opts;
  Db db;
  std::string base_url;  // https://127.0.0.1:PORT, known once bound
  int64_t started_at = 0;

  std::vector<Route> routes;
  void add(const std::string& method, const std::string& pattern, Handler h, TxMode tx = TxMode::Whole);

  LoginThrottle login_throttle;

  // Authentication and rights. Each refuses with 401/403 and a Chinese `detail`.
  Principal authenticate(const Request& req);
  Principal require_admin(const Request& req);         // admin or superadmin
  Principal require_superadmin(const Request& req);
  Principal require_perm(const Request& req, const std::string& perm);

  // Records one event (type, message, instance) for dashboards, logs and monitor.
  void event(const std::string& type, const std::string& message,
             std::optional<int64_t> owner_id, std::optional<int64_t> software_id = std::nullopt);
  // One done by a signed-in account: in its owner's log, the message led by who did it.
  void event(const Principal& actor, const std::string& type, const std::string& message,
             std::optional<int64_t> software_id = std::nullopt);

  // Last e-mail code per address, for the test hook.
  std::mutex mail_mu;
  std::map<std::string, std::string> last_mail_code;

  std::filesystem::path files_dir() const { return opts.data_dir / "files"; }

  Response dispatch(Request req);
};

// Registration of each resource group.
void register_auth(App&);
void register_dashboard(App&);
void register_cards(App&);
void register_software(App&);
void register_files(App&);
void register_cloud_vars(App&);
void register_announcements(App&);
void register_blacklist(App&);
void register_sub_accounts(App&);
void register_logs(App&);
void register_docs(App&);
void register_operations(App&);
void register_cloud_update(App&);
void register_all(App&);  // every group above, as the server runs

void seed_if_empty(App&);

// Helpers shared by the groups.
int64_t now_seconds();
std::string time_text(int64_t epoch_seconds);  // the server's local time, "YYYY-MM-DD HH:MM:SS"
json time_or_null(const std::optional<int64_t>& t);
std::string random_hex(size_t bytes);
std::string random_token();
std::string sha256_hex(std::string_view data);
json parse_body(const Request& req);  // refuses 400 when not a JSON object
// Bodies nested deeper than this are refused before any handler runs: parsing, dumping and
// freeing a JSON value recurse once per level.
constexpr int kMaxJsonDepth = 32;
inline constexpr const char* kTooDeepDetail = "请求体的 JSON 嵌套过深（最多 32 层）";
bool json_too_deep(std::string_view body);  // counts brackets outside strings, without parsing
int compare_versions(const std::string& a, const std::string& b);  // dotted numbers
bool is_version_text(const std::string& v);
std::string trim(const std::string& s);
bool valid_utf8(std::string_view s);
size_t utf8_length(std::string_view s);
// The first / last max_chars characters, never cut inside one.
std::string utf8_prefix(std::string_view s, size_t max_chars);
std::string utf8_suffix(std::string_view s, size_t max_chars);

// Account texts, counted in characters wherever they are set or checked (sign-in included).
constexpr size_t kUsernameMinChars = 3;
constexpr size_t kUsernameMaxChars = 50;
constexpr size_t kPasswordMinChars = 6;
constexpr size_t kPasswordMaxChars = 128;
// A login name: 3 to 50 characters, none of them blank or control characters.
bool valid_username(const std::string& name);
// A user name as a log message shows it: as it is when it follows the user-name rule and holds
// no character that reads as something else, else quoted with such characters escaped.
std::string logged_name(const std::string& name);
// Who did it, as an event's message begins: "tenant_a ", "staff_a（子账号）", "超级管理员 superadmin ".
std::string actor_text(const std::string& username, const std::string& role);

// Writes a stored file under a temporary name beside it, flushes it to disk and renames
// it into place, so `path` is either absent, the old content or the whole new content.
// Refuses 500 (and leaves nothing behind) when the disk does not take it.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Field readers that refuse with a Chinese `detail` when the type is wrong.
std::string need_string(const json& body, const char* key, const char* label, size_t max_chars,
                        bool allow_empty = false);
std::optional<std::string> opt_string(const json& body, const char* key, const char* label,
                                      size_t max_chars);
int64_t need_int(const json& body, const char* key, const char* label);
bool need_bool(const json& body, const char* key, const char* label);
std::vector<int64_t> need_id_list(const json& body, const char* key = "card_ids");

struct Paging {
  int64_t page = 1;
  int64_t page_size = 20;
  int64_t offset() const { return (page - 1) * page_size; }
};
Paging read_paging(const Request& req, int64_t default_size);

// Generated values: card keys from the secure random source (prefix kept as given),
// instance IDs and signing keys.
std::string make_card_key(const std::string& prefix);
std::string make_instance_id();
std::string make_secret_key();
std::string day_string(int64_t epoch_seconds);  // local YYYY-MM-DD
int64_t local_midnight(int64_t epoch_seconds);

// Machine facts for the monitor.
json machine_snapshot(App& app);

}  // namespace vs
