// check_update and install_update against a loopback HTTPS server that only the test trusts,
// with a real bundle folder in a temp folder.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include "fixtures.h"
#include "lib/config/app_config.h"
#include "lib/updates/commands.h"
#include "lib/updates/qualify.h"
#include "lib/updates/trusted_keys.h"
#include "platform/headless/headless_app.h"
#include "support/poll.h"
#include "support/threads.h"

namespace quillory::updates {
namespace {

using namespace fixtures;
using platform::Json;

// Runs check_update and install_update against a local HTTPS server and a bundle folder on disk. A
// test writes a manifest, and usually a signed package, into www_, and check() reads it and leaves
// a pending update in updater_. install() then takes that pending update, so an install needs a
// successful check before it. Results are judged by the reply, the events recorded by app_, and
// the files in and beside the bundle. Faults and privileges are simulated by replacing hooks and
// limits in env_, which is passed along with the calls.
constexpr const char* kDevMode =
    "当前为开发模式或未通过正式安装包运行，无法直接检查或覆盖安装更新。";
// These sentences are compared for equality with the error of a reply, so a change of wording in
// the product has to be repeated here. Some case tables below spell the same sentences out as
// literals and need the same change.
constexpr const char* kSignatureFailed = "更新包签名校验失败，已取消安装。";
constexpr const char* kFetchFailed = "获取更新信息失败，请检查网络后重试。";
constexpr const char* kInvalidManifest = "检查或安装更新失败，请稍后重试。";
constexpr const char* kDownloadFailed = "下载更新包失败，请检查网络后重试。";
constexpr const char* kTimedOut = "连接更新服务器超时，请检查网络后重试。";

// This build's fall-back key ("linux-<arch>") and the same for a processor it is not built for.
std::string own_arch_key() {
  // The last key is the fall-back, while publish() files its package under the first key. Between
  // them the tests cover both ends of the list.
  return platform_keys().back();
}
std::string other_arch_key() {
  const std::string own = own_arch_key();
  // The result differs from this build's own key on every processor: a key ending in x86_64 gives
  // linux-aarch64, and anything else gives linux-x86_64. A manifest with just this key therefore
  // has nothing for this build.
  return own.ends_with("x86_64") ? "linux-aarch64" : "linux-x86_64";
}

// Shared base for the install and check tests. The certificate authority and the signing keys come
// from CaKeysSuite and must exist before an object of this class is built, because server_
// dereferences ca_ in its member initializer, which runs before SetUp.
class UpdateCommandsTest : public CaKeysSuite {
 protected:
  // Sets up an installed 0.1.0 bundle whose updater trusts the test's own certificate and signing
  // key. Tests then change single fields of env_. The spare key is left unset here, so tests about
  // key rotation fill it in themselves.
  void SetUp() override {
    fs::create_directories(www_);
    app_.start({}, {config::main_window_options()});
    ASSERT_TRUE(app_.wait_setup());
    bundle_ = make_bundle(dir_ / "apps", "0.1.0");
    env_.builtin_url = server_.url("/latest.json");
    env_.pubkey = keys_->pubkey();
    env_.http.ca_file = ca_->ca_cert().string();
    // Short enough that an unanswered manifest request doesn't hold up the suite. Tests about
    // waiting set their own value: 500 ms to reach the time-out quickly, 120 s to rule it out.
    env_.http.manifest_limit = std::chrono::milliseconds(3000);
    env_.bundle = bundle_;
    env_.executable = bundle_ / "quillory";
    env_.swap = default_swap_ops();
    // Elevated installs trust this test's own folder and user, as they trust `/` and root.
    add_updater_module(bundle_);
    env_.trust = TrustAnchor{dir_.path(), ::geteuid()};
  }

  // Publishes www/pkg/Quillory.tar.gz of `version`, signed for `signed_version`, and a manifest
  // that names it at `url_path`.
  void publish(const std::string& version, const std::string& signed_version,
               const std::string& url_path = "/pkg/Quillory.tar.gz") {
    // The package has one path on disk whatever `url_path` says. Addresses such as
    // /drip/pkg/Quillory.tar.gz or /stall/pkg/Quillory.tar.gz serve this same file with a
    // different server behaviour, and a later publish overwrites the earlier package and manifest.
    const fs::path package = www_ / "pkg/Quillory.tar.gz";
    fs::create_directories(package.parent_path());
    write_package(package, bundle_entries(version));
    // The manifest version carries a "v" that the replies must not show: publishing 0.2.0 writes
    // "v0.2.0" and a check reports "0.2.0". `signed_version` goes only into the signature's
    // comment, so passing a different one gives a package whose signature vouches for another
    // release.
    Json manifest = {{"version", "v" + version},
                     {"notes", "新版本"},
                     {"pub_date", "2024-05-20T08:00:00+08:00"},
                     {"platforms",
                      {{platform_keys().front(),
                        {{"url", server_.url(url_path)},
                         {"signature", keys_->sign(package, "version:" + signed_version)}}}}}};
    write_text(www_ / "latest.json", manifest.dump());
  }

  // Publishes a package of `version` signed by `by` with the trusted comment `comment`.
  void publish_signed(const std::string& version, const KeyPair& by, const std::string& comment) {
    const fs::path package = www_ / "pkg/Quillory.tar.gz";
    fs::create_directories(package.parent_path());
    write_package(package, bundle_entries(version));
    // Uses the flat manifest form, with url and signature at the top level instead of under
    // "platforms". The key rotation test reads the signature back from that top-level member, so
    // it depends on this form.
    Json manifest = {{"version", version},
                     {"url", server_.url("/pkg/Quillory.tar.gz")},
                     {"signature", by.sign(package, comment)}};
    write_text(www_ / "latest.json", manifest.dump());
  }
  // A fresh installed bundle of 0.1.0 in place of whatever the last install left.
  void reset_bundle() {
    // Removes the bundle alone; folders that earlier installs left beside it stay. env_.bundle
    // isn't set again, so this relies on make_bundle giving the same path for the same parent
    // folder.
    fs::remove_all(bundle_);
    bundle_ = make_bundle(dir_ / "apps", "0.1.0");
    add_updater_module(bundle_);
  }

