// spawn_workbench with real processes: a small fixture service records its argv, working
// folder and environment, then answers /api/health.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/config/app_config.h"
#include "lib/service/http_client.h"
#include "lib/service/launch.h"
#include "lib/service/node_runtime.h"
#include "lib/service/termination.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"
#include "lib/shell/app_state.h"
#include "lib/shell/menu.h"
#include "platform/headless/headless_app.h"
#include "service_support.h"
#include "support/memory_credential_store.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace quillory::service {
namespace {

// Records itself, starts a grandchild in its group, serves health unless told not to.
constexpr const char* kRecordingServer = R"js(
const fs = require('fs'), http = require('http'), cp = require('child_process');
const out = process.env.QUILLORY_TEST_RECORD;
const grandchild = cp.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
fs.writeFileSync(out, JSON.stringify({ argv: process.argv.slice(1), cwd: process.cwd(),
  pid: process.pid, pgid: Number(fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[2]),
  grandchild: grandchild.pid, env: process.env }));
if (process.env.QUILLORY_TEST_SILENT === '1') { setInterval(() => {}, 1000); }
else {
  const server = http.createServer((req, res) => {
    const body = JSON.stringify({ ok: true, desktop: process.env.ZOLVEK_DESKTOP === '1' });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Connection: 'close' });
    res.end(body);
  });
  server.listen(Number(process.env.PORT), '127.0.0.1');
}
)js";

// The tests call spawn_workbench directly on a ServiceState-like slot held by AppState, with no
// launch coming from the app, and then compare three things: the returned port or error, the slots
// in state_->service, and the JSON the fixture script wrote about itself.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_ / "xdg").c_str(), 1);
    store_ = std::make_shared<settings::MemoryCredentialStore>();
    settings::set_credential_store(store_);
    workbench_ = temp_ / "workbench";
    std::filesystem::create_directories(workbench_ / "data" / "jobs");
    std::ofstream(workbench_ / "server.js") << kRecordingServer;
    // This folder belongs to the workbench, while the service's jobs_dir lies under temp_/data;
    // seed.json can appear there only if a start copies it.
    std::ofstream(workbench_ / "data" / "jobs" / "seed.json") << R"({"status":"done"})";
    record_ = temp_ / "record.json";
    ::setenv("QUILLORY_TEST_RECORD", record_.c_str(), 1);
    ::unsetenv("QUILLORY_TEST_SILENT");

    app_.start({}, {config::main_window_options()});
    ASSERT_TRUE(app_.wait_setup());
    // The menu must be set before the two menu_item calls below, which look up their items in it
    // by id.
    ASSERT_TRUE(app_.set_app_menu(shell::app_menu_model(false)));
    state_ = std::make_shared<shell::AppState>();
    state_->service.workbench_dir = workbench_;
    // Neither temp_/data nor anything in it is created here, so a plain start is a first start: it
    // has to make the jobs folder and desktop.json itself.
    state_->service.jobs_dir = temp_ / "data" / "jobs";
    state_->service.config_path = temp_ / "data" / "desktop.json";
    state_->lan_item = app_.menu_item("toggle-lan");
    state_->copy_lan_item = app_.menu_item("copy-lan");
    app_.manage(state_);
    options_.ready_deadline = std::chrono::seconds(8);
  }

  void TearDown() override {
    // Ends the service a test left running while its folder still exists; temp_ is destroyed after
    // TearDown.
    kill_child(state_->service);
    settings::set_credential_store(nullptr);
    ::unsetenv("QUILLORY_TEST_RECORD");
    ::unsetenv("QUILLORY_TEST_SILENT");
  }

  // Describes the service started last, since each start of the script overwrites the file.
  // Parsing does not throw: a missing or half-written file gives a discarded value, which is why
  // tests assert is_object() before they trust the fields.
  nlohmann::json record() {
    std::ifstream in(record_);
    return nlohmann::json::parse(in, nullptr, false);
  }

  // Must run before spawn_workbench, which reads the settings at the start. It creates the folder
  // because SetUp does not.
  void write_config(const std::string& text) {
    std::filesystem::create_directories(state_->service.config_path.parent_path());
    std::ofstream(state_->service.config_path) << text;
  }

  // Declared first, so it is destroyed last, after the app and the state whose paths point into
  // it.
  quillory::testing::TempDir temp_;
  std::shared_ptr<settings::MemoryCredentialStore> store_;
  std::filesystem::path workbench_, record_;
  platform::HeadlessApp app_;
  std::shared_ptr<shell::AppState> state_;
  LaunchOptions options_;
};

