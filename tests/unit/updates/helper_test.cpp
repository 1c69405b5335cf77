// The update helper: what the app and the helper say to each other, a check and an install run
// by the real executable in its helper mode, and helpers that crash, hang or say nonsense.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "host/confine.h"
#include "lib/updates/helper.h"
#include "lib/updates/helper_protocol.h"
#include "served_release.h"
#include "support/poll.h"

namespace quillory::updates {
namespace {

using namespace fixtures;
using platform::Json;

// The broken-helper cases want this sentence twice: as the error install_update returns and as the
// message of the last "error" event.
constexpr const char* kUpdateFailed = "检查或安装更新失败，请稍后重试。";

// Fills the optional fields, so that a round trip which drops one of them shows up in same().
// Tests that need a leaner release take this one and clear fields.
PendingUpdate full_release() {
  PendingUpdate r;
  r.version = *parse_semver("0.3.0-beta.2");
  r.version_text = "0.3.0-beta.2";
  // The line break and the quotes must come back unchanged, though the helper's answers are read
  // one line at a time: JSON has to escape them.
  r.notes = "修复\n\"引号\"";
  r.pub_date = DateTime{2024, 5, 20, 8, 0, 0, "25", 480};
  r.package_url = "https://example.test/p.tar.gz";
  r.signature = "c2ln";
  r.pubkey = "a2V5";
  r.http.manifest_limit = std::chrono::milliseconds(1234);
  r.http.stall_limit = std::chrono::seconds(7);
  r.http.package_cap = 99;
  r.http.ca_file = "/tmp/ca.pem";
  r.bundle = "/opt/Quillory";
  r.spare_pubkey = "c3BhcmU=";
  r.deltas = {{"0.2.0", "https://example.test/d", 512, "ZA=="}, {"0.1.0", "u", 0, "e"}};
  r.terms = ReleaseTerms{2500, true, parse_semver("0.2.0"), false};
  return r;
}

// Compares field by field, the HTTP limits included. A field added to PendingUpdate has to be
// added here too, or the round-trip tests will not notice when the protocol loses it.
bool same(const PendingUpdate& a, const PendingUpdate& b) {
  return a.version == b.version && a.version_text == b.version_text && a.notes == b.notes &&
         a.pub_date == b.pub_date && a.package_url == b.package_url && a.signature == b.signature &&
         a.pubkey == b.pubkey && a.bundle == b.bundle && a.spare_pubkey == b.spare_pubkey &&
         a.deltas == b.deltas && a.terms == b.terms &&
         a.http.manifest_limit == b.http.manifest_limit &&
         a.http.stall_limit == b.http.stall_limit && a.http.package_cap == b.http.package_cap &&
         a.http.ca_file == b.http.ca_file && a.http.connect_limit == b.http.connect_limit &&
         a.http.rate_grace == b.http.rate_grace &&
         a.http.min_average_rate == b.http.min_average_rate &&
         a.http.manifest_cap == b.http.manifest_cap;
}

// Writes a request as text, reads it back and compares. There is one request for each operation,
// since an install carries a release and a work folder while a check carries an address, a bundle
// and a data folder.
TEST(HelperProtocol, RequestsRoundTrip) {
  HelperRequest install;
  install.op = HelperRequest::Op::install;
  install.env.pubkey = "k";
  install.env.spare_pubkey = "s";
  install.env.executable = "/opt/Quillory/quillory";
  install.env.trust = TrustAnchor{"/tmp/anchor", 1000};
  install.release = full_release();
  install.work = "/tmp/quillory-download.x";
  auto back = parse_request(request_text(install));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->op, HelperRequest::Op::install);
  EXPECT_TRUE(same(back->release, install.release));
  EXPECT_EQ(back->work, install.work);
  EXPECT_EQ(back->env.executable, install.env.executable);
  // A folder that was not set must come back as not set, which differs from an empty path.
  EXPECT_EQ(back->env.data_dir, std::nullopt);
  EXPECT_EQ(back->env.trust.root, "/tmp/anchor");
  EXPECT_EQ(back->env.trust.owner, 1000u);

