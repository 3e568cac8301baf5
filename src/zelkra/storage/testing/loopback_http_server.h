// Test-only: a small HTTP/1.1 server on 127.0.0.1 that misbehaves on purpose. It answers the
// first `failures` requests with `failure_status` (or drops the connection unanswered when the
// status is 0, or never answers when `stall` is set) and every later request with 200 and the
// body "ok". It records each request's method, target and body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelkra::storage::testing_servers {

class LoopbackHttpServer {
 public:
  struct Behaviour {
    int failures = 0;
    int failure_status = 503;  // 0: close the connection without an answer
    bool stall = false;        // the failing requests get no answer at all
  };
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
  };

  explicit LoopbackHttpServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    for (int fd : stalled_) ::close(fd);
    ::close(listener_);
  }

  std::string url(std::string_view path = "/object") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Reads one request from `fd`; false when the peer closed or the server stops.
  bool read_request(int fd, std::string& buffer, Seen& out) {
    size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd)) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buffer.substr(0, header_end);
    size_t length = 0;
    for (size_t pos = 0; pos < head.size();) {
      const size_t eol = std::min(head.find("\r\n", pos), head.size());
      std::string line = head.substr(pos, eol - pos);
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
      pos = eol + 2;
    }
    while (buffer.size() < header_end + 4 + length) {
      if (!wait_readable(fd)) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    out.method = head.substr(0, sp1);
    out.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    out.body = buffer.substr(header_end + 4, length);
    buffer.erase(0, header_end + 4 + length);
    return true;
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(listener_)) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string buffer;
      Seen request;
      bool keep_open = false;
      while (read_request(fd, buffer, request)) {
        int index;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
          index = static_cast<int>(seen_.size());
        }
        if (index <= behaviour_.failures) {
          if (behaviour_.stall) {
            // Never answered, held open until the server stops; the next connection is served.
            stalled_.push_back(fd);
            keep_open = true;
            break;
          }
          if (behaviour_.failure_status == 0) break;
          respond(fd, behaviour_.failure_status, "failing on purpose");
        } else {
          respond(fd, 200, "ok");
        }
      }
      if (!keep_open) ::close(fd);
    }
  }

  static void respond(int fd, int status, std::string_view body) {
    const std::string text = "HTTP/1.1 " + std::to_string(status) +
                             " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                             std::string(body);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  Behaviour behaviour_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> stalled_;  // touched by the server thread only, then by the destructor
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace zelkra::storage::testing_servers
