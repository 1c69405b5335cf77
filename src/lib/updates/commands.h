// The two update commands that pages call: check_update and install_update.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/updates/elevation.h"
#include "lib/updates/http.h"
#include "lib/updates/install.h"
#include "lib/updates/progress.h"
#include "lib/updates/update_run.h"
#include "lib/updates/updater_state.h"
#include "platform/app.h"

namespace quillory::updates {

inline constexpr std::string_view kInstallRunning = "正在下载或安装更新，请稍候。";
inline constexpr std::string_view kNothingToInstall = "没有可安装的更新，请重新检查更新。";
inline constexpr std::string_view kCheckDialogTitle = "检查更新";

struct UpdateCheckOut {
  std::string status;  // available, up-to-date, silent
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  bool operator==(const UpdateCheckOut&) const = default;
};
platform::Json to_json(const UpdateCheckOut& out);

struct InstallUpdateOut {
  std::string version;
};
platform::Json to_json(const InstallUpdateOut& out);

// "当前已是最新版本（v0.1.0）。"
std::string up_to_date_text(std::string_view current_version);

UpdaterEnv default_updater_env();

// A check that cannot go on: a manual one fails with `sentence`, an automatic one answers
// `silent` with the running version.
[[nodiscard]] Result<platform::Json> refuse_check(bool manual, std::string sentence);

// Blocking; run on a task. A manual check fails with the user's sentence; an automatic one
// answers `silent` instead. `config_path` is desktop.json (its manifest address). A stop request
// ends the wait for the manifest server within about a second.
[[nodiscard]] Result<platform::Json> check_update(platform::App& app, UpdaterState& state,
                                                  const std::filesystem::path& config_path,
                                                  bool manual, std::stop_token stop = {});
[[nodiscard]] Result<platform::Json> check_update(platform::App& app, UpdaterState& state,
                                                  const std::filesystem::path& config_path,
                                                  bool manual, const UpdaterEnv& env,
                                                  std::stop_token stop = {});

// Blocking; run on a task. Downloads, verifies and installs the pending update, reporting
// `updater:progress` to `main`.
[[nodiscard]] Result<platform::Json> install_update(platform::App& app, UpdaterState& state,
                                                    std::stop_token stop);
[[nodiscard]] Result<platform::Json> install_update(platform::App& app, UpdaterState& state,
                                                    std::stop_token stop, const UpdaterEnv& env);

}  // namespace quillory::updates