TEST_F(LaunchTest, StartsTheServiceInItsOwnGroupWithTheMarker) {
  auto port = spawn_workbench(state_->service, options_);
  ASSERT_TRUE(port) << port.error();
  auto r = record();
  ASSERT_TRUE(r.is_object());
  // The script drops argv[0], the Node executable, so the script path and the marker are all that
  // remain.
  EXPECT_EQ(r["argv"], (nlohmann::json{(workbench_ / "server.js").string(), "--quillory-sidecar"}));
  EXPECT_EQ(std::filesystem::path(r["cwd"].get<std::string>()), workbench_);
  // A process whose pid equals its group id leads that group; the grandchild inherits the group,
  // so stopping the group reaches both.
  EXPECT_EQ(r["pid"], r["pgid"]);
  EXPECT_EQ(r["env"]["PORT"], std::to_string(*port));
  EXPECT_EQ(r["env"]["ZOLVEK_DATA_DIR"], state_->service.jobs_dir.string());
  EXPECT_EQ(state_->service.port.get(), *port);
  ASSERT_TRUE(state_->service.child.get());
  EXPECT_EQ(state_->service.child.get()->pid, r["pid"].get<int>());
  std::ifstream pid_file(sidecar_pid_path(state_->service));
  std::string pid_text((std::istreambuf_iterator<char>(pid_file)), {});
  EXPECT_EQ(pid_text, std::to_string(r["pid"].get<int>()));  // digits only, no line end
  // desktop.json was created with the defaults.
  EXPECT_TRUE(std::filesystem::exists(state_->service.config_path));
}

TEST_F(LaunchTest, UnderUmaskZeroTheDataFolderAndTheFilesWrittenInItAreOwnerOnly) {
  // A pid file left open by an earlier run is rewritten owner-only too.
  std::filesystem::create_directories(state_->service.jobs_dir.parent_path());
  std::ofstream(sidecar_pid_path(state_->service)) << "1";
  // A mode given when a file is opened applies only if the file is created. This one already
  // exists, so 0600 at the end shows that its mode was changed explicitly; the folder set to 0777
  // below checks the same for directories.
  std::filesystem::permissions(sidecar_pid_path(state_->service), std::filesystem::perms(0666));
  std::filesystem::permissions(state_->service.jobs_dir.parent_path(),
                               std::filesystem::perms(0777));
  // With a zero mask no permission bits are removed behind the code's back, so the modes found are
  // the ones it asked for. The mask is process-wide and is put back before the assertion, which
  // may leave the test early.
  const mode_t old_mask = ::umask(0);
  auto port = spawn_workbench(state_->service, options_);
  ::umask(old_mask);
  ASSERT_TRUE(port) << port.error();
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    // If stat fails the result is 01000, which equals neither 0700 nor 0600, so a missing file
    // fails the comparison.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 01000u;
  };
  EXPECT_EQ(mode_of(state_->service.jobs_dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(state_->service.config_path), 0600u);
  EXPECT_EQ(mode_of(sidecar_pid_path(state_->service)), 0600u);
  std::ifstream pid_file(sidecar_pid_path(state_->service));
  std::string pid_text((std::istreambuf_iterator<char>(pid_file)), {});
  EXPECT_EQ(pid_text, std::to_string(state_->service.child.get()->pid));
}

TEST_F(LaunchTest, EnvironmentFromSettingsAndKeys) {
  write_config(R"({"lan": false, "activeProvider": "custom",
                   "providers": {"custom": {"model": "m2", "baseUrl": "https://api.example.test/v1"}}})");
  // Gemini is not the active provider, yet its key is expected in the environment: stored keys are
  // passed on whichever provider is chosen.
  ASSERT_TRUE(settings::set_secret("provider.gemini", "gem-123"));
  ::setenv("OPENAI_API_KEY", "from-terminal", 1);
  // The LAN flag starts in the other state, so the start is what sets it.
  state_->service.lan.set(true);
  auto port = spawn_workbench(state_->service, options_);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(port) << port.error();
  auto env = record()["env"];
  EXPECT_EQ(env["ZOLVEK_PROVIDER"], "custom");
  EXPECT_EQ(env["ZOLVEK_PROVIDER_MODEL"], "m2");
  EXPECT_EQ(env["ZOLVEK_API_BASE_URL"], "https://api.example.test/v1");
  EXPECT_EQ(env["ZOLVEK_CUSTOM_API_BASE_URL"], "https://api.example.test/v1");
  EXPECT_EQ(env["GEMINI_API_KEY"], "gem-123");
  // The variable set in this process must not leak through: no key is stored for openai, so the
  // name is absent, not merely empty. The same holds for apimart, which was set nowhere.
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(env.contains("APIMART_API_KEY"));
  EXPECT_EQ(env["LAN_HOST"], "127.0.0.1");
  EXPECT_FALSE(env.contains("ZOLVEK_ACCESS_CODE"));
  EXPECT_EQ(state_->service.lan.get(), false);
}

