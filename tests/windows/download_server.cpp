// Runs a command (the Windows download suite under wine) beside the download routes on a native
// loopback HTTPS server: cpp-httplib needs OpenSSL, which mingw-w64 lacks in Debian. The command
// finds the server in VANTORY_TEST_SERVER (base address) and VANTORY_TEST_SERVER_PEM (its
// certificate); its exit code is this program's.
//
// For the signature rule it also serves installers signed here with two throwaway keys (mingw has
// no OpenSSL to sign with either): signature_cases below /signed, and, with
// --sign-program FILE, that program signed for 5.2.4 at /signed/program. The keys' public halves
// are in VANTORY_TEST_UPDATE_KEY (the one the suite trusts) and VANTORY_TEST_OTHER_KEY, in hex.
//
// VANTORY_TEST_SERVER_SEEN names a file (a path of this machine) that gets each request's path as
// it arrives, before its handler runs (which may stall): a test under wine waits on it to know
// that the program's download is under way.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "download_routes.h"
#include "signing.h"
#include "text.h"

int main(int argc, char** argv) {
  using namespace vantory::test;
  int first = 1;
  std::string program;
  if (argc > 2 && std::strcmp(argv[1], "--sign-program") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream whole;
    whole << in.rdbuf();
    program = whole.str();
    if (!in || program.empty()) {
      std::fprintf(stderr, "download_server: cannot read %s\n", argv[2]);
      return 2;
    }
    first = 3;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: download_server [--sign-program FILE] COMMAND [ARG...]\n");
    return 2;
  }
  const TestKey ours, theirs;
  std::map<std::string, std::string> signed_files;
  for (auto& [path, content] : signature_cases(bytes(200 * 1024, 5), ours, theirs)) signed_files["/signed" + path] = content;
  if (!program.empty()) signed_files["/signed/program"] = signed_file(program, ours, "5.2.4");

  char seen[] = "/tmp/vantory-seen-XXXXXX";
  int fd = mkstemp(seen);
  if (fd < 0) return 2;
  close(fd);
  std::mutex seen_mutex;
  TlsServer server([&](httplib::Server& s, TlsServer& self) {
    download_routes(s, self);
    for (const auto& [path, content] : signed_files)
      s.Get(path, [&content](const auto&, auto& res) { res.set_content(content, "application/octet-stream"); });
    s.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(seen_mutex);
      if (FILE* f = std::fopen(seen, "a")) {
        std::fprintf(f, "%s\n", req.path.c_str());
        std::fclose(f);
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  });
  setenv("VANTORY_TEST_SERVER_SEEN", seen, 1);
  setenv("VANTORY_TEST_SERVER", server.url("").c_str(), 1);
  setenv("VANTORY_TEST_SERVER_PEM", server.pem().c_str(), 1);
  setenv("VANTORY_TEST_UPDATE_KEY", vantory::hex_lower(ours.pub).c_str(), 1);
  setenv("VANTORY_TEST_OTHER_KEY", vantory::hex_lower(theirs.pub).c_str(), 1);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[first], argv + first);
    std::perror(argv[first]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  unlink(seen);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