  Result<Json> check(bool manual) {
    // env_ is read at the time of the call, so a test can change a limit or hook between two
    // checks.
    return check_update(app_, updater_, config_path_, manual, env_);
  }
  // An install that fails with `sentence` leaves 0.1.0; one without a sentence puts 0.2.0.
  void expect_install(const Result<Json>& out, const char* sentence) {
    // A failing ASSERT leaves just this helper, not the calling test, which runs on with its next
    // statement. Callers should not count on the install having gone as expected afterwards.
    if (sentence) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), sentence);
      EXPECT_EQ(installed_version(), "0.1.0");
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(installed_version(), "0.2.0");
    }
  }
  // The empty stop token can't be triggered. Tests that stop an install have to call
  // install_update themselves.
  Result<Json> install() { return install_update(app_, updater_, {}, env_); }

  // The updater:progress payloads sent to main, as text.
  std::vector<Json> progress() const {
    // The list grows over the whole life of app_, so a test with several installs has to remember
    // the size before the one it looks at. On the way, each emitted event of whatever name is
    // checked to be addressed to main.
    std::vector<Json> out;
    for (const auto& e : app_.emitted()) {
      EXPECT_EQ(e.label, "main");
      if (e.event == "updater:progress") out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["phase"]);
    return out;
  }
  // Needs a bundle with its version file in place, because the result of read_text is dereferenced
  // without a check.
  std::string installed_version() const { return *read_text(bundle_ / "resources/version.txt"); }

  // Declaration order matters from here on: www_ is built from dir_, and server_ from www_.
  // Destruction runs the other way round, so the server is gone before its folder.
  TempDir dir_;
  fs::path www_ = dir_ / "www";
  HttpsServer server_{*ca_, www_};
  platform::HeadlessApp app_;
  UpdaterState updater_;
  // SetUp leaves this file absent, so the built-in address is used until a test writes a config
  // with an address of its own.
  fs::path config_path_ = dir_ / "data" / "desktop.json";
  fs::path bundle_;
  UpdaterEnv env_;
};

TEST_F(UpdateCommandsTest, ManifestShapes) {
  // The limits are tested from both sides where possible. An extra member nested 100 arrays deep
  // is refused, one nested 20 deep passes, so the depth cap lies between. The oversized body has
  // notes of 1 << 20 = 1048576 characters plus the JSON around them, and fails as a fetch error,
  // not as an invalid manifest. The package url may be as short as "u", since a check doesn't
  // fetch it; an empty one is refused.
  struct Case {
    const char* name;
    std::string path;     // the manifest address's path
    std::string body;     // written to the path's file when not empty
    const char* status;   // reply status of a manual check; null: it fails
    const char* outcome;  // version when available, else the failure sentence
  } cases[] = {
      {"204", "/status/204", "", "up-to-date", nullptr},
      {"404", "/status/404", "", nullptr, "未找到可用的更新清单，请稍后重试。"},
      {"HTML 200", "/page.json", "<html>hello</html>", nullptr,
       "获取更新信息失败，请检查网络后重试。"},
      {"invalid JSON", "/m.json", "{\"version\": ", nullptr,
       "获取更新信息失败，请检查网络后重试。"},
      {"JSON that is no manifest", "/m.json", R"({"release":"0.2.0"})", nullptr,
       "检查或安装更新失败，请稍后重试。"},
      {"missing platform", "/m.json",
       R"({"version":"0.2.0","platforms":{")" + other_arch_key() +
           R"(":{"url":"u","signature":"s"}}})",
       nullptr, "更新清单中没有适配当前 Linux 架构的安装包。"},
      {"empty top-level url", "/m.json", R"({"version":"0.2.0","url":"","signature":"s"})", nullptr,
       kInvalidManifest},
      {"empty top-level signature", "/m.json", R"({"version":"0.2.0","url":"u","signature":""})",
       nullptr, kInvalidManifest},
      {"over-deep", "/m.json",
       R"({"version":"0.2.0","url":"u","signature":"s","x":)" + std::string(100, '[') +
           std::string(100, ']') + "}",
       nullptr, kInvalidManifest},
      {"deep but within the cap", "/m.json",
       R"({"version":"0.2.0","url":"u","signature":"s","x":)" + std::string(20, '[') +
           std::string(20, ']') + "}",
       "available", "0.2.0"},
      {"over the body cap", "/m.json",
       R"({"version":"0.2.0","url":"u","signature":"s","notes":")" + std::string(1 << 20, 'n') +
           "\"}",
       nullptr, kFetchFailed},
      {"v0.2.0", "/m.json", R"({"version":"v0.2.0","url":"u","signature":"s"})", "available",
       "0.2.0"},
      {"equal version", "/m.json", R"({"version":"0.1.0","url":"u","signature":"s"})", "up-to-date",
       nullptr},
      {"older version without platform", "/m.json", R"({"version":"0.0.9","platforms":{}})",
       "up-to-date", nullptr},
      {"build metadata only", "/m.json",
       R"({"version":"0.1.0+build.2","platforms":{")" + own_arch_key() +
           R"(":{"url":"u","signature":"s"}}})",
       "available", "0.1.0+build.2"},
      {"placeholders", "/{{target}}/%7B%7Barch%7D%7D/{{current_version}}.json",
       R"({"version":"0.3.0","url":"u","signature":"s"})", "available", "0.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a body rely on the server answering by path, as with /status/404, so no file is
    // written.
    if (!c.body.empty()) {
      std::string file = c.path;
      // The product fills the placeholders before it asks, so the file has to be stored under the
      // filled path. Both spellings are covered: plain braces, and %7B%7Barch%7D%7D for a
      // percent-encoded {{arch}}. With the installed version 0.1.0 the last part becomes
      // 0.1.0.json. Paths without placeholders come out unchanged.
      file = fill_placeholders(file, build_placeholders(*parse_semver("0.1.0")));
      // The leading slash has to go: joining www_ with an absolute path would drop www_ and yield
      // a path at the root of the file system.
      write_text(www_ / file.substr(1), c.body);
    }
    env_.builtin_url = server_.url(c.path);
    // Several rows end with an available update. Without this reset, such a leftover could be
    // mistaken for one set by the next row, whose check is expected to leave none.
    updater_.pending_update.set(std::nullopt);
    auto manual = check(true);
    auto automatic = check(false);
    ASSERT_TRUE(automatic);
    if (!c.status) {
      ASSERT_FALSE(manual);
      EXPECT_EQ(manual.error(), c.outcome);
      EXPECT_EQ((*automatic)["status"], "silent");
      EXPECT_FALSE(updater_.pending_update.get());
      continue;
    }
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ((*manual)["status"], c.status);
    EXPECT_EQ((*automatic)["status"], c.status);
    EXPECT_EQ((*manual)["currentVersion"], "0.1.0");
    if (std::string(c.status) == "available") {
      EXPECT_EQ((*manual)["version"], c.outcome);
      ASSERT_TRUE(updater_.pending_update.get());
      EXPECT_EQ(updater_.pending_update.get()->version_text, c.outcome);
    } else {
      EXPECT_TRUE((*manual)["version"].is_null());
      EXPECT_FALSE(updater_.pending_update.get());
    }
  }
}