TEST_F(LaunchTest, LanCodeIsGeneratedOnceAndKept) {
  write_config(R"({"lan": true})");
  ASSERT_TRUE(spawn_workbench(state_->service, options_));
  auto first = record()["env"];
  EXPECT_EQ(first["LAN_HOST"], "0.0.0.0");
  EXPECT_EQ(first["ZOLVEK_ALLOW_OPEN_LAN"], "1");
  std::string code = first["ZOLVEK_ACCESS_CODE"];
  EXPECT_GE(code.size(), 8u);
  // The code handed to the service must also be the stored one, because the second start below
  // reads it back instead of making another.
  EXPECT_EQ(settings::get_secret("lan.accessCode"), code);
  EXPECT_EQ(state_->service.lan.get(), true);
  ASSERT_TRUE(spawn_workbench(state_->service, options_));
  EXPECT_EQ(record()["env"]["ZOLVEK_ACCESS_CODE"], code);
}

TEST_F(LaunchTest, FailedCodeStoreStopsTheStart) {
  write_config(R"({"lan": true})");
  // The keyring refuses everything, which leaves the fallback file as the last place to keep the
  // new access code.
  store_->refuse({.open = true, .read = true, .write = true});
  // The fallback file cannot be written either: its folder is a file.
  std::filesystem::create_directories(temp_ / "xdg");
  std::ofstream(temp_ / "xdg" / "Quillory") << "not a folder";
  auto port = spawn_workbench(state_->service, options_);
  ASSERT_FALSE(port);
  EXPECT_FALSE(state_->service.child.get());
  // The script writes its record as soon as it runs, so no record means the start failed before
  // any service process ran.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(LaunchTest, FirstStartSeedsTheJobsTheSecondDoesNot) {
  ASSERT_TRUE(spawn_workbench(state_->service, options_));
  EXPECT_TRUE(std::filesystem::exists(state_->service.jobs_dir / "seed.json"));
  // Changes the folder as a user might: the seeded job is deleted and another added. The second
  // start finds jobs_dir already there and must neither bring seed.json back nor drop mine.json.
  std::filesystem::remove(state_->service.jobs_dir / "seed.json");
  std::ofstream(state_->service.jobs_dir / "mine.json") << "{}";
  ASSERT_TRUE(spawn_workbench(state_->service, options_));
  EXPECT_FALSE(std::filesystem::exists(state_->service.jobs_dir / "seed.json"));
  EXPECT_TRUE(std::filesystem::exists(state_->service.jobs_dir / "mine.json"));
}

TEST_F(LaunchTest, SecondStartStopsTheFirstServiceAndItsGroup) {
  ASSERT_TRUE(spawn_workbench(state_->service, options_));
  auto first = record();
  pid_t pid = first["pid"].get<int>(), grandchild = first["grandchild"].get<int>();
  // Both must be alive now, or finding them gone after the second start would prove nothing.
  ASSERT_FALSE(quillory::testing::process_gone(pid));
  ASSERT_FALSE(quillory::testing::process_gone(grandchild));
  ASSERT_TRUE(spawn_workbench(state_->service, options_));
  EXPECT_TRUE(quillory::testing::process_gone(pid));
  // The first service must be gone by the time the launch returns. The grandchild is not a child
  // of this process, so its disappearance is polled for instead.
  EXPECT_TRUE(quillory::testing::wait_gone(grandchild));
  EXPECT_NE(record()["pid"].get<int>(), pid);
}

TEST_F(LaunchTest, ServiceThatNeverAnswersIsStoppedAfterTheDeadline) {
  ::setenv("QUILLORY_TEST_SILENT", "1", 1);
  // Long enough for Node to start and write its record, which is asserted below, yet short enough
  // to keep the test quick. The silent script never listens, so the wait runs to its end.
  options_.ready_deadline = std::chrono::milliseconds(600);
  auto port = spawn_workbench(state_->service, options_);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), "工作台启动超时。请确认本机已安装 Node 20+。");
  auto r = record();
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(quillory::testing::process_gone(r["pid"].get<int>()));
  EXPECT_TRUE(quillory::testing::wait_gone(r["grandchild"].get<int>()));
  EXPECT_FALSE(std::filesystem::exists(sidecar_pid_path(state_->service)));
  EXPECT_FALSE(state_->service.child.get());
  // A failed start still leaves the chosen port in this slot; child is the slot that tells whether
  // a service is held.
  EXPECT_EQ(state_->service.port.get(), std::stoi(r["env"]["PORT"].get<std::string>()));
}

