// The HTTP framing around the routes: bodies without a length, bodies that stop arriving,
// held connections, body limits counted on what arrives, ranges, nesting, multipart parts.
// Requests are written byte for byte on a raw TLS connection where a client library would
// correct the framing itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "harness.hpp"

namespace sbt {
namespace {

// Compresses in one deflate call. Window bits 15 + 16 select the gzip wrapper over the zlib one.
// The buffer is deflateBound plus a margin, so Z_FINISH completes in one pass, and it is then cut
// to total_out. Return codes are not checked.
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Encodes the body in HTTP/1.1 chunked form with hexadecimal sizes. For example, 100000 bytes with
// a piece of 65536 give a chunk headed "10000" and then one headed "86a0" (34464 bytes). An empty
// body gives only the closing "0" chunk and blank line.
std::string chunked(const std::string& body, size_t piece = 64 * 1024) {
  std::string out;
  char size[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    size_t n = std::min(piece, body.size() - i);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(i, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// extra must already end each header line with CRLF. The final CRLF ends the head, and no body
// length is added, so the body framing is exactly what the caller writes.
std::string head(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& extra = "") {
  std::string h = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
  return h + extra + "\r\n";
}

// All tests in this suite share one Sandbox and one tenant token, created once and deleted after
// the last test. Each test must therefore tolerate data the others have changed.
class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb = new Sandbox();
    tenant = new std::string(sb->login("tenant_a"));
  }
  static void TearDownTestSuite() {
    delete sb;
    delete tenant;
  }
  static Sandbox* sb;
  static std::string* tenant;
};
Sandbox* Framing::sb = nullptr;
std::string* Framing::tenant = nullptr;

TEST_F(Framing, ABodylessPostIsAnEmptyBodyAndTheConnectionGoesOn) {
  int64_t card = sb->get("/api/desktop/cards?page_size=1", *tenant).body["items"][0]["id"];
  RawConnection c(*sb);
  // What `curl -X POST` sends: no Content-Length, no chunks. The connection then goes on.
  // (Each request waits for the answer before it: httplib 0.11 does not see a request that
  // arrived in the same TLS record as the one before.)
  c.send(head("POST", "/api/desktop/cards/" + std::to_string(card) + "/reset-hwid", *tenant));
  auto reset = c.read_reply();
  EXPECT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.body.value("message", ""), "已重置机器码");
  c.send(head("POST", "/api/packer_login", ""));
  auto login = c.read_reply();
  // A 400 from the login route itself shows the server read an empty body and stayed in step with
  // the connection.
  EXPECT_EQ(login.status, 400) << "the route's own answer to an empty body: " << login.raw;
  // The third request on the same connection shows it was kept open after the bodiless requests.
  c.send(head("GET", "/api/desktop/dashboard", *tenant));
  auto dashboard = c.read_reply();
  EXPECT_EQ(dashboard.status, 200) << dashboard.raw;
  EXPECT_TRUE(dashboard.body.contains("total_cards"));
}

TEST_F(Framing, ABodyThatStopsArrivingIsGivenUpWithA408) {
  // Each case starts a body and stops sending: one case never sends the last chunk, the other
  // announces 100 bytes and sends fewer.
  const std::string cases[] = {
      head("POST", "/api/packer_login", "", "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n",  // no last chunk
      head("POST", "/api/packer_login", "", "Content-Length: 100\r\n") + "{\"username\":",
  };
  for (const auto& bytes : cases) {
    RawConnection c(*sb);
    c.send(bytes);
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 408) << r.raw;
    EXPECT_FALSE(r.body.value("detail", "").empty()) << r.raw;
    // After an unfinished body the position in the stream is unknown, so the server must close the
    // connection.
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // The server still answers on a new connection afterwards.
  EXPECT_EQ(sb->get("/api/desktop/dashboard", *tenant).status, 200);
}

TEST_F(Framing, HeldRequestsDoNotOccupyTheWorkersOfOthers) {
  // Each held request keeps the server waiting: one more byte every half second, never the end.
  const std::string starts[] = {
      "POST /api/packer_login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
      head("POST", "/api/packer_login", "", "Content-Length: 100000\r\nContent-Type: application/json\r\n") + "{",
      head("POST", "/api/packer_login", "", "Transfer-Encoding: chunked\r\n"),
  };
  // Each drip matches starts[i % 3]: a header byte, one body byte, or a one-byte chunk, so none of
  // them ever completes its request.
  const std::string drips[] = {"a", " ", "1\r\n \r\n"};
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawConnection>(*sb));
    held.back()->send(starts[i % 3]);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (size_t i = 0; i < held.size(); ++i) held[i]->send(drips[i % 3]);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // A fresh connection while they are held: its handshake and both answers must come.
  Reply dashboard, login;
  // Any exception from the fresh connection becomes a failure here. If it escaped, stop would
  // never be set and the still-joinable drip thread would call std::terminate.
  try {
    RawConnection c(*sb);
    std::string body = R"({"username":"tenant_b","password":"vantory123"})";
    c.send(head("GET", "/api/desktop/dashboard", *tenant));
    dashboard = c.read_reply(30);
    c.send(head("POST", "/api/packer_login", "", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    login = c.read_reply(30);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The drip thread is stopped and joined before any check can end the test.
  stop = true;
  drip.join();
  EXPECT_EQ(dashboard.status, 200) << "answered while 64 requests were held";
  EXPECT_TRUE(login.body.is_object() && login.body.value("code", -1) == 0) << login.raw;
  int still_held = 0;
  // Counts the held connections the server has not closed.
  for (auto& c : held) still_held += c->closed_by_server(0) ? 0 : 1;
  EXPECT_EQ(still_held, 64) << "the held requests were still being read when the others were answered";
}

TEST_F(Framing, BodyLimitsCountTheBytesReceivedAndDecoded) {
  // The username alone is 9 MiB, over the 8 MB limit. Repeated 'a' compresses to very little, so
  // the gzip rows test the limit on the decoded size.
  const std::string big = "{\"username\":\"" + std::string(9 * 1024 * 1024, 'a') + "\",\"password\":\"x\"}";
  const std::string good = R"({"username":"tenant_a","password":"vantory123"})";
  auto with_length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
  struct Row {
    std::string name, headers, body;
    int status;
    // An empty detail means any non-empty explanation is accepted.
    std::string detail = {};  // the whole refusal, where it matters
  };
  const std::string too_big = "请求体过大，超过 8MB 限制", bad_length = "Content-Length 无效";
  const Row rows[] = {
      // Refused from the head alone, before a byte of the body is read.
      {"a length over 8 MB announced", "Content-Length: " + std::to_string(8 * 1024 * 1024 + 1) + "\r\n", "", 413, too_big},
      {"a length that is not a number", "Content-Length: 12abc\r\n", "{}", 400, bad_length},
      {"a negative length", "Content-Length: -1\r\n", "{}", 400, bad_length},
      {"a length in hexadecimal", "Content-Length: 0x2\r\n", "{}", 400, bad_length},
      {"a length past 64 bits", "Content-Length: 99999999999999999999999\r\n", "{}", 400, bad_length},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 2\r\n", "{}", 400,
       "请求头 Content-Length 或 Transfer-Encoding 重复"},
      {"chunked over 8 MB", "Transfer-Encoding: chunked\r\n", chunked(big), 413},
      {"gzip inflating past 8 MB", "Content-Encoding: gzip\r\n" + with_length(gzip(big)), gzip(big), 413},
      {"chunked gzip inflating past 8 MB", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked(gzip(big), 1000), 413},
      {"gzip within the limit", "Content-Encoding: gzip\r\n" + with_length(gzip(good)), gzip(good), 200},
      {"chunked within the limit", "Transfer-Encoding: chunked\r\n", chunked(good, 7), 200},
      {"gzip with bytes after its end", "Content-Encoding: gzip\r\n" + with_length(gzip(good) + "xx"),
       gzip(good) + "xx", 400},
      {"an encoding the server does not know", "Content-Encoding: compress\r\n" + with_length(good), good, 415},
      {"both a length and chunks", "Transfer-Encoding: chunked\r\n" + with_length(chunked(good)), chunked(good), 400},
      {"a transfer coding other than chunked", "Transfer-Encoding: gzip\r\n", gzip(good), 400},
  };
  // Each row gets a new connection, because a refusal may close it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(*sb);
    c.send(head("POST", "/api/packer_login", "", "Content-Type: application/json\r\n" + row.headers) + row.body);
    auto r = c.read_reply();
    EXPECT_EQ(r.status, row.status) << r.raw.substr(0, 300);
    // Rows expected to succeed must actually log in, which is code 0.
    if (row.status == 200) EXPECT_EQ(r.body.value("code", -1), 0) << r.raw;
    else if (!row.detail.empty()) EXPECT_EQ(r.body.value("detail", ""), row.detail) << r.raw.substr(0, 300);
    else EXPECT_FALSE(r.body.value("detail", "").empty()) << r.raw.substr(0, 300);
  }

  // An upload is counted the same way; its parser needs the length up front.
  std::string sa = sb->login("superadmin");
  // One multipart part with boundary "b". It is sent chunked, so no length is known up front.
  std::string part = "--b\r\nContent-Disposition: form-data; name=\"upload_file\"; filename=\"a.exe\"\r\n\r\nMZ\r\n--b--\r\n";
  RawConnection c(*sb);
  c.send(head("POST", "/api/desktop/superadmin/cloud-update/upload", sa,
              "Content-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n") +
         chunked(part));
  auto r = c.read_reply();
  // 411 means a length is required.
  EXPECT_EQ(r.status, 411) << r.raw;
  EXPECT_EQ(sb->get("/api/desktop/dashboard", *tenant).status, 200) << "the server lives on";
}

// httplib's parser drops these header lines before any handler sees them, and the body they
// announce would then be read as the next request on the connection.
TEST_F(Framing, AHeaderThatHttplibWouldDropIsRefused) {
  // The "body": a whole request of its own, which must never be answered.
  const std::string smuggled = head("GET", "/api/desktop/dashboard", *tenant);
  // Used by the row whose header line ends in a bare LF instead of CRLF.
  const std::string length = "Content-Length: " + std::to_string(smuggled.size());
  struct Row {
    std::string name, header, detail;
  };
  // Each row holds a header line that is malformed or empty. The request head is followed by a
  // whole second request as the body.
  const Row rows[] = {
      {"an empty length", "Content-Length:\r\n", "Content-Length 无效"},
      {"a length of white space only", "Content-Length: \t \r\n", "Content-Length 无效"},
      {"an empty transfer coding", "Transfer-Encoding:\r\n", "只支持 chunked 传输编码"},
      {"white space before the colon", "Content-Length : " + std::to_string(smuggled.size()) + "\r\n",
       "请求头的名称与冒号之间不能有空白"},
      {"a line ended without its CR", length + "\n", "请求头的每一行须以 CRLF 结尾"},
      {"a folded continuation line", "X-Note: a\r\n " + length + "\r\n", "请求头格式错误"},
      {"a line without a colon", "Content-Length\r\n", "请求头格式错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(*sb);
    c.send(head("POST", "/api/packer_login", "", "Content-Type: application/json\r\n" + row.header) + smuggled);
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body.value("detail", ""), row.detail) << r.raw;
    EXPECT_EQ(r.header("Connection"), "close");
    // The server must close the connection without answering the request that followed.
    EXPECT_TRUE(c.closed_by_server()) << "the request after the head was answered too";
  }
  // An empty value of any other header is no framing and is taken as it always was.
  RawConnection c(*sb);
  // Empty values of non-framing headers must still be accepted.
  c.send(head("GET", "/api/desktop/dashboard", *tenant, "Accept-Encoding:\r\nX-Empty: \r\n"));
  EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(Framing, DeeplyNestedJsonIsRefusedBeforeAnyHandler) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<std::string, std::string> bodies[] = {
      {"/api/desktop/sub-accounts", R"({"username":"x","permissions":)" + deep + "}"},
      {"/api/packer_login", R"({"username":)" + deep + "}"},
      {"/api/desktop/cards/batch", std::string(40, '{')},
  };
  for (const auto& [path, body] : bodies) {
    RawConnection c(*sb);
    c.send(head("POST", path, *tenant, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body.value("detail", ""), "请求体的 JSON 嵌套过深（最多 32 层）") << r.raw.substr(0, 200);
  }
  // A value the server refuses is named, never echoed back whole.
  json nested = "x";
  // Twenty arrays inside permissions and the outer object stay under the 32-level limit, so the
  // route itself refuses the value. The reply must not contain "[[", meaning the value is not
  // echoed.
  for (int i = 0; i < 20; ++i) nested = json::array({nested});
  auto r = sb->post("/api/desktop/sub-accounts",
                    {{"username", "staff_deep"}, {"email", "a@example.com"}, {"password", "secret12"},
                     {"code", "000000"}, {"permissions", json::array({nested})}},
                    *tenant);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.raw.find("[["), std::string::npos) << r.raw;
  EXPECT_EQ(sb->get("/api/desktop/dashboard", *tenant).status, 200);
}

TEST_F(Framing, JsonAnswersIgnoreRange) {
  // A Range header of about 8000 characters listing many overlapping ranges.
  std::string ranges = "bytes=0-";
  while (ranges.size() < 8000) ranges += ",0-";
  auto whole = sb->get("/api/desktop/cards?page_size=500", *tenant);
  auto ranged = sb->get("/api/desktop/cards?page_size=500", *tenant, {{"Range", ranges}});
  EXPECT_EQ(ranged.status, 200);
  // Byte-identical answers with no Content-Range show the Range header was ignored.
  EXPECT_EQ(ranged.raw.size(), whole.raw.size());
  EXPECT_EQ(ranged.body, whole.body);
  EXPECT_EQ(ranged.header("Content-Range"), "");
  // A single valid range is ignored too.
  auto one = sb->get("/api/desktop/dashboard", *tenant, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_TRUE(one.body.contains("total_cards"));
}

TEST_F(Framing, UploadsTakeExactlyOneFile) {
  // The software used is the first file-distribution software in the tenant's list.
  std::string fd = std::to_string(sb->get("/api/desktop/file-distribution-software", *tenant).body[0]["id"].get<int64_t>());
  auto before = sb->get("/api/desktop/lua-scripts?software_id=" + fd, *tenant).body.size();
  auto two = sb->multipart("/api/desktop/lua-scripts/upload",
                           {{"software_id", fd, ""}, {"upload_file", "a=1", "a.lua"}, {"upload_file", "b=2", "b.lua"}},
                           *tenant);
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body.value("detail", ""), "只能上传一个文件");
  // A refused upload stores nothing.
  EXPECT_EQ(sb->get("/api/desktop/lua-scripts?software_id=" + fd, *tenant).body.size(), before);
  std::string sa = sb->login("superadmin");
  auto installers = sb->multipart("/api/desktop/superadmin/cloud-update/upload",
                                  {{"upload_file", "MZ1", "a.exe"}, {"other_file", "MZ2", "b.exe"}}, sa);
  EXPECT_EQ(installers.status, 400);
  EXPECT_EQ(installers.body.value("detail", ""), "只能上传一个文件");
}

// Both public downloads stream a file from disk; each answers one range at most.
TEST_F(Framing, DownloadsAnswerOneRangeAtMost) {
  std::string content;
  // The content is the numbers 0,1,2,… cut to exactly 1000 bytes, so every byte offset is
  // identifiable.
  for (int i = 0; content.size() < 1000; ++i) content += std::to_string(i) + ",";
  content.resize(1000);
  std::string fd = std::to_string(sb->get("/api/desktop/file-distribution-software", *tenant).body[0]["id"].get<int64_t>());
  auto script = sb->multipart("/api/desktop/lua-scripts/upload",
                              {{"software_id", fd, ""}, {"version", "range-1", ""}, {"upload_file", content, "r.lua"}},
                              *tenant);
  ASSERT_EQ(script.status, 201) << script.raw;
  std::string sa = sb->login("superadmin");
  auto installer = sb->multipart("/api/desktop/superadmin/cloud-update/upload", {{"upload_file", content, "r.exe"}}, sa);
  ASSERT_EQ(installer.status, 200) << installer.raw;
  auto path_of = [](const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); };
  std::string multi = "bytes=0-";
  while (multi.size() < 8000) multi += ",0-";
  struct Row {
    std::string range;
    int status;
    std::string content_range;
    size_t from, to;  // the bytes answered, [from, to)
  };
  const Row rows[] = {
      {"bytes=0-299", 206, "bytes 0-299/1000", 0, 300},
      {"bytes=300-", 206, "bytes 300-999/1000", 300, 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 1000},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 1000},
      {"bytes=0-299,300-", 200, "", 0, 1000},
      {multi, 200, "", 0, 1000},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-400", 416, "", 0, 0},  // refused by cpp-httplib's own Range parser, before routing
  };
  // Both public downloads must answer every row the same way.
  for (const auto& url : {path_of(script.body["file_url"]), path_of(installer.body["url"])}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(url + " " + row.range.substr(0, 40));
      // These downloads are fetched without a token.
      auto r = sb->get(url, "", {{"Range", row.range}});
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.header("Content-Range"), row.content_range);
      if (row.status != 416) {
        // The bytes answered must be exactly content[from, to).
        EXPECT_EQ(r.raw, content.substr(row.from, row.to - row.from));
        EXPECT_EQ(r.header("Content-Length"), std::to_string(row.to - row.from));
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      }
    }
  }
}

}  // namespace
}  // namespace sbt