TEST_F(UpdateCommandsTest, AvailableReplyAndTheRequestSent) {
  publish("0.2.0", "0.2.0");
  auto out = check(true);
  ASSERT_TRUE(out) << out.error();
  // Comparing the dumped text fixes the order of the members as well as their values. It also
  // shows the date being rewritten: 2024-05-20T08:00:00+08:00 becomes an hour without a leading
  // zero, a fraction of .0 and an offset that includes seconds.
  EXPECT_EQ(
      out->dump(),
      R"({"status":"available","currentVersion":"0.1.0","version":"0.2.0","notes":"新版本","pubDate":"2024-05-20 8:00:00.0 +08:00:00"})");
  // A manual check that finds an update leaves it to the caller to show. The dialog belongs to the
  // up-to-date answer.
  EXPECT_TRUE(app_.dialogs().empty());
  // The request carried Accept as written and our User-Agent, nothing else of our own.
  HttpSettings http;
  http.ca_file = ca_->ca_cert().string();
  // The server's request log is fetched with the same function the check uses. The request for the
  // log isn't listed in the answer, which is why exactly one entry is expected.
  auto seen = fetch_manifest(server_.url("/__requests"), http);
  ASSERT_TRUE(seen);
  auto requests = Json::parse(seen->body);
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  // Headers come as one flat list of alternating names and values, raw[0] being a name and raw[1]
  // its value, so the loop advances by two.
  const auto& raw = requests[0]["headers"];
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    names.push_back(raw[i]);
    if (raw[i] == "Accept") {
      EXPECT_EQ(raw[i + 1], "application/json");
    }
    if (raw[i] == "User-Agent") {
      EXPECT_EQ(raw[i + 1], kUserAgent);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept"}));
}

TEST_F(UpdateCommandsTest, UpToDateManualCheckShowsTheDialogWithoutWaiting) {
  env_.builtin_url = server_.url("/status/204");
  // Puts a pending update in place first. Without it, the later test that none is left would hold
  // even if the check didn't clear anything.
  updater_.pending_update.set(PendingUpdate{});
  auto out = check(true);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      out->dump(),
      R"({"status":"up-to-date","currentVersion":"0.1.0","version":null,"notes":null,"pubDate":null})");
  auto dialogs = app_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "检查更新");
  EXPECT_EQ(dialogs[0].text, "当前已是最新版本（v0.1.0）。");
  EXPECT_EQ(dialogs[0].mode, platform::DialogMode::nonblocking);
  EXPECT_FALSE(updater_.pending_update.get()) << "a check that finds nothing empties it";
  ASSERT_TRUE(check(false));
  EXPECT_EQ(app_.dialogs().size(), 1u) << "automatic checks show nothing";
}

// A blank user address counts as absent and falls back to the built-in one, whereas a malformed or
// plain-http one is an error and doesn't fall back. The https rule has no exception for a loopback
// address. In each row one of the two addresses is set, which the trace message relies on.
TEST_F(UpdateCommandsTest, AddressChoiceAndValidation) {
  publish("0.2.0", "0.2.0");
  struct Case {
    const char* user_url;  // updateManifestUrl; null: absent
    const char* builtin;
    const char* failure;  // manual failure; null: the check runs
  } cases[] = {
      {"   ", nullptr, nullptr},
      {"http://127.0.0.1/latest.json", nullptr,
       "desktop.json 中的 updateManifestUrl 必须使用 https 地址，已拒绝不安全的更新地址。"},
      {"latest.json", nullptr, "desktop.json 中的 updateManifestUrl 不是有效的 https 地址。"},
      {nullptr, "http://updates.example.com/latest.json",
       "应用内置更新地址 必须使用 https 地址，已拒绝不安全的更新地址。"},
      {nullptr, "  ", "尚未配置更新地址。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_url ? c.user_url : c.builtin);
    // The config is written anew for every row, so a row without a user address really has none
    // instead of inheriting the one before.
    Json config = Json::object();
    if (c.user_url) config["updateManifestUrl"] = c.user_url;
    write_text(config_path_, config.dump());
    env_.builtin_url = c.builtin ? c.builtin : server_.url("/latest.json");
    auto manual = check(true);
    auto automatic = check(false);
    ASSERT_TRUE(automatic);
    if (c.failure) {
      ASSERT_FALSE(manual);
      EXPECT_EQ(manual.error(), c.failure);
      EXPECT_EQ(
          automatic->dump(),
          R"({"status":"silent","currentVersion":"0.1.0","version":null,"notes":null,"pubDate":null})");
    } else {
      ASSERT_TRUE(manual) << manual.error();
      EXPECT_EQ((*manual)["status"], "available");
    }
  }
  // A user address is used as given, never replaced by the built-in one.
  write_text(config_path_, Json{{"updateManifestUrl", server_.url("/status/204")}}.dump());
  // env_.builtin_url still holds the blank address of the last row, which would make an automatic
  // check "silent". Status "up-to-date" can thus come from the user's address alone.
  auto out = check(false);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "up-to-date");
}

TEST_F(UpdateCommandsTest, TransportFailures) {
  // A port that nobody listens on.
  int closed_port = 0;
  {
    HttpsServer gone(*ca_, www_);
    closed_port = std::stoi(gone.url("").substr(std::string("https://127.0.0.1:").size()));
  }
  struct Case {
    std::string url;
    const char* sentence;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(closed_port) + "/latest.json",
       "无法连接更新服务器，请检查网络连接后重试。"},
      {server_.url("/hang"), "连接更新服务器超时，请检查网络后重试。"},
  };
  // The /hang row lasts until this limit runs out, so a small value keeps the test short. The
  // refused connection fails without needing it.
  env_.http.manifest_limit = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    env_.builtin_url = c.url;
    auto out = check(true);
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.error(), c.sentence) << c.url;
  }
  // A server whose certificate the product's trust store does not hold.
  env_.http.ca_file.clear();
  env_.http.manifest_limit = std::chrono::seconds(20);  // reading the system store takes a while
  // This address would answer 204 and give "up-to-date" if the certificate were accepted, so the
  // failure below must come from the certificate and not from the answer.
  env_.builtin_url = server_.url("/status/204");
  auto untrusted = check(true);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "获取更新信息失败，请检查网络后重试。");
}

// Quitting must not wait for a manifest server that never answers.
TEST_F(UpdateCommandsTest, AStopRequestEndsTheWaitForASilentServer) {
  env_.builtin_url = server_.url("/hang");
  // Far longer than the 10 seconds allowed below, so the check can't end in time by its own
  // time-out. Only the stop request can explain an early return.
  env_.http.manifest_limit = std::chrono::seconds(120);
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "automatic");
    // A stop request can't be taken back, so each round needs its own source. Reusing the first
    // would make the second check start already stopped.
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::optional<Result<Json>> out;
    std::thread check_thread([&] {
      // The flag is set after the result is stored, so whoever sees `done` as true knows the check
      // has returned.
      out = check_update(app_, updater_, config_path_, manual, env_, stop.get_token());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is under way
    EXPECT_FALSE(done.load());
    stop.request_stop();
    // Must not be an ASSERT: leaving the function here would destroy a thread that hasn't been
    // joined, and that ends the whole process.
    EXPECT_TRUE(
        quillory::testing::eventually([&] { return done.load(); }, std::chrono::seconds(10)))
        << "the check went on waiting after the stop request";
    check_thread.join();
    ASSERT_TRUE(out);
    if (manual) {
      // A stopped manual check reports an error, while a stopped automatic one is as quiet as any
      // other failed automatic check.
      EXPECT_FALSE(*out);
    } else {
      ASSERT_TRUE(*out);
      EXPECT_EQ((**out)["status"], "silent");
    }
  }
}

