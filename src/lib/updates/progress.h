// The install's progress events: the payload and the throttle of the downloading events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

namespace quillory::updates {

inline constexpr std::string_view kProgressEvent = "updater:progress";

struct UpdateProgressPayload {
  std::string phase;  // downloading, installing, ready, error
  std::optional<std::string> version;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
  std::optional<int> percent;
  std::optional<std::string> message;
  bool operator==(const UpdateProgressPayload&) const = default;
};

// phase, version, downloaded, total, percent, message: in this order, absent values null.
platform::Json to_json(const UpdateProgressPayload& payload);

// Decides which received chunks produce a downloading event: a change of whether the size is
// known, a change of the whole per cent, or 120 ms since the last event.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{120};

  // `start`: the time of the first downloading event.
  explicit ProgressThrottle(Clock::time_point start);

  struct Step {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<int> percent;
    bool operator==(const Step&) const = default;
  };
  // A chunk arrived; returns the event to send, if any.
  std::optional<Step> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total,
                               Clock::time_point now);

 private:
  std::uint64_t received_ = 0;
  bool last_known_ = false;
  int last_percent_ = 0;
  Clock::time_point last_;
};

// min(received, total) * 100 / total, rounded down; the product saturates.
int percent_of(std::uint64_t received, std::uint64_t total);

}  // namespace quillory::updates