  // The operation is left alone here: a fresh request is a check, as the expectation after parsing
  // shows.
  HelperRequest check;
  check.address = "https://u.test/{{target}}/latest.json";
  check.bundle = "/b";
  check.manual = true;
  check.data_dir = "/d";
  check.env.data_dir = "/d";
  back = parse_request(request_text(check));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->op, HelperRequest::Op::check);
  EXPECT_EQ(back->address, check.address);
  EXPECT_TRUE(back->manual);
  EXPECT_EQ(back->data_dir, "/d");
  EXPECT_EQ(back->env.data_dir, fs::path("/d"));

  // A release with nothing optional keeps its nulls.
  PendingUpdate bare = full_release();
  bare.notes.reset();
  bare.pub_date.reset();
  bare.deltas.clear();
  bare.terms = {};
  // Takes the way back: a release travels to the helper in an install request and returns to the
  // app in the answer to a check, so both encodings have to keep it whole.
  auto line = parse_line(check_line(CheckOutcome::found, bare));
  ASSERT_EQ(line.kind, HelperLine::Kind::checked);
  ASSERT_TRUE(line.found);
  EXPECT_TRUE(same(*line.found, bare));
}

TEST(HelperProtocol, RequestsThisBuildDoesNotWriteAreRefused) {
  HelperRequest good;
  good.op = HelperRequest::Op::install;
  good.release = full_release();
  Json base = Json::parse(request_text(good));
  // Each change is made to a copy of the valid request, so the cases do not add up and each
  // differs from the base in one place.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json j = base;
    change(j);
    return j.dump();
  };
  // The bounds by example: 1e12 ms is about 11,574 days, far past the one day allowed for a limit,
  // and a rollout of 10001 lies one above the full share of 10000.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"unknown op", with([](Json& j) { j["op"] = "uninstall"; })},
      {"no env", with([](Json& j) { j.erase("env"); })},
      {"a key that is no text", with([](Json& j) { j["env"]["pubkey"] = 5; })},
      {"a negative limit", with([](Json& j) { j["env"]["http"]["stall_limit_s"] = -1; })},
      {"a limit past a day", with([](Json& j) { j["env"]["http"]["connect_limit_ms"] = 1e12; })},
      {"no release", with([](Json& j) { j.erase("release"); })},
      {"a version that is none", with([](Json& j) { j["release"]["version"] = "two"; })},
      {"a delta without address", with([](Json& j) { j["release"]["deltas"][0].erase("url"); })},
      {"a share above all", with([](Json& j) { j["release"]["terms"]["rollout"] = 10001; })},
      {"notes of another type", with([](Json& j) { j["release"]["notes"] = 1; })},
      {"too large", std::string(kHelperRequestCap + 1, ' ')},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_request(text)) << name;
}

// Lines the app can't use become Kind::unknown instead of an error. A known key is not enough:
// "found" needs a complete release, a failure needs a kind in range and a numeric os_error, and
// "alive" has to be true.
TEST(HelperProtocol, LinesTable) {
  using Kind = HelperLine::Kind;
  const UpdateProgressPayload downloading{"downloading", "0.2.0", 10, 100, 10, std::nullopt};
  const UpdateFailure f{FailureKind::signature, 0, "bad"};
  const std::vector<std::pair<std::string, Kind>> cases = {
      {alive_line(), Kind::alive},
      {progress_line(downloading), Kind::progress},
      {progress_line({"installing", "0.2.0", {}, {}, 100, {}}), Kind::progress},
      // The last two phases are the app's to send.
      {progress_line({"ready", "0.2.0", {}, {}, 100, {}}), Kind::unknown},
      {progress_line({"error", "0.2.0", {}, {}, {}, "x"}), Kind::unknown},
      {check_line(CheckOutcome::none, {}), Kind::checked},
      {check_line(CheckOutcome::held, {}), Kind::checked},
      {R"({"checked":"found"})", Kind::unknown},
      {R"({"checked":"found","release":{}})", Kind::unknown},
      {installed_line(), Kind::installed},
      {failure_line(f), Kind::failed},
      {R"({"failed":{"kind":99,"os_error":0,"detail":""}})", Kind::unknown},
      {R"({"failed":{"kind":1,"os_error":"x","detail":""}})", Kind::unknown},
      {R"({"alive":false})", Kind::unknown},
      {"garbage", Kind::unknown},
      {"", Kind::unknown},
  };
  for (const auto& [text, kind] : cases) {
    std::string_view view = text;
    // The writers may end their text with a line break, while a reader that splits on line breaks
    // hands over the text without it. One is taken off so that the table tests the bare line.
    if (view.ends_with('\n')) view.remove_suffix(1);
    EXPECT_EQ(parse_line(view).kind, kind) << text;
  }
  auto failed = parse_line(failure_line(f));
  EXPECT_EQ(failed.failure.kind, FailureKind::signature);
  EXPECT_EQ(failed.failure.detail, "bad");
  // Progress crosses as the same JSON the payload gives in the app, so listeners see no difference
  // between a helper's event and a local one.
  EXPECT_EQ(parse_line(progress_line(downloading)).progress, to_json(downloading));
  // "none" and "held" share Kind::checked; the outcome field is what tells them apart.
  EXPECT_EQ(parse_line(check_line(CheckOutcome::held, {})).outcome, CheckOutcome::held);
}