TEST_F(UpdateCommandsTest, OutsideAnInstalledBundle) {
  // Removing this one file makes the otherwise intact bundle count as a development copy, which
  // can't be updated. The manual check says so and the automatic one stays silent.
  fs::remove(bundle_ / ".quillory-bundle");
  auto manual = check(true);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), kDevMode);
  auto automatic = check(false);
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)["status"], "silent");
}

TEST_F(UpdateCommandsTest, AReleaseRolledBackIsNotOfferedAgainButANewerOneIs) {
  // Names the release that was rolled back. Just that version is held back: 0.2.1 and 0.3.0 are
  // offered while 0.2.0 reads as up to date. The refused release also leaves no pending update, so
  // an install has nothing to take.
  write_text(bundle_ / ".quillory-refused", "0.2.0\n");
  struct Case {
    const char* published;
    const char* status;
  } cases[] = {{"0.2.0", "up-to-date"}, {"0.3.0", "available"}, {"0.2.1", "available"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    publish(c.published, c.published);
    auto out = check(false);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["status"], c.status);
    EXPECT_EQ(updater_.pending_update.get().has_value(), std::string(c.status) == "available");
  }
}

TEST_F(UpdateCommandsTest, InstallEndToEnd) {
  // Stands for a file the user has edited inside the bundle. It must reach the new bundle although
  // the package replaces the folder, and it must also remain in the kept copy of the old one.
  write_text(bundle_ / "resources/workbench/.env", "APIMART_API_KEY=sk-kept\n");
  publish("0.2.0", "0.2.0");
  ASSERT_TRUE(check(false));
  auto out = install();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), R"({"version":"0.2.0"})");
  EXPECT_EQ(installed_version(), "0.2.0");
  EXPECT_EQ(read_text(bundle_ / "resources/workbench/.env"), "APIMART_API_KEY=sk-kept\n");
  // The previous bundle waits beside it, in the install's one private folder, until 0.2.0 has
  // qualified.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir_ / "apps")) beside.push_back(e.path().filename());
  // Directory iteration has no defined order. The checks by index below count on the staging
  // prefix sorting before "Quillory".
  std::ranges::sort(beside);
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_TRUE(beside[0].starts_with(kStagingPrefix));
  EXPECT_EQ(beside[1], "Quillory");
  auto kept = find_kept_bundle(bundle_);
  ASSERT_TRUE(kept);
  // The recorded version is that of the release now installed, which is still to qualify, not that
  // of the copy. Here it says 0.2.0 while the kept copy holds 0.1.0.
  EXPECT_EQ(kept->version, "0.2.0");
  EXPECT_EQ(read_text(kept->copy / "resources/version.txt"), "0.1.0");
  EXPECT_EQ(read_text(kept->copy / "resources/workbench/.env"), "APIMART_API_KEY=sk-kept\n");

  auto events = progress();
  // Four is the least a full install sends: the opening "downloading" with 0 bytes, one with the
  // whole size, "installing" and "ready". The checks count from the end because the number of
  // downloading events in between varies. The first event has no total since the length isn't
  // known yet.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(
      events.front().dump(),
      R"({"phase":"downloading","version":"0.2.0","downloaded":0,"total":null,"percent":null,"message":null})");
  EXPECT_EQ(
      events[events.size() - 2].dump(),
      R"({"phase":"installing","version":"0.2.0","downloaded":null,"total":null,"percent":100,"message":null})");
  EXPECT_EQ(
      events.back().dump(),
      R"({"phase":"ready","version":"0.2.0","downloaded":null,"total":null,"percent":100,"message":null})");
  const auto size = fs::file_size(www_ / "pkg/Quillory.tar.gz");
  EXPECT_EQ(events[events.size() - 3]["downloaded"], size);
  EXPECT_EQ(events[events.size() - 3]["percent"], 100);
  EXPECT_FALSE(updater_.installing.load());
  EXPECT_FALSE(updater_.pending_update.get());

  auto again = install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "没有可安装的更新，请重新检查更新。");
  EXPECT_EQ(progress().size(), events.size()) << "no event without a pending update";
  EXPECT_FALSE(updater_.installing.load());
}

// The kept copy is the way back if a new release fails to start, so it has to be a version that
// has started before. After 0.1.0, 0.2.0 and 0.3.0 in a row with no start between them, that is
// still 0.1.0. The recorded version does move on, to 0.3.0.
TEST_F(UpdateCommandsTest, ASecondInstallBeforeTheFirstQualifiedKeepsTheBundleKnownToStart) {
  publish("0.2.0", "0.2.0");
  ASSERT_TRUE(check(false));
  ASSERT_TRUE(install());
  // Installed again before 0.2.0 ever started (a retry, or a newer release at once).
  publish("0.3.0", "0.3.0");
  // Needed again because a successful install empties the pending update.
  ASSERT_TRUE(check(false));
  auto out = install();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(installed_version(), "0.3.0");
  int private_folders = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "apps"))
    if (e.path().filename().string().starts_with(kStagingPrefix)) ++private_folders;
  EXPECT_EQ(private_folders, 1) << "0.2.0 never proved itself: it is not kept";
  auto kept = find_kept_bundle(bundle_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_text(kept->copy / "resources/version.txt"), "0.1.0");
  EXPECT_EQ(kept->version, "0.3.0");
}

