#include "lib/service/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "lib/common/unique_fd.h"

namespace quillory::service {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) {
  return std::strerror(error);
}

// A connected socket to 127.0.0.1:port, or the errno of the failure.
Expected<UniqueFd, int> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Unexpected<int>(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return Unexpected<int>(errno);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Unexpected<int>(ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Unexpected<int>(errno);
      if (ready > 0) break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      return Unexpected<int>(errno);
    if (error != 0) return Unexpected<int>(error);
  }
  // Back to blocking: the per-call time-outs below govern reads and writes.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Unexpected<int>(errno);
  return fd;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Writes all of `data`; 0 or the errno. A peer that went away gives EPIPE, not a signal.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads until the peer closes; 0 or the errno (EAGAIN when a read timed out).
int read_all(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string host_line(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

}  // namespace

std::optional<nlohmann::json> http_json(std::uint16_t port, std::string_view path,
                                        const HttpTimeouts& timeouts) {
  auto fd = connect_loopback(port, timeouts.connect);
  if (!fd) return std::nullopt;
  if (!set_timeout(fd->get(), SO_RCVTIMEO, timeouts.read)) return std::nullopt;
  if (timeouts.write && !set_timeout(fd->get(), SO_SNDTIMEO, *timeouts.write)) return std::nullopt;
  std::string request = "GET ";
  request.append(path).append(" HTTP/1.1\r\n").append(host_line(port));
  request.append("Connection: close\r\n\r\n");
  if (write_all(fd->get(), request) != 0) return std::nullopt;
  std::string reply;
  if (read_all(fd->get(), reply) != 0) return std::nullopt;
  fd->reset();
  return value_of_get_reply(reply);
}

std::optional<nlohmann::json> http_json(std::uint16_t port, std::string_view path) {
  return http_json(port, path, kGetTimeouts);
}

Result<PostReply> http_post_json(std::uint16_t port, std::string_view path,
                                 const nlohmann::json& body, const HttpTimeouts& timeouts) {
  // Keys in ascending order (the library's object order), no whitespace; text that is not
  // UTF-8 is replaced rather than refused.
  const std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto fd = connect_loopback(port, timeouts.connect);
  if (!fd) return fail(std::string(kCannotConnect) + system_text(fd.error()));
  if (!set_timeout(fd->get(), SO_RCVTIMEO, timeouts.read)) return fail(system_text(errno));
  if (timeouts.write && !set_timeout(fd->get(), SO_SNDTIMEO, *timeouts.write))
    return fail(system_text(errno));
  std::string head = "POST ";
  head.append(path).append(" HTTP/1.1\r\n").append(host_line(port));
  head.append("Content-Type: application/json\r\nContent-Length: ");
  head.append(std::to_string(payload.size())).append("\r\nConnection: close\r\n\r\n");
  if (int e = write_all(fd->get(), head); e != 0) return fail(system_text(e));
  if (int e = write_all(fd->get(), payload); e != 0) return fail(system_text(e));
  std::string reply;
  if (int e = read_all(fd->get(), reply); e != 0) return fail(system_text(e));
  fd->reset();
  return value_of_post_reply(reply);
}

Result<PostReply> http_post_json(std::uint16_t port, std::string_view path,
                                 const nlohmann::json& body) {
  return http_post_json(port, path, body, kPostTimeouts);
}

}  // namespace quillory::service
