// vantory-sandbox: a local management server for the demo and the end-to-end tests.
#include <cstdio>
#include <cstring>
#include <exception>

#include <sys/stat.h>

#include "auth.hpp"
#include "server.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: vantory-sandbox --data DIR --port N [--ready-file FILE] [--demo-password P]\n"
               "                       [--test-hooks] [--allow-origin ORIGIN]... [--password-iterations N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The data folder holds password hashes, tokens' digests and the TLS key: nothing the server
  // creates is for other users.
  umask(077);
  // Tests read the [mail] lines as they come.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vs::Options opts;
  bool have_data = false, have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // value() consumes the following argument by advancing i, so the loop does not treat it as a
    // flag; a flag given last with no value exits with status 2.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vantory-sandbox: %s 需要一个值\n", name);
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data") {
      opts.data_dir = value("--data");
      have_data = true;
    } else if (a == "--port") {
      std::string p = value("--port");
      char* end = nullptr;
      // Trailing text is refused because end must reach the terminator: "80x" stops at 'x'. An
      // empty string is refused by the empty() test, and the accepted range is 0 to 65535.
      long n = std::strtol(p.c_str(), &end, 10);
      if (p.empty() || *end != '\0' || n < 0 || n > 65535) {
        std::fprintf(stderr, "vantory-sandbox: 端口无效：%s\n", p.c_str());
        return 2;
      }
      opts.port = static_cast<int>(n);
      have_port = true;
    } else if (a == "--ready-file") {
      opts.ready_file = value("--ready-file");
    } else if (a == "--demo-password") {
      opts.demo_password = value("--demo-password");
      if (opts.demo_password.empty()) {
        std::fprintf(stderr, "vantory-sandbox: --demo-password 不能为空\n");
        return 2;
      }
    } else if (a == "--test-hooks") {
      opts.test_hooks = true;
    } else if (a == "--password-iterations") {
      std::string p = value("--password-iterations");
      char* end = nullptr;
      long n = std::strtol(p.c_str(), &end, 10);
      // The count must fall between kMinPasswordIterations and kPasswordIterations. It is set
      // process-wide while the arguments are read, so it is in place before App is built.
      if (p.empty() || *end != '\0' || n < vs::kMinPasswordIterations || n > vs::kPasswordIterations) {
        std::fprintf(stderr, "vantory-sandbox: 迭代次数无效：%s（%d 到 %d）\n", p.c_str(), vs::kMinPasswordIterations,
                     vs::kPasswordIterations);
        return 2;
      }
      vs::set_password_iterations(static_cast<int>(n));
    } else if (a == "--allow-origin") {
      // This flag may repeat, and each occurrence adds one more origin.
      opts.allow_origins.push_back(value("--allow-origin"));
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "vantory-sandbox: 未知参数 %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // Only --data and --port are required; every other option keeps its default.
  if (!have_data || !have_port) {
    usage();
    return 2;
  }
  try {
    // The folder is made absolute before App copies the options, so the paths built from it no
    // longer depend on the working directory.
    opts.data_dir = std::filesystem::absolute(opts.data_dir);
    vs::App app(opts);
    vs::register_all(app);
    // Routes are registered first, then seeding, then the certificate; run_server's result becomes
    // the exit status.
    vs::seed_if_empty(app);
    auto cert = opts.data_dir / "cert.pem";
    auto key = opts.data_dir / "key.pem";
    vs::ensure_certificate(cert, key);
    return vs::run_server(app, cert, key);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantory-sandbox: %s\n", e.what());
    return 1;
  }
}
