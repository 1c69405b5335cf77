// A loopback HTTP server that answers every request with one canned reply and keeps the
// requests it got, standing in for the workbench service's probe endpoint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillory::testing {

// Status line and headers before the first blank line, the body after it.
struct RawRequest {
  std::string head;
  std::string body;
};

// One background thread accepts and answers connections one after another, from construction until
// destruction. The request list is shared with the test's thread and guarded by the mutex.
class ProbeServer {
 public:
  ProbeServer(int status, std::string body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The address was zeroed, so bind was asked for port 0 and the kernel chose a free one;
    // getsockname reads back which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    reply_ =
        "HTTP/1.1 " + std::to_string(status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    // Started last, because serve() uses the socket and the finished reply without any lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~ProbeServer() {
    // The order matters: the thread must have ended before the descriptor is closed, or it could
    // poll a closed or reused one.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop look at stop_ regularly, so the destructor does not wait
      // for another connection.
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      RawRequest request = read_request(conn);
      {
        std::lock_guard lock(mutex_);
        // Stored before the reply goes out, so a client that has its answer can count on finding
        // the request in requests().
        requests_.push_back(std::move(request));
      }
      ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  static RawRequest read_request(int conn) {
    std::string text;
    char buffer[4096];
    std::size_t head_end = std::string::npos, wanted = 0;
    while (true) {
      if (head_end == std::string::npos &&
          (head_end = text.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        auto at = text.find("Content-Length: ");
        // A match beyond the headers belongs to the body and is ignored. The 16 skips
        // "Content-Length: " itself; without that header, no body is waited for.
        if (at != std::string::npos && at < head_end) wanted = std::stoul(text.substr(at + 16));
      }
      if (head_end != std::string::npos && text.size() >= head_end + wanted) break;
      ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // The peer closed or failed before the blank line, so whatever arrived is kept as the head.
    if (head_end == std::string::npos) return {text, {}};
    return {text.substr(0, head_end), text.substr(head_end)};
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

}  // namespace quillory::testing
