// Update requests take the proxy the desktop gives for the address: through a loopback CONNECT
// proxy written here, set in the environment or in the desktop's settings as GIO reads them.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "host/proxy.h"
#include "lib/updates/helper.h"
#include "served_release.h"

namespace quillory::updates {
namespace {

using namespace fixtures;

constexpr const char* kNoConnection = "无法连接更新服务器，请检查网络连接后重试。";

// An HTTP proxy on loopback that opens CONNECT tunnels to loopback ports, or refuses them.
class ConnectProxy {
 public:
  enum class Mode { tunnel, refuse };
  explicit ConnectProxy(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("proxy socket");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~ConnectProxy() {
    acceptor_.request_stop();
    acceptor_.join();
    std::lock_guard lock(lock_);
    for (auto& t : tunnels_) t.request_stop();
    tunnels_.clear();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The target of each CONNECT seen, "host:port".
  std::vector<std::string> targets() const {
    std::lock_guard lock(lock_);
    return targets_;
  }

 private:
  void accept_loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(lock_);
      tunnels_.emplace_back([this, client](std::stop_token s) { serve(client, s); });
    }
  }

  void serve(int client, const std::stop_token& stop) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    std::string target;
    if (head.starts_with("CONNECT ")) target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(lock_);
      targets_.push_back(target);
    }
    const auto colon = target.rfind(':');
    if (mode_ == Mode::refuse || end == std::string::npos || colon == std::string::npos ||
        target.substr(0, colon) != "127.0.0.1") {
      write_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else {
      write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      write_all(upstream, head.substr(end + 4));
      relay(client, upstream, stop);
    }
    ::close(upstream);
    ::close(client);
  }

  static void relay(int a, int b, const std::stop_token& stop) {
    char buffer[16384];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (!write_all(i == 0 ? b : a, std::string_view(buffer, static_cast<std::size_t>(n))))
          return;
      }
    }
  }

  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> targets_;
  std::vector<std::jthread> tunnels_;
  std::jthread acceptor_;
};

