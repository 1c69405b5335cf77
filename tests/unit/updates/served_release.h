// A release 0.2.0 served over loopback HTTPS to an installed bundle of 0.1.0, with the manifest's
// top level and trusted comment chosen by the test: for the rollout and proxy tests.
#pragma once

#include <gtest/gtest.h>

#include "fixtures.h"
#include "lib/config/app_config.h"
#include "lib/updates/commands.h"
#include "platform/headless/headless_app.h"

namespace quillory::updates::fixtures {

class ServedRelease : public CaKeysSuite {
 protected:
  void SetUp() override {
    fs::create_directories(www_);
    app_.start({}, {config::main_window_options()});
    ASSERT_TRUE(app_.wait_setup());
    bundle_ = make_bundle(dir_ / "apps", "0.1.0");
    add_updater_module(bundle_);
    env_.builtin_url = server_.url("/latest.json");
    env_.pubkey = keys_->pubkey();
    env_.http.ca_file = ca_->ca_cert().string();
    env_.http.manifest_limit = std::chrono::milliseconds(3000);
    env_.bundle = bundle_;
    env_.executable = bundle_ / "quillory";
    env_.swap = default_swap_ops();
    env_.trust = TrustAnchor{dir_.path(), ::geteuid()};
  }

  // Publishes the package of 0.2.0 signed with `trusted_comment`, and a manifest holding
  // `top_level` members beside the usual ones.
  void publish(const platform::Json& top_level = platform::Json::object(),
               const std::string& trusted_comment = "version:0.2.0") {
    const fs::path package = www_ / "pkg/Quillory.tar.gz";
    fs::create_directories(package.parent_path());
    write_package(package, bundle_entries("0.2.0"));
    signature_ = keys_->sign(package, trusted_comment);
    platform::Json manifest = top_level;
    manifest["version"] = "0.2.0";
    manifest["platforms"] = {
        {platform_keys().front(),
         {{"url", server_.url("/pkg/Quillory.tar.gz")}, {"signature", signature_}}}};
    write_text(www_ / "latest.json", manifest.dump());
  }

  Result<platform::Json> check(bool manual) {
    return check_update(app_, updater_, config_path_, manual, env_);
  }
  Result<platform::Json> install() { return install_update(app_, updater_, {}, env_); }
  std::string status_of(const Result<platform::Json>& out) const {
    return out ? (*out)["status"].get<std::string>() : "failed: " + out.error();
  }
  std::string installed_version() const { return *read_text(bundle_ / "resources/version.txt"); }

  TempDir dir_;
  fs::path www_ = dir_ / "www";
  HttpsServer server_{*ca_, www_};
  platform::HeadlessApp app_;
  UpdaterState updater_;
  fs::path data_dir_ = dir_ / "data";
  fs::path config_path_ = data_dir_ / "desktop.json";
  fs::path bundle_;
  UpdaterEnv env_;
  std::string signature_;
};

}  // namespace quillory::updates::fixtures
