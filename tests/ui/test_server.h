// A tiny HTTP/1.0 server on a loopback address for test pages; counts the connections it got
// and records the requests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillory::platform::gtk::testing {

// Serves canned pages to tests from one background thread, one connection at a time. The thread
// waits on the listening socket and on a pipe whose only use is to end it; each accepted client is
// counted, read up to the end of its headers, answered and closed. Tests add routes and redirects
// and read the request log while it runs, so those three containers are touched only under
// `mutex_`, and the counter is atomic.
class TestServer {
 public:
  explicit TestServer(const std::string& address = "127.0.0.1") : address_(address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and servers can run side by side;
    // `getsockname` below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + address);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because `serve` uses the socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    (void)!write(stop_[1], "x", 1);
    // The byte wakes `poll`; joining before the closes keeps the thread from using closed
    // descriptors.
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  // Counted at accept, so a client that never completes a request counts here but is missing from
  // `requests()`.
  int connections() const { return connections_; }
  // The first line of every request received, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void route(const std::string& path, std::string body,
             std::string type = "text/html; charset=utf-8") {
    std::lock_guard lock(mutex_);
    routes_[path] = {std::move(type), std::move(body)};
  }
  // Answers `path` with a 302 to `location`.
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = location;
  }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so a stop wins over clients still queued.
      if (fds[1].revents) return;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      answer(client);
      close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd pfd{client, POLLIN, 0};
      // Two seconds of silence drop the client unanswered and unrecorded, so that it cannot hold
      // up the others for good.
      if (poll(&pfd, 1, 2000) <= 0) return;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // Logged before the answer goes out: a client that has its response is already in the log.
      requests_.push_back(request.substr(0, request.find("\r\n")));
    }
    // "GET /api/jobs HTTP/1.0" has spaces at 3 and 13, giving the 9 characters from 4. A query
    // string stays part of the path and must match too.
    auto first_space = request.find(' ');
    auto second_space = request.find(' ', first_space + 1);
    std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    std::string status = "404 Not Found", type = "text/plain", body = "not found", extra;
    {
      std::lock_guard lock(mutex_);
      // A redirect wins over a route for the same path.
      if (auto to = redirects_.find(path); to != redirects_.end()) {
        status = "302 Found";
        extra = "Location: " + to->second + "\r\n";
        body.clear();
      } else if (auto it = routes_.find(path); it != routes_.end()) {
        status = "200 OK";
        type = it->second.first;
        body = it->second.second;
      }
    }
    std::string response =
        "HTTP/1.0 " + status + "\r\n" + extra + "Content-Type: " + type +
        "\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(client, response.data(), response.size());
  }

  std::string address_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quillory::platform::gtk::testing