// A port where nothing listens.
int closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Ends this process's children (its HTTPS server) and then the process: a fresh run leaves by
// _Exit, without the fixture's clean-up, and a child left over would hold its report pipe open.
[[noreturn]] void end_fresh_run(bool ok) {
  std::ifstream tasks("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  std::vector<pid_t> children;
  for (pid_t pid; tasks >> pid;) children.push_back(pid);
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::_Exit(ok ? 0 : 1);
}

TEST(ProxyUrlTest, DesktopProxyKindsToLibcurl) {
  struct Case {
    const char* desktop;
    std::optional<std::string> curl;
  };
  const Case cases[] = {
      {"direct://", ""},
      {"http://proxy.lan:3128", "http://proxy.lan:3128"},
      {"http://user:pw@proxy.lan:3128", "http://user:pw@proxy.lan:3128"},
      {"https://proxy.lan:443", "https://proxy.lan:443"},
      {"socks://proxy.lan:1080", "socks5h://proxy.lan:1080"},
      {"socks5://proxy.lan:1080", "socks5h://proxy.lan:1080"},
      {"socks4a://proxy.lan:1080", "socks4a://proxy.lan:1080"},
      {"socks4://proxy.lan:1080", "socks4://proxy.lan:1080"},
      {"ftp://proxy.lan:21", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host::curl_proxy_url(c.desktop), c.curl) << c.desktop;
}

// Where the proxy comes from, how the check and the install should end, and which proxies see
// a tunnel to the update server.
struct Route {
  const char* name;
  // "environment" (libproxy reads the variables) or "gnome" (the GNOME resolver reads GSettings;
  // the environment's https_proxy then points at the refusing proxy, which must stay unused).
  const char* source;
  const char* https_proxy;  // "tunnel", "refuse", "closed" or "" (unset)
  const char* gnome_mode;   // "manual" (to the tunnel proxy) or "none"
  const char* no_proxy;
  const char* check_error;  // nothing: available, then the install must succeed
  int tunnel_connects;      // CONNECTs the tunnelling proxy sees
  int refused_connects;     // CONNECTs the refusing proxy sees
};

class ProxyRouteTest : public ServedRelease {
 protected:
  // GIO picks its resolver once per process from the session's environment, so each route runs
  // in a fresh run of this program. Returns whether everything held, saying why not on stderr.
  bool run_route(const Route& r) {
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "KDE_FULL_SESSION", "http_proxy", "https_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
    ConnectProxy tunnel(ConnectProxy::Mode::tunnel), refuse(ConnectProxy::Mode::refuse);
    const std::string proxy = std::string(r.https_proxy) == "tunnel"   ? tunnel.url()
                              : std::string(r.https_proxy) == "refuse" ? refuse.url()
                              : std::string(r.https_proxy) == "closed"
                                  ? "http://127.0.0.1:" + std::to_string(closed_port())
                                  : "";
    if (!proxy.empty()) ::setenv("https_proxy", proxy.c_str(), 1);
    if (*r.no_proxy) ::setenv("no_proxy", r.no_proxy, 1);
    if (through_helper_) {
      env_.helper = {(fs::path(QUILLORY_BINARY_DIR) / "quillory").string(),
                     std::string(kUpdateHelperFlag)};
      env_.data_dir = data_dir_;
    }
    if (std::string(r.source) == "gnome") {
      // The helper is a process of its own: it reads what the session's dconf holds.
      ::setenv("GSETTINGS_BACKEND", through_helper_ ? "dconf" : "memory", 1);
      ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
      GSettings* settings = g_settings_new("org.gnome.system.proxy");
      GSettings* https = g_settings_new("org.gnome.system.proxy.https");
      const gchar* none[] = {nullptr};
      g_settings_set_string(settings, "mode", r.gnome_mode);
      g_settings_set_strv(settings, "ignore-hosts", none);
      g_settings_set_string(https, "host", "127.0.0.1");
      g_settings_set_int(https, "port", tunnel.port());
      g_settings_sync();
      g_object_unref(https);
      g_object_unref(settings);
    }
    publish();
    bool ok = true;
    auto expect = [&](bool held, const std::string& what) {
      if (!held) std::cerr << r.name << ": " << what << "\n";
      ok = ok && held;
    };
    auto checked = check(true);
    if (r.check_error) {
      expect(!checked && checked.error() == r.check_error,
             "check: " + (checked ? checked->dump() : checked.error()));
    } else {
      expect(checked && (*checked)["status"] == "available",
             "check: " + (checked ? checked->dump() : checked.error()));
      auto installed = install();
      expect(installed.has_value(), "install: " + (installed ? "" : installed.error()));
      expect(installed_version() == "0.2.0", "installed " + installed_version());
    }
    const std::string server =
        "127.0.0.1:" + server_.url("").substr(server_.url("").rfind(':') + 1);
    for (const auto& t : tunnel.targets()) expect(t == server, "tunnel to " + t);
    expect(static_cast<int>(tunnel.targets().size()) == r.tunnel_connects,
           "tunnels: " + std::to_string(tunnel.targets().size()));
    expect(static_cast<int>(refuse.targets().size()) == r.refused_connects,
           "refused: " + std::to_string(refuse.targets().size()));
    if (std::string(r.source) == "gnome" && through_helper_) {
      GSettings* settings = g_settings_new("org.gnome.system.proxy");
      g_settings_reset(settings, "mode");
      g_settings_sync();
      g_object_unref(settings);
    }
    return ok;
  }
  bool through_helper_ = false;
};

TEST_F(ProxyRouteTest, ChecksAndInstallsGoTheDesktopsWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "no GNOME proxy schema (gsettings-desktop-schemas)";
  g_settings_schema_unref(schema);
  const Route routes[] = {
      // name, source, https_proxy, gnome mode, no_proxy, check error, tunnels, refused
      {"environment proxy", "environment", "tunnel", "", "", nullptr, 2, 0},
      {"environment no_proxy", "environment", "tunnel", "", "127.0.0.1", nullptr, 0, 0},
      {"no proxy anywhere", "environment", "", "", "", nullptr, 0, 0},
      {"desktop settings over the environment", "gnome", "refuse", "manual", "", nullptr, 2, 0},
      {"desktop settings over the environment's no_proxy", "gnome", "refuse", "manual", "127.0.0.1",
       nullptr, 2, 0},
      {"desktop says direct", "gnome", "refuse", "none", "", nullptr, 0, 0},
      {"proxy refuses the tunnel", "environment", "refuse", "", "", kNoConnection, 0, 1},
      {"proxy not listening", "environment", "closed", "", "", kNoConnection, 0, 0},
  };
  for (const auto& r : routes)
    EXPECT_EXIT(end_fresh_run(run_route(r)), ::testing::ExitedWithCode(0), "") << r.name;
}

// The app's own road: the check and the install in the helper process, confined, which reads the
// environment it inherits and the desktop's settings from the session's dconf.
TEST_F(ProxyRouteTest, TheUpdateHelperGoesTheDesktopsWayToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  through_helper_ = true;
  const Route routes[] = {
      {"environment proxy", "environment", "tunnel", "", "", nullptr, 2, 0},
      {"environment no_proxy", "environment", "tunnel", "", "127.0.0.1", nullptr, 0, 0},
      {"proxy refuses the tunnel", "environment", "refuse", "", "", kNoConnection, 0, 1},
  };
  for (const auto& r : routes)
    EXPECT_EXIT(end_fresh_run(run_route(r)), ::testing::ExitedWithCode(0), "") << r.name;
  // The desktop's own settings need its settings service on the session bus.
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema || !std::getenv("DBUS_SESSION_BUS_ADDRESS") ||
      !fs::exists("/usr/libexec/dconf-service"))
    GTEST_SKIP() << "no GNOME proxy schema, session bus or dconf service";
  g_settings_schema_unref(schema);
  const Route desktop{
      "desktop settings over the environment", "gnome", "refuse", "manual", "", nullptr, 2, 0};
  EXPECT_EXIT(end_fresh_run(run_route(desktop)), ::testing::ExitedWithCode(0), "") << desktop.name;
}

}  // namespace
}  // namespace quillory::updates