// A launch stopped during the readiness wait (by its caller, or by the app's quit) ends at once,
// long before its one-minute deadline, and leaves no service and no sidecar.pid.
TEST_F(LaunchTest, AStopDuringTheReadinessWaitEndsTheLaunchAndLeavesNothing) {
  ::setenv("QUILLORY_TEST_SILENT", "1", 1);
  options_.ready_deadline = std::chrono::minutes(1);
  // The quit case has to come second: after end_service this service state refuses further
  // launches, as the end of the test checks.
  for (bool by_quit : {false, true}) {
    SCOPED_TRACE(by_quit ? "the app quits" : "the caller stops");
    // The stopper waits for this file to appear; one left from the first pass would make it fire
    // before the new service started.
    std::filesystem::remove(record_);
    // A new source for each pass, because a requested stop cannot be withdrawn and would end the
    // next launch too.
    std::stop_source caller;
    options_.stop = caller.get_token();
    std::thread stopper([&] {
      // Once the service has started and the wait is on.
      quillory::testing::eventually([&] { return std::filesystem::exists(record_); });
      // The record is written before the launch is necessarily polling, so this pause lets it
      // settle into the readiness wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (by_quit)
        end_service(state_->service);
      else
        caller.request_stop();
    });
    auto port = spawn_workbench(state_->service, options_);
    stopper.join();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), kLaunchStopped);
    auto r = record();
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(quillory::testing::wait_gone(r["pid"].get<int>()));
    EXPECT_TRUE(quillory::testing::wait_gone(r["grandchild"].get<int>()));
    EXPECT_FALSE(std::filesystem::exists(sidecar_pid_path(state_->service)));
    EXPECT_FALSE(state_->service.child.get());
  }
  // After the quit no launch starts a service any more.
  ::unsetenv("QUILLORY_TEST_SILENT");
  std::filesystem::remove(record_);
  // Fresh options carry no stop request from the caller, so the refusal comes from the ended
  // service state alone. The script would answer health again by now, so a launch let through
  // would succeed.
  auto after = spawn_workbench(state_->service, LaunchOptions{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kLaunchStopped);
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// Two launches asked for at once run one after the other: both succeed, and only the second
// one's service is left running.
TEST_F(LaunchTest, LaunchesAskedForAtOnceRunOneAfterTheOther) {
  // Both start as failures, so a launch that did not assign its result cannot pass. first is
  // written by the other thread and may be read only after the join.
  Result<std::uint16_t> first = fail("not run"), second = fail("not run");
  std::thread other([&] { first = spawn_workbench(state_->service, options_); });
  second = spawn_workbench(state_->service, options_);
  other.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  auto child = state_->service.child.get();
  ASSERT_TRUE(child);
  auto r = record();  // written by the service started last
  ASSERT_TRUE(r.is_object());
  // The child slot, the ready port and the record must all describe the same service; a mix of the
  // two launches would show up here as a mismatch.
  EXPECT_EQ(child->pid, r["pid"].get<int>());
  EXPECT_EQ(state_->service.ready_port.get(), std::stoi(r["env"]["PORT"].get<std::string>()));
  EXPECT_TRUE(http_json(state_->service.ready_port.get(), "/api/health"));
}

// A service that ends during the wait is noticed at the next poll, with how it ended; with a
// one-minute deadline the timeout sentence would come instead.
TEST_F(LaunchTest, ServiceThatEndsDuringTheWaitFailsTheStartAtOnce) {
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"process.exit(3);", "工作台服务已退出（退出码 3）。请确认本机已安装 Node 20+。"},
      {"process.kill(process.pid, 'SIGKILL');",
       "工作台服务已退出（信号 9）。请确认本机已安装 Node 20+。"},
  };
  options_.ready_deadline = std::chrono::minutes(1);
  for (const auto& c : cases) {
    // Opening the stream truncates server.js, so the one-line script replaces the recording server
    // entirely. Exit code 3 must appear as 退出码 3, and SIGKILL as 信号 9.
    std::ofstream(workbench_ / "server.js") << c.script;
    auto port = spawn_workbench(state_->service, options_);
    ASSERT_FALSE(port) << c.script;
    EXPECT_EQ(port.error(), c.expected);
    EXPECT_FALSE(state_->service.child.get());
    EXPECT_FALSE(std::filesystem::exists(sidecar_pid_path(state_->service)));
  }
}

