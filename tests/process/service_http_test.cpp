/*
 * Checks the HTTP client against real loopback sockets, one scripted peer for each exchange. A
 * test hands canned bytes to a server running on its own thread, makes one client call to its
 * port, then compares both the request that arrived and the value or error that came back. The
 * same server can stay silent instead, which drives the read time-out and the stop request.
 * Refused and stalled connects need no server thread, only a released port or a listener whose
 * queue is full.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <stop_token>
#include <thread>

#include "base/unique_fd.h"
#include "lib/service/http_client.h"

namespace quillory::service {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The port stays zero, so the kernel picks an unused one and tests can run side by side; port_of
// reads it back. The checks are EXPECT because gtest's ASSERT cannot return from a function that
// yields a value.
UniqueFd listen_loopback(int backlog = 8) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd.get(), backlog), 0);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A one-connection server: reads the request (head and Content-Length body), then sends
// `reply` and closes, or with `stall` keeps the connection open and silent until destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply, bool stall = false)
      : listener_(listen_loopback()), port_(port_of(listener_.get())) {
    // Started in the constructor body, once every member it uses exists. The lambda holds `this`,
    // so the object must stay in place until the destructor has joined the thread.
    thread_ = std::thread([this, reply = std::move(reply), stall] {
      UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Accept fails when the destructor shuts the listener down before a client came; the promise
      // then stays unset.
      if (!conn) return;
      std::string request;
      char buffer[4096];
      while (!complete(request)) {
        ssize_t n = recv(conn.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Handed over before any reply is sent, so a request can be examined even when the server
      // stalls. A connection that ended early hands over whatever part had arrived.
      request_.set_value(request);
      if (stall) {
        while (!done_) std::this_thread::sleep_for(10ms);
        return;
      }
      // Sent in two pieces, as a real server may.
      const std::size_t half = reply.size() / 2;
      // Without MSG_NOSIGNAL, a client that has already closed its end would raise SIGPIPE and end
      // the whole test program.
      send(conn.get(), reply.data(), half, MSG_NOSIGNAL);
      std::this_thread::sleep_for(5ms);
      send(conn.get(), reply.data() + half, reply.size() - half, MSG_NOSIGNAL);
    });
  }
  // The order matters: the flag ends a stalling loop and the shutdown wakes a thread still blocked
  // in accept, so the join can return.
  ~ScriptedServer() {
    done_ = true;
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Call at most once per server, since a promise gives out its future a single time. The wait is
  // bounded, so a client that never connects yields a text that fails the comparison rather than a
  // hang.
  std::string request() {
    auto f = request_.get_future();
    return f.wait_for(5s) == std::future_status::ready ? f.get() : "<no request>";
  }

 private:
  // Without a Content-Length in the head, the blank line ends the request. Otherwise the body must
  // be there too: 4 skips the blank line's "\r\n\r\n", 16 skips "Content-Length: ", and stoul
  // stops at the line's end. With the head ending at offset 100 and a length of 62, 166 bytes are
  // needed.
  static bool complete(const std::string& request) {
    auto head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    auto at = request.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return true;
    return request.size() >= head_end + 4 + std::stoul(request.substr(at + 16));
  }
  // Declared before the port, which is read from it during initialisation.
  UniqueFd listener_;
  std::uint16_t port_;
  std::promise<std::string> request_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A port with nothing listening on it (bound once, then released).
std::uint16_t free_port() {
  // The descriptor closes on return, so a later connect to that port is refused at once.
  auto fd = listen_loopback();
  return port_of(fd.get());
}

std::string reply(std::string status, std::string body, std::string headers = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

TEST(HttpJsonTest, ExactRequestAndHealthyReply) {
  ScriptedServer server(reply("200 OK", R"({"desktop":true,"ok":true})",
                              "Content-Type: application/json\r\nContent-Length: 27\r\n"));
  auto value = http_json(server.port(), "/api/health");
  EXPECT_EQ(server.request(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (json{{"ok", true}, {"desktop", true}}));
}

TEST(HttpJsonTest, RepliesThatGiveNothingOrAValue) {
  struct Case {
    const char* what;
    std::string raw;
    std::optional<json> value;
  } cases[] = {
      {"404 with JSON", reply("404 Not Found", R"({"error":"nope"})"), std::nullopt},
      {"200 chunked",
       reply("200 OK", "7\r\n{\"a\":1}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n"),
       std::nullopt},
      {"200 empty", reply("200 OK", "", "Content-Length: 0\r\n"), std::nullopt},
      {"blank line in the body", reply("200 OK", "{\"jobs\":\r\n\r\n[]}"),
       json{{"jobs", json::array()}}},
      {"500 whose body has 200", reply("500 Internal Server Error", R"({"x":" 200 "})"),
       std::nullopt},
      {"502 HTML", reply("502 Bad Gateway", "<html>bad</html>"), std::nullopt},
  };
  // A fresh server for each case, as one accepts a single connection.
  for (const auto& c : cases) {
    ScriptedServer server(c.raw);
    EXPECT_EQ(http_json(server.port(), "/api/jobs"), c.value) << c.what;
  }
}

TEST(HttpJsonTest, NothingListeningAndStalledPeer) {
  EXPECT_FALSE(http_json(free_port(), "/api/health"));
  ScriptedServer stalled("", /*stall=*/true);
  EXPECT_FALSE(http_json(stalled.port(), "/api/health"));  // ends by the read time-out
}

