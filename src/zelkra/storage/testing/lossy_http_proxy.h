// Test-only: an HTTP/1.1 proxy on 127.0.0.1 in front of a local test server that forwards
// every request and can drop chosen replies: the server applies the request, and the client
// sees its connection closed without an answer, as when a reply is lost on the way back.
// Connections carry one request each; requests are served one at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zelkra::storage::testing_servers {

class LossyHttpProxy {
 public:
  // `upstream` is the server's base URL, "http://127.0.0.1:PORT".
  explicit LossyHttpProxy(std::string_view upstream)
      : upstream_port_(static_cast<uint16_t>(
            std::stoi(std::string(upstream.substr(upstream.rfind(':') + 1))))) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LossyHttpProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next request with this method whose target contains `part` reaches the server, and
  // its reply is dropped.
  void lose_next_reply(std::string method, std::string part) {
    std::lock_guard lock(mutex_);
    lose_method_ = std::move(method);
    lose_part_ = std::move(part);
  }
  // Replies dropped so far.
  int lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Appends what arrives on `fd`; false at the end of the stream or when the proxy stops.
  bool receive(int fd, std::string& buffer) {
    if (!wait_readable(fd)) return false;
    char chunk[8192];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // One whole request: its head (without the blank line) with "Connection: close" in place
  // of any connection header, and its body. False when the client went away.
  bool read_request(int fd, std::string& head, std::string& body) {
    std::string buffer;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(fd, buffer)) return false;
    }
    size_t length = 0;
    std::string rewritten;
    for (size_t pos = 0; pos < end;) {
      const size_t eol = std::min(buffer.find("\r\n", pos), end);
      const std::string line = buffer.substr(pos, eol - pos);
      const std::string low = lower(line);
      if (low.starts_with("content-length:")) length = std::stoul(line.substr(15));
      if (!low.starts_with("connection:")) rewritten += line + "\r\n";
      pos = eol + 2;
    }
    head = rewritten + "Connection: close";
    while (buffer.size() < end + 4 + length) {
      if (!receive(fd, buffer)) return false;
    }
    body = buffer.substr(end + 4, length);
    return true;
  }

  // Sends the request to the server and reads its reply to the end (the server closes).
  std::string forward(const std::string& head, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(upstream_port_);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = head + "\r\n\r\n" + body;
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      while (receive(fd, reply)) {
      }
    }
    ::close(fd);
    // The client must not keep this connection: the proxy closes it after the reply.
    const size_t status_end = reply.find("\r\n");
    const size_t head_end = reply.find("\r\n\r\n");
    if (status_end != std::string::npos && head_end != std::string::npos &&
        lower(reply.substr(0, head_end)).find("\r\nconnection:") == std::string::npos) {
      reply.insert(status_end + 2, "Connection: close\r\n");
    }
    return reply;
  }

  bool take_loss(const std::string& head) {
    std::lock_guard lock(mutex_);
    if (lose_part_.empty() || !head.starts_with(lose_method_ + " ")) return false;
    const std::string target = head.substr(0, head.find("\r\n"));
    if (target.find(lose_part_) == std::string::npos) return false;
    lose_part_.clear();
    ++lost_;
    return true;
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(listener_)) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string head;
      std::string body;
      if (read_request(fd, head, body)) {
        const std::string reply = forward(head, body);
        if (!take_loss(head)) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  uint16_t upstream_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string lose_method_;
  std::string lose_part_;
  int lost_ = 0;
};

}  // namespace zelkra::storage::testing_servers
