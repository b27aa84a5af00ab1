// Runs a command (the Windows download suite under wine) beside the download routes on a native
// loopback HTTPS server: cpp-httplib needs OpenSSL, which mingw-w64 lacks in Debian. The command
// finds the server in VANTORY_TEST_SERVER (base address) and VANTORY_TEST_SERVER_PEM (its
// certificate); its exit code is this program's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "download_routes.h"

int main(int argc, char** argv) {
  using namespace vantory::test;
  if (argc < 2) {
    std::fprintf(stderr, "usage: download_server COMMAND [ARG...]\n");
    return 2;
  }
  TlsServer server(download_routes);
  setenv("VANTORY_TEST_SERVER", server.url("").c_str(), 1);
  setenv("VANTORY_TEST_SERVER_PEM", server.pem().c_str(), 1);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