TEST(HttpPostJsonTest, ExactRequestAndReplies) {
  const json body = {{"provider", "openai"}, {"apiKey", "sk-x"}, {"model", "m"}, {"baseUrl", ""}};
  // nlohmann::json keeps object keys sorted, so the wire text starts with apiKey although the body
  // above lists provider first.
  const std::string compact = R"({"apiKey":"sk-x","baseUrl":"","model":"m","provider":"openai"})";
  // The 300 filler characters push the raw reply past 200 bytes, so the expected error shows the
  // cut. That text starts at the status line, not at the body.
  const std::string html =
      reply("502 Bad Gateway", "<html><body>" + std::string(300, 'x') + "</body></html>",
            "Content-Type: text/html\r\n");
  // `ok` follows the status alone: an empty or chunked 200 is still ok, while its value carries
  // the raw reply as `error` because the body did not parse as JSON.
  struct Case {
    const char* what;
    std::string raw;
    bool ok;
    json value;
  } cases[] = {
      {"2xx message", reply("200 OK", R"({"message":"可用"})"), true, json{{"message", "可用"}}},
      {"500 error", reply("500 Internal Server Error", R"({"error":"密钥无效"})"), false,
       json{{"error", "密钥无效"}}},
      {"502 HTML", html, false, json{{"error", html.substr(0, 200)}}},
      {"200 empty", reply("200 OK", ""), true, json{{"error", reply("200 OK", "")}}},
      {"200 chunked", reply("200 OK", "2\r\n{}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n"),
       true,
       json{{"error", reply("200 OK", "2\r\n{}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n")}}},
      {"blank line in the body", reply("201 Created", "{\"message\":\r\n\r\n\"ok\"}"), true,
       json{{"message", "ok"}}},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.raw);
    auto result = http_post_json(server.port(), "/api/provider/probe", body);
    EXPECT_EQ(
        server.request(),
        "POST /api/provider/probe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
            "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(compact.size()) + "\r\nConnection: close\r\n\r\n" + compact)
        << c.what;
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(result->ok, c.ok) << c.what;
    EXPECT_EQ(result->value, c.value) << c.what;
  }
}

TEST(HttpPostJsonTest, ConnectionAndReadFailuresAreTexts) {
  auto refused = http_post_json(free_port(), "/api/provider/probe", json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(kCannotConnect)) << refused.error();

  // The same exchange with short limits: a silent service ends in the read time-out, reported
  // with the system's text alone.
  const HttpTimeouts quick{200ms, 300ms, 300ms};
  ScriptedServer stalled("", /*stall=*/true);
  auto timed_out = http_post_json(stalled.port(), "/p", json::object(), quick);
  ASSERT_FALSE(timed_out);
  EXPECT_FALSE(timed_out.error().starts_with(kCannotConnect)) << timed_out.error();
  EXPECT_FALSE(timed_out.error().empty());

  // The byte 0xFF never occurs in UTF-8. Unlike other unparsable bodies, this one makes the whole
  // call fail, even with status 200.
  ScriptedServer not_utf8("HTTP/1.1 200 OK\r\n\r\n\"\xFF\"");
  EXPECT_FALSE(http_post_json(not_utf8.port(), "/p", json::object()));
}

// A stop request ends an exchange waiting on a silent service; with the 25 s read limit only the
// stop can end it, and it says so with the system's text for a cancelled operation.
TEST(HttpPostJsonTest, AStopRequestEndsTheWaitForASilentService) {
  ScriptedServer stalled("", /*stall=*/true);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto stopped = http_post_json(stalled.port(), "/p", json::object(), stop.get_token());
  // Joined before the assertions, since an ASSERT that returned early would destroy a joinable
  // thread and terminate the program.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), std::strerror(ECANCELED));
  EXPECT_FALSE(http_json(stalled.port(), "/api/health", stop.get_token()));  // stopped already
}

TEST(HttpPostJsonTest, ConnectTimeOutWhenTheBacklogIsFull) {
  // A listener that never accepts and whose queue is full drops further handshakes, so the
  // connect itself stalls.
  auto listener = listen_loopback(0);
  const auto port = port_of(listener.get());
  // Holds the sockets open until the test ends; closing them early could let the queue drain.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so the fillers that get no answer do not stall the loop itself.
    UniqueFd f(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(f.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(std::move(f));
  }
  // Gives the handshakes time to fill the queue before the measured connect.
  std::this_thread::sleep_for(50ms);
  auto result = http_post_json(port, "/p", json::object(), HttpTimeouts{300ms, 300ms, 300ms});
  ASSERT_FALSE(result);
  // A connect that times out carries the prefix, unlike a read that does.
  EXPECT_EQ(result.error(), std::string(kCannotConnect) + std::strerror(ETIMEDOUT));
  EXPECT_FALSE(http_json(port, "/api/health"));
}

}  // namespace
}  // namespace quillory::service
