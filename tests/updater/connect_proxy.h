// A minimal HTTP CONNECT proxy on a free loopback port that records the targets it tunnels to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantory::test {

// One thread accepts clients and one thread per client runs a tunnel; open_fds_, tunnels_ and
// targets_ are shared between them under mutex_.
class ConnectProxy {
public:
  ConnectProxy() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the system choose a free port; getsockname then reads back the port
    // it chose.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail so its thread returns. Every
  // client and upstream socket is then shut down so each tunnel's recv or poll returns. The
  // threads are taken out under the lock but joined outside it, since tunnels take that same lock.
  ~ConnectProxy() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    std::vector<std::thread> tunnels;
    {
      std::lock_guard l(mutex_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
      tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard l(mutex_);
    return targets_;
  }

private:
  void accept_loop() {
    for (;;) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard l(mutex_);
      open_fds_.push_back(client);
      tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  void tunnel(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // "CONNECT host:port HTTP/1.1"
    if (!head.starts_with("CONNECT ")) return;
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr);
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard l(mutex_);
      // The target is recorded before the connect, so a test sees what was asked for even when the
      // connection fails.
      targets_.push_back(target);
      open_fds_.push_back(upstream);
    }
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (;;) {
      // Each readable side is copied to the other. A closed side, a read error or a short send
      // shuts down both sockets, so the other end notices too.
      if (poll(fds, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          shutdown(client, SHUT_RDWR);
          shutdown(upstream, SHUT_RDWR);
          return;
        }
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> targets_;
};

}  // namespace vantory::test