TEST_F(UpdateCommandsTest, FailedInstallsReportAndKeepThePendingUpdate) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* sentence;
    // Tells whether the "installing" event was sent before the error. Signature failures do reach
    // that phase, as the verdict comes after the download, whereas a download that fails stops
    // short of it.
    bool reached_installing;
  } cases[] = {
      {"signature names another version", [&] { publish("0.2.0", "0.3.0"); }, kSignatureFailed,
       true},
      {"package changed after signing (hashed while it arrives)",
       [&] {
         publish("0.2.0", "0.2.0");
         // Replaces the package after the manifest was written, so the signature still belongs to
         // the earlier contents.
         write_package(www_ / "pkg/Quillory.tar.gz", bundle_entries("0.2.1"));
       },
       kSignatureFailed, true},
      {"package answers 404",
       [&] {
         publish("0.2.0", "0.2.0");
         fs::remove(www_ / "pkg/Quillory.tar.gz");
       },
       "下载更新包失败，请检查网络后重试。", false},
      {"swap fails after the exchange",
       [&] {
         publish("0.2.0", "0.2.0");
         auto real = default_swap_ops();
         // The first sync works, the second reports EIO, and later ones work again, so undoing the
         // exchange isn't disturbed by the fault. The counter sits behind a shared pointer so that
         // copies of the hook count together instead of each starting from zero.
         env_.swap.sync_folder = [real, calls = std::make_shared<int>(0)](const fs::path& f) {
           return ++*calls == 2 ? EIO : real.sync_folder(f);
         };
       },
       "更新文件读写失败，请稍后重试。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a fault set by an earlier row before the next one arranges its own.
    env_.swap = default_swap_ops();
    c.arrange();
    ASSERT_TRUE(check(false));
    const auto before = progress().size();
    auto out = install();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.sentence);
    auto events = progress();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["phase"], "downloading");
    EXPECT_EQ(events.back().dump(), Json({{"phase", "error"},
                                          {"version", "0.2.0"},
                                          {"downloaded", nullptr},
                                          {"total", nullptr},
                                          {"percent", nullptr},
                                          {"message", c.sentence}})
                                        .dump());
    // The event just before the closing error shows how far the install got. The size check above
    // makes this index valid.
    const bool installing = events[events.size() - 2]["phase"] == "installing";
    EXPECT_EQ(installing, c.reached_installing);
    EXPECT_EQ(installed_version(), "0.1.0");
    EXPECT_FALSE(updater_.installing.load());
    EXPECT_TRUE(updater_.pending_update.get()) << "a retry needs no new check";
  }
  // The retry installs from the same pending update (that of the last case) once the fault is
  // gone.
  env_.swap = default_swap_ops();
  // No check runs before this. The last row broke just the swap, so its package is still good and
  // the pending update it left is enough.
  auto retry = install();
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(installed_version(), "0.2.0");
}

TEST_F(UpdateCommandsTest, SecondInstallDuringOneIsRefused) {
  publish("0.2.0", "0.2.0", "/drip/pkg/Quillory.tar.gz");
  ASSERT_TRUE(check(false));
  std::atomic<bool> in_download{false};
  std::atomic<bool> release{false};
  // Holds the first install inside its download until `release` is set, so the second one is
  // certain to meet it halfway. Waiting for a nonzero byte count leaves out the opening event,
  // which is sent with 0 bytes.
  env_.progress = [&](const Json& payload) {
    if (payload["phase"] == "downloading" && payload["downloaded"] != 0) {
      in_download = true;
      while (!release) std::this_thread::yield();
    }
  };
  Result<Json> first = fail("not run");
  std::thread runner([&] { first = install(); });
  ASSERT_TRUE(quillory::testing::eventually([&] { return in_download.load(); }));
  // The second install gets its own copy of the environment. With the shared hook its events
  // wouldn't be counted, and a downloading event could wait in that hook for a release that comes
  // after this call.
  UpdaterEnv quiet = env_;
  std::atomic<int> second_events{0};
  quiet.progress = [&](const Json&) { ++second_events; };
  auto second = install_update(app_, updater_, {}, quiet);
  // Has to come before the join, because the first install spins in its progress hook until it
  // sees this flag.
  release = true;
  runner.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "正在下载或安装更新，请稍候。");
  EXPECT_EQ(second_events.load(), 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(installed_version(), "0.2.0");
  EXPECT_FALSE(updater_.installing.load());
}

// Without a length there is no total and no percentage, and the byte count is the sole sign of
// progress. It must grow strictly from the second event on; the first has nothing before it to
// compare with.
TEST_F(UpdateCommandsTest, ProgressWithoutLengthHeader) {
  publish("0.2.0", "0.2.0", "/drip/pkg/Quillory.tar.gz?nolength");
  ASSERT_TRUE(check(false));
  ASSERT_TRUE(install());
  std::uint64_t last = 0;
  int downloading = 0;
  for (const auto& e : progress()) {
    if (e["phase"] != "downloading") continue;
    ++downloading;
    EXPECT_TRUE(e["total"].is_null());
    EXPECT_TRUE(e["percent"].is_null());
    if (downloading > 1) {
      EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last);
    }
    last = e["downloaded"];
  }
  EXPECT_GE(downloading, 2);
}

TEST_F(UpdateCommandsTest, ElevatedInstallThroughTheLauncher) {
  publish("0.2.0", "0.2.0");
  // Makes the install take the elevated route through the launcher, although the test's user could
  // write to the folder.
  env_.can_write = [](const fs::path&) { return false; };
  struct Case {
    const char* name;
    // The launcher returns a value for the exit status of the program and an error for an errno
    // when it couldn't be started. pkexec exits with 126 when the user dismisses the prompt, and
    // ENOENT means that there is no pkexec.
    std::function<Expected<int, int>(const std::vector<std::string>&)> launcher;
    const char* sentence;  // null: installed
  } cases[] = {
      {"dismissed", [](const auto&) -> Expected<int, int> { return 126; },
       "未获得管理员授权，已取消安装更新。"},
      {"no pkexec", [](const auto&) -> Expected<int, int> { return Unexpected<int>(ENOENT); },
       "没有足够权限替换当前应用，请将应用移动到当前用户可写入的文件夹或授权后再试。"},
      {"authorised",
       [&](const std::vector<std::string>& argv) -> Expected<int, int> {
         EXPECT_EQ(argv.at(0), "pkexec");
         EXPECT_EQ(argv.at(1), (bundle_ / "quillory").string());
         EXPECT_EQ(argv.at(2), "--apply-update");
         // The first three entries are pkexec, the bundle's own program and the switch. The rest
         // are the helper's arguments, which run here in a child process as they would after
         // authorisation.
         std::vector<std::string> args(argv.begin() + 3, argv.end());
         return in_child([&] {
           return run_apply_update(args, argv[1], keys_->pubkey(), default_swap_ops(), env_.trust);
         });
       },
       nullptr},
  };
  // The authorised row has to stay last: it leaves 0.2.0 installed, and a further check of the
  // same manifest would then find nothing newer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(check(false));
    env_.launcher = c.launcher;
    auto out = install();
    expect_install(out, c.sentence);
  }
}

