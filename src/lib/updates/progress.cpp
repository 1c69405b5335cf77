/*
 * Builds the progress payload as JSON and thins out the downloading events. ProgressThrottle adds
 * up every chunk but remembers percentage, time and size state only when it sends, so each
 * comparison is with the last event sent.
 */
#include "lib/updates/progress.h"

#include <algorithm>
#include <limits>

namespace quillory::updates {
namespace {

template <class T>
platform::Json or_null(const std::optional<T>& value) {
  return value ? platform::Json(*value) : platform::Json(nullptr);
}

}  // namespace

platform::Json to_json(const UpdateProgressPayload& p) {
  platform::Json out = platform::Json::object();
  out["phase"] = p.phase;
  out["version"] = or_null(p.version);
  out["downloaded"] = or_null(p.downloaded);
  out["total"] = or_null(p.total);
  out["percent"] = or_null(p.percent);
  out["message"] = or_null(p.message);
  return out;
}

int percent_of(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Capping at total keeps the result within 100 when more arrives than announced: 250 of 200
  // counts as 200. Normally 199 of 200 gives 19900 / 200 = 99.
  const std::uint64_t done = std::min(received, total);
  const std::uint64_t product = done > kMax / 100 ? kMax : done * 100;
  return static_cast<int>(std::min<std::uint64_t>(product / total, 100));
}

ProgressThrottle::ProgressThrottle(Clock::time_point start)
    : last_(start - std::chrono::milliseconds(200)) {}

std::optional<ProgressThrottle::Step> ProgressThrottle::on_chunk(std::uint64_t length,
                                                                 std::optional<std::uint64_t> total,
                                                                 Clock::time_point now) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  received_ = length > kMax - received_ ? kMax : received_ + length;
  // A total of 0 counts as unknown, so the step then carries only the byte count.
  const bool known = total && *total != 0;
  const int percent = known ? percent_of(received_, *total) : 0;
  const bool send =
      known != last_known_ || (known && percent != last_percent_) || now - last_ >= kInterval;
  if (!send) return std::nullopt;
  last_known_ = known;
  last_percent_ = percent;
  last_ = now;
  Step step{received_, std::nullopt, std::nullopt};
  if (known) {
    step.total = *total;
    step.percent = percent;
  }
  return step;
}

}  // namespace quillory::updates