// Another local program that binds the chosen port before the service does answers health;
// the start fails instead of showing its page.
TEST_F(LaunchTest, APortAnsweredByAProgramOutsideTheServiceGroupFailsTheStart) {
  // The real Node is looked up first because the squatter needs it, while the launch itself is
  // given the fake one.
  auto node = find_node();
  ASSERT_TRUE(node);
  const auto squatter_pid = temp_ / "squatter.pid";
  const auto fake = temp_ / "fake-node";
  // Stands in for Node and ignores its arguments. setsid moves the squatter into a session and
  // group of its own, where it inherits PORT and answers health; exec then turns the shell into a
  // sleep, so the service process stays alive without listening. The squatter writes its pid
  // before it listens, so the file is there once the port answers.
  std::ofstream(fake) << "#!/bin/sh\n"
                      << "setsid '" << node->string() << "' -e \""
                      << R"js(
require('fs').writeFileSync(process.argv[1], String(process.pid));
require('http').createServer((q, s) => {
  s.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 2, Connection: 'close' });
  s.end('{}');
}).listen(Number(process.env.PORT), '127.0.0.1');)js"
                      << "\" '" << squatter_pid.string() << "' &\n"
                      << "exec /bin/sleep 60\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  options_.find_node = [fake] { return std::optional(fake); };

  auto port = spawn_workbench(state_->service, options_);
  // Stays 0 if the pid file is missing, which the next assertion reports before the launch result
  // is judged.
  pid_t squatter = 0;
  if (std::ifstream in{squatter_pid}) in >> squatter;
  ASSERT_GT(squatter, 0) << "the squatter never started";
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), kPortTaken);
  EXPECT_FALSE(state_->service.child.get());
  EXPECT_FALSE(std::filesystem::exists(sidecar_pid_path(state_->service)));
  // Being outside the service's group, the squatter is not reached when the service is stopped, so
  // the test ends it.
  quillory::testing::reap_hard(squatter);
}

TEST(PortOwnerTest, OnlyListenersInTheGroupCount) {
  // Listening here, in this test's group.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for a free one; getsockname below reads back the number it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t mine = ntohs(addr.sin_port);
  // Listening in a service of its own group.
  auto other = quillory::testing::start_node(quillory::testing::fixture("silent.js"), {},
                                             quillory::testing::as_group_leader());
  ASSERT_TRUE(other);
  const std::uint16_t theirs = other->info["port"];

  const pid_t us = getpgrp();
  // Crosses two listeners with two groups. A port counts as owned only when its listener is in the
  // group asked about, so two of the four pairs are true.
  struct Case {
    const char* what;
    std::uint16_t port;
    pid_t group;
    bool owned;
  } cases[] = {
      {"their listener, their group", theirs, other->pid, true},
      {"their listener, our group", theirs, us, false},
      {"our listener, our group", mine, us, true},
      {"our listener, their group", mine, other->pid, false},
  };
  for (const auto& c : cases) EXPECT_EQ(service_owns_port(c.group, c.port), c.owned) << c.what;
  close(fd);
  // The same pair was true a moment ago; closing the socket is the only change.
  EXPECT_FALSE(service_owns_port(us, mine)) << "nothing listening";
  quillory::testing::reap_hard(other->pid);
}

TEST_F(LaunchTest, StartErrorsAreTheirTexts) {
  options_.find_node = [] { return std::optional<std::filesystem::path>(); };
  auto none = spawn_workbench(state_->service, options_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "找不到 Node.js。请安装 Node 20+，或使用已内置 Node 的正式版应用。");

  // Here a path is found but nothing exists at it, so the failure comes from starting the process.
  // Only the prefix is compared, because the rest of the text varies with the cause.
  options_.find_node = [this] { return std::optional(temp_ / "no-such-node"); };
  auto broken = spawn_workbench(state_->service, options_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("无法启动 Node：")) << broken.error();
  EXPECT_FALSE(state_->service.child.get());
}

TEST_F(LaunchTest, JobsFolderThatCannotBeCreatedIsTheSystemText) {
  std::filesystem::create_directories(temp_ / "data");
  // A plain file where the jobs folder belongs makes creating that folder fail. The system words
  // the error, so the test asks only that there is one and that no service ran.
  std::ofstream(temp_ / "data" / "jobs") << "a file";
  auto port = spawn_workbench(state_->service, options_);
  ASSERT_FALSE(port);
  EXPECT_FALSE(port.error().empty());
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace quillory::service
