// The tray tooltip tells whether the workbench is generating.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace quillory::shell {

// Whether a /api/jobs answer lists a job that is still being worked on (pure).
bool jobs_busy(const nlohmann::json& answer);
// Asks the service on `port` for its jobs; no answer counts as not busy.
// A stop request ends the request at once (not busy).
bool busy_jobs(std::uint16_t port, std::stop_token stop = {});
// Every `interval`: with a known port, sets the tray tooltip from busy_jobs. Until stopped.
void tray_status_refresher(platform::App& app, std::stop_token stop,
                           std::chrono::milliseconds interval = std::chrono::seconds(4));

}  // namespace quillory::shell