TEST_F(UpdateCommandsTest, NoPromptForABundleOthersCanChange) {
  publish("0.2.0", "0.2.0");
  env_.can_write = [](const fs::path&) { return false; };
  int launched = 0;
  // Returns success on purpose. If the launcher were called, the count would show it and no
  // failure of the launcher could hide it.
  env_.launcher = [&](const std::vector<std::string>&) -> Expected<int, int> {
    ++launched;
    return 0;
  };
  for (const fs::path& opened : {bundle_, bundle_ / "lib"}) {
    SCOPED_TRACE(opened);
    fs::permissions(opened, fs::perms(0777));
    ASSERT_TRUE(check(false));
    auto out = install();
    // Restored before the first ASSERT, so that each round tests a single open folder and a
    // failing round doesn't leave it writable by everyone.
    fs::permissions(opened, fs::perms(0755));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "应用所在的文件夹可被非管理员修改，无法以管理员权限更新，请将应用移动到当前用户拥有的"
              "文件夹后再试。");
  }
  EXPECT_EQ(launched, 0);
  EXPECT_EQ(installed_version(), "0.1.0");
}

TEST_F(UpdateCommandsTest, ManifestRedirectsOnlyToHttps) {
  publish("0.2.0", "0.2.0");
  struct Case {
    std::string to;
    const char* failure;  // null: the check follows it
  } cases[] = {
      {server_.url("/latest.json"), nullptr},
      // curl refuses the hop before connecting, so no plain-http server is needed.
      {"http://127.0.0.1:9/latest.json", "更新地址必须使用 https 协议。"},
      {"ftp://127.0.0.1/latest.json", "更新地址必须使用 https 协议。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // The first row leaves a pending update. It has to go, or the later rows couldn't show that a
    // refused redirect leaves none.
    updater_.pending_update.set(std::nullopt);
    env_.builtin_url = server_.url("/redirect?to=" + c.to);
    auto manual = check(true);
    if (c.failure) {
      ASSERT_FALSE(manual);
      EXPECT_EQ(manual.error(), c.failure);
      EXPECT_FALSE(updater_.pending_update.get());
    } else {
      ASSERT_TRUE(manual) << manual.error();
      EXPECT_EQ((*manual)["status"], "available");
    }
  }
}

TEST_F(UpdateCommandsTest, ConcurrentChecksShareOneRequest) {
  publish("0.2.0", "0.2.0");
  // The delayed answer keeps the first request open long enough for the other threads to arrive
  // and join it.
  env_.builtin_url = server_.url("/delay/600/latest.json");
  constexpr int kChecks = 8;
  // Sized before the threads start, so that each writes to an element of its own and neither a
  // lock nor a reallocation comes into play.
  std::vector<Result<Json>> replies(kChecks, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kChecks; ++i) threads.emplace_back([&, i] { replies[i] = check(false); });
  for (auto& t : threads) t.join();
  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "available");
  }
  HttpSettings http;
  http.ca_file = ca_->ca_cert().string();
  auto seen = fetch_manifest(server_.url("/__requests"), http);
  ASSERT_TRUE(seen);
  int manifest_requests = 0;
  for (const auto& request : Json::parse(seen->body))
    if (request["path"] == "/delay/600/latest.json") ++manifest_requests;
  // Threads that start after the answer came make their own request; most share the first.
  EXPECT_GE(manifest_requests, 1);
  // Fewer requests than checks proves sharing without depending on how the threads were scheduled:
  // 1 to 7 requests for 8 checks all pass.
  EXPECT_LT(manifest_requests, kChecks);
  // Once answered, the next check asks again.
  ASSERT_TRUE(check(false));
  auto after = fetch_manifest(server_.url("/__requests"), http);
  int later = 0;
  for (const auto& request : Json::parse(after->body))
    if (request["path"] == "/delay/600/latest.json") ++later;
  // Exactly one more request, so a finished answer isn't kept and reused. With 1 request before,
  // there are now 2.
  EXPECT_EQ(later, manifest_requests + 1);
}

