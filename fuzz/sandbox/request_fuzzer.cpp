// One request as the HTTP layer hands it on, run against a sandbox seeded once per process:
// the framing decisions (lengths, transfer and content codings), the body collected and decoded
// within its limits, multipart parts, the JSON nesting check, every route for every role, and
// the range a download answers; and the raw head, as the connection watches it.
//
// Input: one byte choosing the caller (none, superadmin, tenant_a, staff_a, staff_none) and how
// the body arrives in pieces, then "METHOD TARGET\n", header lines "Name: value\n", an empty line
// and the body. "@SCRIPT@" in the target stands for a seeded script's download path.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core.hpp"
#include "http_intake.hpp"

namespace {

vs::App* g_app = nullptr;
std::string g_tokens[5];
std::string g_script_path;

vs::Response call(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = "") {
  vs::Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.remote_addr = "127.0.0.1";
  if (!token.empty()) r.headers["authorization"] = "Bearer " + token;
  return g_app->dispatch(std::move(r));
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// A small multipart splitter standing in for httplib's parser: it hands the parts to the same
// PartCollector the server uses.
bool feed_multipart(vs::PartCollector& parts, const std::string& content_type, const std::string& body) {
  auto b = content_type.find("boundary=");
  if (b == std::string::npos) return false;
  std::string delimiter = "--" + content_type.substr(b + 9);
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return true;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return false;
    std::string head = body.substr(pos, head_end - pos);
    auto field = [&](const std::string& key) {
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      auto start = k + key.size() + 2, end = head.find('"', start);
      return end == std::string::npos ? std::string() : head.substr(start, end - start);
    };
    size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return false;
    if (!parts.begin(field("name"), field("filename"), "application/octet-stream")) return false;
    if (!parts.data(body.data() + head_end + 4, next - head_end - 4)) return false;
    pos = next + 2;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vantory-fuzz-sandbox-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  vs::Options opts;
  opts.data_dir = tmpl;
  g_app = new vs::App(opts);
  g_app->base_url = "https://127.0.0.1:8443";
  vs::register_all(*g_app);
  vs::seed_if_empty(*g_app);
  const char* users[] = {"", "superadmin", "tenant_a", "staff_a", "staff_none"};
  for (int i = 1; i < 5; ++i) {
    auto r = call("POST", "/api/packer_login",
                  vs::json{{"username", users[i]}, {"password", opts.demo_password}}.dump());
    g_tokens[i] = vs::json::parse(r.body).value("token", "");
  }
  auto fd = vs::json::parse(call("GET", "/api/desktop/file-distribution-software", "", g_tokens[2]).body);
  auto sid = std::to_string(fd.at(0).at("id").get<int64_t>());
  vs::Request list;
  list.method = "GET";
  list.path = "/api/desktop/lua-scripts";
  list.query.emplace("software_id", sid);
  list.headers["authorization"] = "Bearer " + g_tokens[2];
  auto url = vs::json::parse(g_app->dispatch(list).body).at(0).at("file_url").get<std::string>();
  g_script_path = url.substr(g_app->base_url.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  int role = data[0] % 5;
  size_t piece = 1 + (data[0] >> 3) * 97;  // how the body arrives: 1 to 3008 bytes at a time
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto line_end = text.find('\n');
  if (line_end == std::string::npos) return 0;
  std::string first = text.substr(0, line_end);
  auto space = first.find(' ');
  if (space == std::string::npos) return 0;
  vs::Request req;
  req.method = first.substr(0, space);
  std::string target = first.substr(space + 1);
  if (auto at = target.find("@SCRIPT@"); at != std::string::npos) target.replace(at, 8, g_script_path);
  auto q = target.find('?');
  req.path = percent_decode(target.substr(0, q));
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t i = 0;
    while (i <= query.size()) {
      size_t amp = query.find('&', i);
      std::string pair = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
      auto eq = pair.find('=');
      if (!pair.empty())
        req.query.emplace(percent_decode(pair.substr(0, eq)),
                          eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
      if (amp == std::string::npos) break;
      i = amp + 1;
    }
  }
  req.remote_addr = "127.0.0.1";

  std::multimap<std::string, std::string> headers;
  size_t pos = line_end + 1;
  for (;;) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) return 0;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace(name, vs::trim(line.substr(colon + 1)));
  }
  // The head as the connection reads it, in the body's pieces: once as given (lines ended by LF
  // alone, which the server refuses) and once with each line ended by CRLF, as clients send it.
  // A head the server refuses goes no further.
  {
    std::string raw = text.substr(0, pos), crlf;
    for (char ch : raw) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    vs::HeadWatch as_given, sent;
    for (size_t i = 0; i < raw.size(); i += piece) as_given.feed(raw.data() + i, std::min(piece, raw.size() - i));
    for (size_t i = 0; i < crlf.size(); i += piece) sent.feed(crlf.data() + i, std::min(piece, crlf.size() - i));
    if (!sent.done()) __builtin_trap();  // the empty line ends every head
    if (sent.refusal()) return 0;
  }
  if (role > 0 && !headers.count("authorization")) headers.emplace("authorization", "Bearer " + g_tokens[role]);
  for (const auto& [k, v] : headers) req.headers[k] = v;
  std::string body = text.substr(pos);

  auto plan = vs::plan_body(req.method, req.path, headers);
  if (std::holds_alternative<vs::Refusal>(plan)) return 0;
  const auto& p = std::get<vs::BodyPlan>(plan);
  if (p.has_body && p.multipart) {
    vs::PartCollector parts(p.limits);
    parts.expect(body.size());
    if (!feed_multipart(parts, req.header("content-type"), body)) return 0;
    parts.move_into(req);
  } else if (p.has_body) {
    vs::BodyCollector collector(p.encoding, p.limits.body, p.limits.body_detail);
    for (size_t i = 0; i < body.size(); i += piece)
      if (!collector.feed(body.data() + i, std::min(piece, body.size() - i))) return 0;
    if (!collector.finish()) return 0;
    req.body = collector.take_body();
  }

  std::string range = req.header("range"), if_range = req.header("if-range");
  vs::Response res = g_app->dispatch(std::move(req));
  if (res.status < 100 || res.status > 599) __builtin_trap();
  if (!res.file.empty()) {
    std::error_code ec;
    auto file_size = std::filesystem::file_size(res.file, ec);
    if (!ec) {
      auto c = vs::choose_range(range, if_range, file_size);
      if (c.kind == vs::RangeChoice::part && (c.length == 0 || c.first + c.length > file_size)) __builtin_trap();
    }
  } else if (res.status >= 400 && res.content_type.find("json") != std::string::npos) {
    // Every refusal is a JSON object with a detail.
    auto j = vs::json::parse(res.body, nullptr, false);
    if (!j.is_object() || !j.contains("detail")) __builtin_trap();
  }
  return 0;
}
