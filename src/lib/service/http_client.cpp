#include "lib/service/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace quillory::service {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the stop request.
constexpr std::chrono::milliseconds kSlice{50};

int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kSlice).count());
}

// Waits until the socket is ready for `events`: 0, ETIMEDOUT at the deadline, ECANCELED when
// asked to stop, or the errno of poll.
int wait_for(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return ECANCELED;
    if (Clock::now() >= deadline) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, poll_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready > 0) return 0;
  }
}

// A connected, non-blocking socket to 127.0.0.1:port, or the errno of the failure.
Expected<UniqueFd, int> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit,
                                         const std::stop_token& stop) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Unexpected<int>(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return Unexpected<int>(errno);
    if (int e = wait_for(fd.get(), POLLOUT, Clock::now() + limit, stop); e != 0)
      return Unexpected<int>(e);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      return Unexpected<int>(errno);
    if (error != 0) return Unexpected<int>(error);
  }
  return fd;
}

// Writes all of `data`, each wait for room bounded by `limit` (none: no bound); 0 or the
// errno. A peer that went away gives EPIPE, not a signal.
int write_all(int fd, std::string_view data, std::optional<std::chrono::milliseconds> limit,
              const std::stop_token& stop) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
      // A write time-out reads as EAGAIN, as with a blocking socket's SO_SNDTIMEO.
      if (int e = wait_for(fd, POLLOUT, deadline, stop); e != 0) return e == ETIMEDOUT ? EAGAIN : e;
      continue;
    }
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads until the peer closes, each wait bounded by `limit`; 0 or the errno (EAGAIN when a
// read timed out, ECANCELED when asked to stop).
int read_all(int fd, std::string& out, std::chrono::milliseconds limit,
             const std::stop_token& stop) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int e = wait_for(fd, POLLIN, Clock::now() + limit, stop); e != 0)
        return e == ETIMEDOUT ? EAGAIN : e;
      continue;
    }
    if (n < 0) return errno;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string host_line(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

}  // namespace

std::optional<nlohmann::json> http_json(std::uint16_t port, std::string_view path,
                                        const HttpTimeouts& timeouts, std::stop_token stop) {
  auto fd = connect_loopback(port, timeouts.connect, stop);
  if (!fd) return std::nullopt;
  std::string request = "GET ";
  request.append(path).append(" HTTP/1.1\r\n").append(host_line(port));
  request.append("Connection: close\r\n\r\n");
  if (write_all(fd->get(), request, timeouts.write, stop) != 0) return std::nullopt;
  std::string reply;
  if (read_all(fd->get(), reply, timeouts.read, stop) != 0) return std::nullopt;
  fd->reset();
  return value_of_get_reply(reply);
}

std::optional<nlohmann::json> http_json(std::uint16_t port, std::string_view path,
                                        std::stop_token stop) {
  return http_json(port, path, kGetTimeouts, std::move(stop));
}

Result<PostReply> http_post_json(std::uint16_t port, std::string_view path,
                                 const nlohmann::json& body, const HttpTimeouts& timeouts,
                                 std::stop_token stop) {
  // Keys in ascending order (the library's object order), no whitespace; text that is not
  // UTF-8 is replaced rather than refused.
  const std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto fd = connect_loopback(port, timeouts.connect, stop);
  if (!fd) return fail(std::string(kCannotConnect) + os_error(fd.error()));
  std::string head = "POST ";
  head.append(path).append(" HTTP/1.1\r\n").append(host_line(port));
  head.append("Content-Type: application/json\r\nContent-Length: ");
  head.append(std::to_string(payload.size())).append("\r\nConnection: close\r\n\r\n");
  if (int e = write_all(fd->get(), head, timeouts.write, stop); e != 0) return fail(os_error(e));
  if (int e = write_all(fd->get(), payload, timeouts.write, stop); e != 0) return fail(os_error(e));
  std::string reply;
  if (int e = read_all(fd->get(), reply, timeouts.read, stop); e != 0) return fail(os_error(e));
  fd->reset();
  return value_of_post_reply(reply);
}

Result<PostReply> http_post_json(std::uint16_t port, std::string_view path,
                                 const nlohmann::json& body, std::stop_token stop) {
  return http_post_json(port, path, body, kPostTimeouts, std::move(stop));
}

}  // namespace quillory::service