// Installs that end early leave no package behind and free the install for the next try.
class BoundedDownloadTest : public UpdateCommandsTest {
 protected:
  void SetUp() override {
    UpdateCommandsTest::SetUp();
    fs::create_directories(tmp_);
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may not survive a setenv. An unset variable is remembered as an empty optional,
    // so that TearDown can unset it again instead of leaving it blank.
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Every file under the temp folder the downloads use.
  std::vector<fs::path> downloads() const {
    // Folders are listed along with files, so an empty result means that the download's private
    // folder is gone too, not just the package in it.
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }
  fs::path tmp_ = dir_ / "tmp";
  std::optional<std::string> old_tmpdir_;
};

TEST_F(BoundedDownloadTest, StoppedMidDownload) {
  publish("0.2.0", "0.2.0", "/drip/pkg/Quillory.tar.gz");
  ASSERT_TRUE(check(false));
  std::stop_source stop;
  bool saw_file = false;
  // Looks for the package first and then asks for the stop, since the stop leads to its removal.
  // Having seen the file is what gives the empty list below its meaning. Once the stop is
  // requested the condition is false, so this happens once.
  env_.progress = [&](const Json& payload) {
    if (payload["phase"] == "downloading" && payload["downloaded"] != 0 && !stop.stop_requested()) {
      for (const auto& p : downloads()) saw_file |= p.filename() == "package.tar.gz";
      stop.request_stop();
    }
  };
  auto out = install_update(app_, updater_, stop.get_token(), env_);
  ASSERT_FALSE(out);
  EXPECT_TRUE(saw_file) << "the package was being written while the stop came";
  EXPECT_TRUE(downloads().empty());
  EXPECT_FALSE(updater_.installing.load());
  EXPECT_EQ(installed_version(), "0.1.0");
}

TEST_F(BoundedDownloadTest, SlowEndlessAndOversizedPackages) {
  struct Case {
    const char* name;
    std::string url_path;
    // Called before the check, not before the install. The limits that govern a download are the
    // ones in force when the update was found.
    std::function<void(HttpSettings&)> limits;
    const char* sentence;
  } cases[] = {
      {"slow: below the average rate after the grace time", "/slow/pkg/Quillory.tar.gz",
       [](HttpSettings& h) {
         h.rate_grace = std::chrono::seconds(1);
         h.min_average_rate = 100;
       },
       kTimedOut},
      {"endless body without a length", "/endless",
       [](HttpSettings& h) { h.package_cap = 256 * 1024; }, kDownloadFailed},
      {"announced length over the cap", "/pkg/Quillory.tar.gz",
       [](HttpSettings& h) { h.package_cap = 64; }, kDownloadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.2.0", "0.2.0", c.url_path);
    c.limits(env_.http);
    ASSERT_TRUE(check(false));
    // Back to the ordinary limits before installing. The install is still expected to fail by the
    // row's limits, which shows that the pending update carries the settings of its check.
    env_.http = HttpSettings{};
    env_.http.ca_file = ca_->ca_cert().string();
    env_.http.manifest_limit = std::chrono::milliseconds(3000);
    auto out = install();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.sentence);
    EXPECT_TRUE(downloads().empty());
    EXPECT_FALSE(updater_.installing.load());
    EXPECT_EQ(installed_version(), "0.1.0");
  }
}

// After a stall the download is taken up again from the bytes already held, at most three times. A
// server without range support gets no second request, and the install fails at the first stall.
TEST_F(BoundedDownloadTest, StalledDownloadsResumeWithRanges) {
  publish("0.2.0", "0.2.0");
  // The rows are built on this size. With 1000 bytes, every=501 leaves one stall and 2 requests;
  // every=251 gives 251, 502, 753 and 1000, so 3 stalls and 4 requests; every=200 has just 800
  // bytes after 4 requests and fails at the fourth stall. Each row publishes the package again, so
  // the same contents must give the same size.
  const auto size = fs::file_size(www_ / "pkg/Quillory.tar.gz");
  struct Case {
    const char* name;
    std::string query;
    int requests;          // package requests the install makes
    const char* sentence;  // null: installed
  } cases[] = {
      {"one stall, then the rest", "?every=" + std::to_string(size / 2 + 1), 2, nullptr},
      {"three stalls are resumed", "?every=" + std::to_string(size / 4 + 1), 4, nullptr},
      {"a fourth stall fails", "?every=" + std::to_string(size / 5), 4, kTimedOut},
      {"no ranges: no resume", "?noranges&every=" + std::to_string(size / 2 + 1), 1, kTimedOut},
  };
  HttpSettings http;
  http.ca_file = ca_->ca_cert().string();
  // The server's request log covers the whole test. This marks where the previous row's part
  // ended, so a row counts just its own requests.
  std::size_t seen_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    bundle_ = make_bundle(dir_ / "apps", "0.1.0");
    env_.bundle = bundle_;
    publish("0.2.0", "0.2.0", "/stall/pkg/Quillory.tar.gz" + c.query);
    // Set before the check, as the pending update takes the settings along. It also decides how
    // long each stall costs the test.
    env_.http.stall_limit = std::chrono::seconds(1);
    ASSERT_TRUE(check(false));
    const auto events_before = progress().size();
    auto out = install();
    expect_install(out, c.sentence);
    EXPECT_TRUE(downloads().empty());
    // The requests this install made, and the ranges they asked for.
    auto requests = Json::parse(fetch_manifest(server_.url("/__requests"), http)->body);
    std::vector<std::string> ranges;
    for (std::size_t i = seen_before; i < requests.size(); ++i) {
      // Leaves out the manifest requests, which are in the same log.
      if (!requests[i]["path"].get<std::string>().starts_with("/stall/")) continue;
      std::string range = "none";
      const auto& raw = requests[i]["headers"];
      for (std::size_t k = 0; k + 1 < raw.size(); k += 2)
        if (raw[k] == "Range") range = raw[k + 1];
      ranges.push_back(range);
    }
    seen_before = requests.size();
    ASSERT_EQ(static_cast<int>(ranges.size()), c.requests);
    // The first request asks for the whole package, and those after a stall ask for a range. The
    // count checked above is at least 1, so front() has an element.
    EXPECT_EQ(ranges.front(), "none");
    for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_TRUE(ranges[i].starts_with("bytes="));
    // Progress goes on from the bytes already held, against the whole size.
    std::uint64_t last = 0;
    auto events = progress();
    for (std::size_t i = events_before; i < events.size(); ++i) {
      if (events[i]["phase"] != "downloading") continue;
      const auto got = events[i]["downloaded"].get<std::uint64_t>();
      EXPECT_GE(got, last);
      last = got;
      // The opening event with 0 bytes has no total yet. Later the total stays the whole size even
      // on a resumed request: with 501 of 1000 bytes held, the server sends 499 more, but the
      // total must still read 1000.
      if (got > 0) {
        EXPECT_EQ(events[i]["total"], size);
      }
    }
    if (!c.sentence) {
      EXPECT_EQ(last, size);
    }
  }
}

// A folder can look writable and still refuse the exchange. EACCES and EPERM are then treated as
// missing rights and lead to a single prompt. One check serves all installs here, since a failed
// one keeps the pending update.
TEST_F(UpdateCommandsTest, RefusedSwapInAWritableFolderAsksForRights) {
  publish("0.2.0", "0.2.0");
  ASSERT_TRUE(check(false));
  env_.can_write = [](const fs::path&) { return true; };
  for (int refusal : {EACCES, EPERM}) {
    SCOPED_TRACE(refusal);
    env_.swap = default_swap_ops();
    env_.swap.exchange = [refusal](const fs::path&, const fs::path&) { return refusal; };
    int launched = 0;
    env_.launcher = [&](const std::vector<std::string>& argv) -> Expected<int, int> {
      ++launched;
      EXPECT_EQ(argv.at(0), "pkexec");
      return 126;
    };
    auto out = install();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "未获得管理员授权，已取消安装更新。");
    EXPECT_EQ(launched, 1);
  }
  // Other refusals of the swap are told as they are, with no prompt.
  env_.swap.exchange = [](const fs::path&, const fs::path&) { return EXDEV; };
  int launched = 0;
  env_.launcher = [&](const std::vector<std::string>&) -> Expected<int, int> {
    ++launched;
    return 0;
  };
  auto out = install();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "当前应用所在磁盘无法原地更新，请将应用移动到当前用户可写入的文件夹后再试。");
  EXPECT_EQ(launched, 0);
}

TEST_F(UpdateCommandsTest, LegacySignaturesStillInstall) {
  const fs::path package = www_ / "pkg/Quillory.tar.gz";
  fs::create_directories(package.parent_path());
  write_package(package, bundle_entries("0.2.0"));
  // Written by hand because publish() doesn't sign in the legacy form.
  Json manifest = {{"version", "0.2.0"},
                   {"url", server_.url("/pkg/Quillory.tar.gz")},
                   {"signature", keys_->sign(package, "version:0.2.0", /*legacy=*/true)}};
  write_text(www_ / "latest.json", manifest.dump());
  ASSERT_TRUE(check(false));
  auto out = install();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(installed_version(), "0.2.0");
}

// The id minisign prints for a key pair (its public-key file's comment line), written with all
// 16 digits: minisign leaves out leading zeros.
std::string id_of(const KeyPair& keys) {
  const std::string text = *read_text(keys.pub_file());
  // The 11 is the length of "public key ", so `at` points at the first digit of the id, which runs
  // to the end of the line.
  const auto at = text.find("public key ") + 11;
  const std::string id = text.substr(at, text.find('\n') - at);
  // Pads to 16 digits: a 14-digit id gets two zeros in front. The min keeps the unsigned
  // subtraction from wrapping round if the id were longer than 16.
  return std::string(16 - std::min<std::size_t>(id.size(), 16), '0') + id;
}

