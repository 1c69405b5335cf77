// What the app and its update helper say to each other: one request (a JSON document on the
// helper's standard input), then one JSON object a line from the helper: `alive` every second,
// `progress` events, and one last line with the outcome. Pure: no I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/updates/failure.h"
#include "lib/updates/pending_update.h"
#include "lib/updates/progress.h"
#include "lib/updates/update_run.h"
#include "platform/types.h"

namespace quillory::updates {

// A request is refused above this size (a real one is a few kilobytes).
inline constexpr std::size_t kHelperRequestCap = 1 << 20;
// So is a line from the helper.
inline constexpr std::size_t kHelperLineCap = 1 << 20;

platform::Json to_json(const HttpSettings& http);
std::optional<HttpSettings> http_from_json(const platform::Json& json);
platform::Json to_json(const PendingUpdate& release);
std::optional<PendingUpdate> release_from_json(const platform::Json& json);
platform::Json to_json(const UpdateFailure& failure);
std::optional<UpdateFailure> failure_from_json(const platform::Json& json);

struct HelperRequest {
  enum class Op { check, install };
  Op op = Op::check;
  // What of the environment can be written down; the hooks stay their defaults.
  UpdaterEnv env;
  // check: the manifest address (placeholders not yet filled), the bundle, the data folder
  std::string address;
  std::filesystem::path bundle;
  bool manual = false;
  std::filesystem::path data_dir;
  // install: the release and the download folder the app made for it
  PendingUpdate release;
  std::filesystem::path work;
};
std::string request_text(const HelperRequest& request);
// Nothing for a request that is not one this build writes.
std::optional<HelperRequest> parse_request(std::string_view text);

std::string alive_line();
std::string progress_line(const UpdateProgressPayload& payload);
std::string check_line(CheckOutcome outcome, const PendingUpdate& found);
std::string installed_line();
std::string failure_line(const UpdateFailure& failure);

struct HelperLine {
  enum class Kind { alive, progress, checked, installed, failed, unknown };
  Kind kind = Kind::unknown;
  platform::Json progress;  // the event's payload, as the app sends it on
  CheckOutcome outcome = CheckOutcome::none;
  std::optional<PendingUpdate> found;  // with `checked` and `found`
  UpdateFailure failure;
};
// A line without its line break; anything this build does not write is `unknown`.
HelperLine parse_line(std::string_view line);

}  // namespace quillory::updates
