// The routes the download table (download_cases.h) is played against, on the loopback HTTPS test
// server (tls_server.h): the Linux suite serves them in process, the Windows suite from a native
// program beside wine.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "download_bodies.h"
#include "tls_server.h"

namespace vantory::test {

// Sends `body` in pieces with a pause between them, announcing its length or not.
inline void serve_slowly(httplib::Response& res, const std::string& body, bool with_length) {
  using namespace std::chrono_literals;
  // Each call sleeps 100 ms and then writes up to 8192 bytes from `offset`. kSlow is 10 × 8192
  // bytes, so it takes ten pieces and about a second, which is what gives the Rising case several
  // intervals.
  auto piece = [&body](size_t offset, httplib::DataSink& sink) {
    std::this_thread::sleep_for(100ms);
    // The min keeps the last piece within the body when its size is not a multiple of 8192.
    size_t n = std::min<size_t>(8192, body.size() - offset);
    sink.write(body.data() + offset, n);
    return true;
  };
  // With a length, httplib passes the running offset itself, so each call continues where the
  // previous write ended.
  if (with_length) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
  } else {
    // The chunked provider's offset argument is ignored here. Progress is kept in a shared counter
    // that every copy of the lambda sees, and once it reaches the body size `sink.done()` ends the
    // stream.
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("application/octet-stream", [piece, sent, &body](size_t, httplib::DataSink& sink) {
      if (*sent >= body.size()) {
        sink.done();
        return true;
      }
      piece(*sent, sink);
      *sent += std::min<size_t>(8192, body.size() - *sent);
      return true;
    });
  }
}

inline void download_routes(httplib::Server& s, TlsServer& self) {
  s.Get("/file", [](const auto&, auto& res) { res.set_content(kBody, "application/octet-stream"); });
  s.Get("/big", [](const auto&, auto& res) { res.set_content(kBig, "application/octet-stream"); });
  s.Get("/small", [](const auto&, auto& res) { res.set_content(kSmall, "application/octet-stream"); });
  s.Get("/slow", [](const auto&, auto& res) { serve_slowly(res, kSlow, true); });
  s.Get("/no-length", [](const auto&, auto& res) { serve_slowly(res, kSlow, false); });
  s.Get("/missing", [](const auto&, auto& res) { res.status = 404; });
  // A status with no standard reason phrase, which the client reports as "599 <unknown status
  // code>".
  s.Get("/odd-status", [](const auto&, auto& res) { res.status = 599; });
  // An absolute redirect back to this server's own https address of /file.
  s.Get("/to-https", [&self](const auto&, auto& res) { res.set_redirect(self.url("/file"), 302); });
  // A relative redirect to /to-https, so this route takes two hops before reaching /file.
  s.Get("/to-relative", [](const auto&, auto& res) { res.set_redirect("/to-https", 301); });
  s.Get("/to-http", [&self](const auto&, auto& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(self.port()) + "/file", 302);
  });
  // An unclosed IPv6 bracket makes the target unparseable as an address.
  s.Get("/to-malformed", [](const auto&, auto& res) { res.set_redirect("https://[::1/file", 302); });
  // Redirects to itself forever. The table expects the client to stop at "Maximum (10) redirects
  // followed".
  s.Get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop", 302); });
  s.Get("/truncated", [](const auto&, auto& res) {
    // Content-Length announces all of kBody (307200 bytes). The first call writes the first
    // 153600, and the next call, at offset 153600, returns false, cutting the connection mid-body.
    res.set_content_provider(kBody.size(), "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= kBody.size() / 2) return false;  // drop the connection half way
      sink.write(kBody.data() + offset, kBody.size() / 2);
      return true;
    });
  });
  s.Get("/stall-body", [&self](const auto&, auto& res) {
    // Sends the first 1000 bytes. The next call comes at a non-zero offset, calls self.gate() and
    // then fails, so the client sees the body stop after 1000 bytes while its kStallMs stall timer
    // runs.
    res.set_content_provider(kBody.size(), "application/octet-stream", [&self](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        self.gate();
        return false;
      }
      sink.write(kBody.data(), 1000);
      return true;
    });
  });
  s.Get("/stall-head", [&self](const auto&, auto& res) {
    // The handler calls self.gate() before setting any status, so no response head is sent while
    // it waits.
    self.gate();
    res.status = 204;
  });
}

}  // namespace vantory::test