// A build that trusts `current` and `spare`, the one before it trusted `dropped` (its own
// package named only these two), and `stranger` was never trusted: installed directly and through
// the elevated helper, only packages signed by a trusted key go in.
TEST_F(UpdateCommandsTest, KeyTable) {
  static KeyPair spare, dropped, stranger;
  env_.spare_pubkey = spare.pubkey();
  // The elevated helper gets its trusted keys as an argument and not from env_, so the same pair
  // has to be handed to both routes.
  const UpdateKeys build{env_.pubkey, env_.spare_pubkey};
  struct Case {
    const char* name;
    const KeyPair* by;
    const char* sentence;  // null: installed
  } cases[] = {
      {"current", keys_, nullptr},
      {"spare", &spare, nullptr},
      {"dropped", &dropped, kSignatureFailed},
      {"unknown", &stranger, kSignatureFailed},
  };
  for (bool elevated : {false, true}) {
    // Chooses the route: true installs directly, false goes through the launcher below.
    env_.can_write = [elevated](const fs::path&) { return !elevated; };
    env_.launcher = [&](const std::vector<std::string>& argv) -> Expected<int, int> {
      std::vector<std::string> args(argv.begin() + 3, argv.end());
      return in_child(
          [&] { return run_apply_update(args, argv[1], build, default_swap_ops(), env_.trust); });
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (elevated ? ", elevated" : ""));
      // A successful row leaves 0.2.0 installed, and the next check would then have nothing newer
      // to offer.
      reset_bundle();
      // The signed comment has a version field and a keys field, separated by a tab. It names the
      // two trusted keys whoever signs it, so a refusal can only be due to the signer.
      publish_signed("0.2.0", *c.by, "version:0.2.0\tkeys:" + id_of(*keys_) + "," + id_of(spare));
      ASSERT_TRUE(check(false));
      expect_install(install(), c.sentence);
    }
  }
}

// Three releases: 0.2.0 rotates the current key (signed by the old one, naming the new one and
// the spare); the new key is then lost, so 0.3.0 is signed with the spare and names a new spare.
// Each release trusts the keys its own package named. A user on every release, and one who
// skipped 0.2.0, end on 0.3.0; a key a release dropped signs nothing for it.
TEST_F(UpdateCommandsTest, ThreeReleaseWalkWithRotationAndALostKey) {
  static KeyPair first, spare, second, new_spare;
  const std::vector<const KeyPair*> all = {&first, &spare, &second, &new_spare};
  // What the release a package carries trusts: the keys its signed comment names.
  auto trusted_after = [&](const std::string& signature) {
    // Turns the signature of a release into the public keys it names. The ids are compared as text
    // of 16 digits, which is why id_of pads its result.
    auto sig = parse_signature(signature);
    EXPECT_TRUE(sig);
    auto ids = trusted_comment_keys(sig->trusted_comment);
    EXPECT_TRUE(ids && *ids && (*ids)->size() == 2);
    // The outer loop follows the order of the ids in the comment, so the first text is the
    // release's current key and the second its spare. run_as depends on that order.
    std::vector<std::string> texts;
    for (const KeyId& id : **ids)
      for (const KeyPair* k : all)
        if (id_of(*k) == key_id_text(id)) texts.push_back(k->pubkey());
    EXPECT_EQ(texts.size(), 2u);
    return texts;
  };
  auto run_as = [&](const std::vector<std::string>& keys) {
    // Changes the trusted keys as starting the new release would; the installed folder isn't
    // touched.
    env_.pubkey = keys.at(0);
    env_.spare_pubkey = keys.at(1);
  };
  auto signature_of_latest = [&] {
    return Json::parse(*read_text(www_ / "latest.json"))["signature"].get<std::string>();
  };
  // `version` is what must be installed afterwards, not what is offered. A refused package is
  // therefore called with the version already in place.
  auto step = [&](const std::string& version, const char* sentence) {
    ASSERT_TRUE(check(false));
    auto out = install();
    if (sentence) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), sentence);
    } else {
      ASSERT_TRUE(out) << out.error();
    }
    EXPECT_EQ(installed_version(), version);
  };
  const std::vector<std::string> release1 = {first.pubkey(), spare.pubkey()};

  // 0.1.0 (first, spare) takes 0.2.0, signed by first, naming second and spare.
  run_as(release1);
  publish_signed("0.2.0", first, "version:0.2.0\tkeys:" + id_of(second) + "," + id_of(spare));
  step("0.2.0", nullptr);
  const auto release2 = trusted_after(signature_of_latest());

  // 0.2.0 (second, spare) refuses what the dropped first key signs.
  run_as(release2);
  // The package names the first key as trusted, but that claim is signed by the very key the
  // release has dropped, so it carries no weight.
  publish_signed("0.3.0", first, "version:0.3.0\tkeys:" + id_of(first) + "," + id_of(spare));
  step("0.2.0", kSignatureFailed);

  // second is lost: 0.3.0 is signed with the spare, which it keeps as current, with a new spare.
  const std::string comment3 = "version:0.3.0\tkeys:" + id_of(spare) + "," + id_of(new_spare);
  publish_signed("0.3.0", spare, comment3);
  step("0.3.0", nullptr);
  // Has to be read now, as the next publish overwrites latest.json.
  const auto release3 = trusted_after(signature_of_latest());

  // A user still on 0.1.0 skipped 0.2.0 and takes 0.3.0 too.
  reset_bundle();
  // latest.json still offers the 0.3.0 signed with the spare key. The first release trusted that
  // key as its own spare, so it can go straight there without 0.2.0.
  run_as(release1);
  step("0.3.0", nullptr);

  // 0.3.0 (spare, new spare) trusts neither key it dropped, and does trust its new spare.
  run_as(release3);
  for (const KeyPair* gone : {&first, &second}) {
    // Names no keys at all. The comment needs only its version for a package to be accepted, as
    // the new spare shows below.
    publish_signed("0.4.0", *gone, "version:0.4.0");
    step("0.3.0", kSignatureFailed);
  }
  publish_signed("0.4.0", new_spare, "version:0.4.0");
  step("0.4.0", nullptr);
}

TEST(LauncherTest, StopEndsTheWaitForTheProgram) {
  std::stop_source stop;
  Expected<int, int> status = 0;
  std::thread waiter([&] { status = default_launcher(stop.get_token())({"sleep", "30"}); });
  // Gives the program time to start, so that the stop meets a running child and not one still to
  // be launched.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request_stop();
  waiter.join();  // without the poll this would wait the full 30 seconds
  ASSERT_FALSE(status);
  // A stop is reported through the error side, so it can't be confused with an exit status of the
  // program.
  EXPECT_EQ(status.error(), ECANCELED);
  // Without a stop the program's own status comes back.
  auto done = default_launcher()({"sh", "-c", "exit 7"});
  ASSERT_TRUE(done);
  // The plain exit status is expected, not the raw value from waiting for the child, which on
  // Linux would be 7 << 8 = 1792.
  EXPECT_EQ(*done, 7);
}

}  // namespace
}  // namespace quillory::updates
