/*
 * Polls the service for its jobs and shows the result as one of two tray tooltips. The refresher
 * loop looks up the port afresh on each round and passes it to busy_jobs, which fetches the answer
 * and leaves the judging to jobs_busy. Malformed or missing data counts as idle.
 */
#include "lib/shell/tray_status.h"

#include <array>
#include <string_view>

#include "lib/service/http_client.h"
#include "lib/shell/app_state.h"
#include "lib/shell/menu.h"

namespace quillory::shell {

bool jobs_busy(const nlohmann::json& answer) {
  static constexpr std::array<std::string_view, 4> kBusy = {"submitting", "processing", "waiting",
                                                            "queued"};
  if (!answer.is_object()) return false;
  auto jobs = answer.find("jobs");
  if (jobs == answer.end() || !jobs->is_array()) return false;
  for (const auto& job : *jobs) {
    if (!job.is_object()) continue;
    auto status = job.find("status");
    if (status == job.end() || !status->is_string()) continue;
    // get_ref throws on a type mismatch, so the is_string check above must stay ahead of it.
    const auto& text = status->get_ref<const std::string&>();
    for (auto busy : kBusy)
      if (text == busy) return true;
  }
  return false;
}

bool busy_jobs(std::uint16_t port, std::stop_token stop) {
  auto answer = service::http_json(port, "/api/jobs", std::move(stop));
  return answer && jobs_busy(*answer);
}

void tray_status_refresher(platform::App& app, std::stop_token stop,
                           std::chrono::milliseconds interval) {
  while (platform::App::sleep_for(stop, interval)) {
    std::uint16_t port = current_port(app);
    if (port == 0 || !app.has_tray(kTrayId)) continue;
    bool busy = busy_jobs(port, stop);
    // A stop during the request reads as not busy; without this check the tooltip could turn idle
    // on the way out.
    if (stop.stop_requested()) return;
    (void)app.set_tray_tooltip(kTrayId, busy ? kTooltipBusy : kTooltipIdle);
  }
}

}  // namespace quillory::shell