// The real executable in its helper mode, against a release served over loopback.
class RealHelperTest : public ServedRelease {
 protected:
  void SetUp() override {
    ServedRelease::SetUp();
    // The command to start: the built executable, then the flag that puts it in helper mode.
    env_.helper = {(fs::path(QUILLORY_BINARY_DIR) / "quillory").string(),
                   std::string(kUpdateHelperFlag)};
    env_.data_dir = data_dir_;
    env_.progress = [this](const Json& p) {
      std::lock_guard lock(lock_);
      events_.push_back(p);
    };
  }
  // Copies the phase names in order of arrival while holding the lock, so callers can index the
  // result freely.
  std::vector<std::string> phases() {
    std::lock_guard lock(lock_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["phase"]);
    return out;
  }
  std::mutex lock_;
  std::vector<Json> events_;
};

TEST_F(RealHelperTest, ChecksAndInstallsInItsOwnProcess) {
  publish(Json{{"notes", "新版"}, {"pub_date", "2024-05-20T08:00:00+08:00"}});
  auto out = check(true);
  ASSERT_TRUE(out) << out.error();
  // Compared as text, so the order of the keys counts too. The date changes form on the way:
  // "T08:00:00+08:00" in the manifest becomes "8:00:00.0 +08:00:00", with no leading zero on the
  // hour.
  EXPECT_EQ(
      out->dump(),
      R"({"status":"available","currentVersion":"0.1.0","version":"0.2.0","notes":"新版","pubDate":"2024-05-20 8:00:00.0 +08:00:00"})");
  // What the check leaves for the install. With the helper in use, these values have come back
  // through its answer.
  auto pending = updater_.pending_update.get();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->package_url, server_.url("/pkg/Quillory.tar.gz"));
  EXPECT_EQ(pending->bundle, bundle_);

  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed_version(), "0.2.0");
  auto seen = phases();
  // Stops the test before the unsigned subtractions below can wrap. With four events, indexes 0
  // and 1 are downloads, 2 is "installing" and 3 is "ready".
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "downloading");
  EXPECT_EQ(seen[seen.size() - 2], "installing");
  EXPECT_EQ(seen.back(), "ready");
  {
    std::lock_guard lock(lock_);
    // The last download event, just before "installing", must report the whole package. This reads
    // events_ directly and therefore takes the lock itself.
    EXPECT_EQ(events_[seen.size() - 3]["downloaded"], fs::file_size(www_ / "pkg/Quillory.tar.gz"));
  }
  EXPECT_FALSE(updater_.pending_update.get());
  EXPECT_FALSE(updater_.installing.load());
}

TEST_F(RealHelperTest, ItsFailuresReachTheUserAsTheirOwnSentences) {
  publish({}, "version:0.2.0");
  ASSERT_TRUE(check(false));
  // A package that is not the one signed.
  write_package(www_ / "pkg/Quillory.tar.gz", bundle_entries("0.2.1"));
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "更新包签名校验失败，已取消安装。");
  EXPECT_EQ(phases().back(), "error");
  EXPECT_EQ(installed_version(), "0.1.0");
  // A failed install keeps the pending update, while a successful one clears it.
  EXPECT_TRUE(updater_.pending_update.get());

  env_.builtin_url = "https://127.0.0.1:1/latest.json";
  auto checked = check(true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "无法连接更新服务器，请检查网络连接后重试。");
}

// Stand-ins for a helper that goes wrong. Each notes its request and its id first.
class BrokenHelperTest : public ServedRelease {
 protected:
  void SetUp() override {
    ServedRelease::SetUp();
    env_.helper_silence = std::chrono::milliseconds(300);
    env_.progress = [this](const Json& p) {
      std::lock_guard lock(lock_);
      events_.push_back(p);
    };
    // Has to run before use_helper() sets env_.helper, because the scripts can't answer a check.
    // Each test then starts with an update ready to install.
    publish();
    ASSERT_TRUE(check(false));  // in this process: the stand-ins only install
  }
  // Writes a shell script that stores its id, then reads its input to the end before the body
  // runs. The app must therefore close the helper's input, or the body would never start. A body
  // that uses exec keeps the same id, so helper_pid() still names the right process.
  void use_helper(const std::string& body) {
    const fs::path script = dir_ / "helper.sh";
    write_text(script, "#!/bin/sh\necho $$ > " + quote((dir_ / "pid").string()) + "\ncat > " +
                           quote((dir_ / "request.json").string()) + "\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    env_.helper = {script.string()};
  }
  pid_t helper_pid() const { return std::stoi(*read_text(dir_ / "pid")); }
  // The app picks the work folder and names it in the request, so the saved request is where the
  // test learns which folder should be gone.
  fs::path work_folder() const {
    return Json::parse(*read_text(dir_ / "request.json"))["work"].get<std::string>();
  }
  std::vector<Json> events() {
    std::lock_guard lock(lock_);
    return events_;
  }
  // Guards events_: the stopping thread polls events() while the install on the test's thread adds
  // to it.
  std::mutex lock_;
  std::vector<Json> events_;
};

TEST_F(BrokenHelperTest, ACrashHangOrNonsenseIsAFailedUpdateNeverTheApp) {
  const std::string alive = R"(echo '{"alive":true}')";
  const std::string step =
      R"(echo '{"progress":{"phase":"downloading","version":"0.2.0","downloaded":5,"total":10,"percent":50,"message":null}}')";
  struct Case {
    const char* name;
    std::string body;
    bool quit = false;  // only a quit ends it: the silence bound is out of reach
  };
  // Silence is what ends the sleeping helper, after 300 ms. The living one speaks about every 0.1
  // s, so silence can't end it. {"installed":"yes"} must not pass for success, and after a failure
  // answer the app must not wait out the hour of sleep.
  const std::vector<Case> cases = {
      {"ends at once", "exit 0"},
      {"crashes half-way", step + "\nkill -SEGV $$"},
      {"is killed half-way", step + "\nkill -KILL $$"},
      {"hangs without a word", "exec sleep 60"},
      {"lives but never ends", "while :; do " + alive + "; sleep 0.1; done", true},
      {"says nonsense", "echo '{\"installed\":\"yes\"}'\necho garbage\nexit 0"},
      {"fails its own way", "exit 70"},
      {"answers, then never ends", R"(echo '{"failed":{"kind":15,"os_error":0,"detail":"x"}}')"
                                   "\nexec sleep 3600"},
  };
  // The cases share one pending update: each failed install has to leave it in place, or the next
  // round would have nothing to install.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(lock_);
      events_.clear();
    }
    use_helper(c.body);
    env_.helper_silence =
        c.quit ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300);
    std::stop_source stop;
    std::thread stopper;
    if (c.quit) {
      stopper = std::thread([&] {
        // This helper sends only signs of life, which are not progress, so the event awaited here
        // is the app's own.
        ASSERT_TRUE(quillory::testing::eventually([&] { return events().size() >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
      });
    }
    auto out = install_update(app_, updater_, stop.get_token(), env_);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kUpdateFailed);
    auto seen = events();
    // Even a helper that exits without a word leaves two events, a first one from the app and the
    // closing "error".
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back()["phase"], "error");
    EXPECT_EQ(seen.back()["message"], kUpdateFailed);
    // Collected: the id names no child of ours any more.
    EXPECT_EQ(::waitpid(helper_pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(fs::exists(work_folder()));
    EXPECT_EQ(installed_version(), "0.1.0");
    EXPECT_TRUE(updater_.pending_update.get()) << "a second try needs no new check";
    EXPECT_FALSE(updater_.installing.load());
  }
}

TEST_F(BrokenHelperTest, AStopEndsAHelperThatIgnoresTerm) {
  // The empty trap makes the shell ignore TERM, and a line every 0.05 s keeps the 60 s silence
  // bound away. The stop has to end it by a signal that can't be ignored.
  use_helper("trap '' TERM\nwhile :; do echo '{\"alive\":true}'; sleep 0.05; done");
  env_.helper_silence = std::chrono::seconds(60);
  std::stop_source stop;
  std::thread quit([&] {
    // The script writes its id before it opens request.json, so once this file exists helper_pid()
    // has something to read.
    ASSERT_TRUE(quillory::testing::eventually([&] { return fs::exists(dir_ / "request.json"); }));
    stop.request_stop();
  });
  auto out = install_update(app_, updater_, stop.get_token(), env_);
  quit.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(::waitpid(helper_pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(work_folder()));
}

// A child confines itself and tries to write inside and outside what it kept.
TEST(Confinement, WritesOnlyBelowTheFoldersKept) {
  TempDir dir;
  fs::create_directories(dir / "kept/sub");
  fs::create_directories(dir / "other");
  // The limit is applied in a child so that the test process stays free to write. The exit code
  // names the step that went wrong, 1 to 6, and 77 stands for a kernel without support.
  const int status = in_child([&] {
    const std::vector<fs::path> kept{dir / "kept"};
    if (!host::confine_writes(kept)) return 77;
    auto writes = [](const fs::path& file) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    if (!writes(dir / "kept/sub/a")) return 1;
    // A move between two folders below the kept one must still work. It also puts the file in
    // place for the attempt to move it out.
    if (::rename((dir / "kept/sub/a").c_str(), (dir / "kept/b").c_str()) != 0) return 2;
    if (writes(dir / "other/c")) return 3;
    if (::mkdir((dir / "other/d").c_str(), 0700) == 0) return 4;
    // Moving a file out counts as a write outside. It must fail and leave the file where it was,
    // which the parent confirms at the end.
    if (::rename((dir / "kept/b").c_str(), (dir / "other/b").c_str()) == 0) return 5;
    // Reading is not limited.
    return ::access((dir / "other").c_str(), R_OK) == 0 ? 0 : 6;
  });
  if (status == 77) GTEST_SKIP() << "this kernel offers no write confinement";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(dir / "other/c"));
  EXPECT_TRUE(fs::exists(dir / "kept/b"));
}

// A helper outlives no app: once its parent is gone, the signal it asked for ends it. The
// grandchild holds a pipe's only write end, so the pipe's end tells that it has ended.
TEST(Confinement, AHelperEndsWithTheAppThatStartedIt) {
  // Both forks inherit both ends. The test and the app in the middle close their write ends, or
  // the pipe would stay open after the helper's death.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t app = ::fork();
  if (app == 0) {
    if (::fork() == 0) {
      ::close(ends[0]);
      if (!host::end_with_parent(SIGKILL)) ::_exit(1);
      (void)!::write(ends[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    // Once the helper has asked, its app dies.
    ::close(ends[1]);
    // Waiting for the byte keeps the order: the app must not die before the helper has asked for
    // the signal.
    char c;
    (void)!::read(ends[0], &c, 1);
    ::_exit(0);
  }
  ::close(ends[1]);
  ::waitpid(app, nullptr, 0);
  // The pipe ends once the helper is gone (a hang guard of 20 s, not a timing check).
  pollfd p{ends[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the helper outlived its app";
  char c = 0;
  // The app has already taken the one byte written, so 0 here is the end of the pipe.
  EXPECT_EQ(::read(ends[0], &c, 1), 0);
  ::close(ends[0]);
}

}  // namespace
}  // namespace quillory::updates
