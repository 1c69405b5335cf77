// Stopping the service with its process group, and removing leftovers of earlier runs.
// The own child is signalled and collected directly; leftovers are found with pgrep, ps and
// lsof and, where the system can pin a process (Linux pidfds), signalled through the pin, else
// with the kill tool. Every tool has a time limit; running out counts as no result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/service/service_state.h"

namespace quillory::service {

// Every service this application starts carries this argument, so leftovers can be told
// apart from other Node programs.
inline constexpr std::string_view kSidecarMarker = "--quillory-sidecar";

std::filesystem::path sidecar_pid_path(const ServiceState& state);
// workbench_dir / server.js as text, the way it appears on the service's command line.
std::string service_script_text(const ServiceState& state);

// True when the process exists and has not ended (where processes cannot be pinned: when
// `kill -0` reaches it, an uncollected zombie included). 0 and ids beyond the pid range are
// no process.
bool pid_is_alive(std::uint32_t pid);
// TERM to the process (and first to its group), KILL after about 1 s unless it ended first.
// The own process, 0 and ids beyond the pid range are never signalled.
void terminate_pid_with_group(std::uint32_t pid, bool with_group);

// Stops the app's own service and empties the child slot: TERM to its group and to it; it ends
// as soon as the service is collected and its group is empty, else KILL after 1 s; the wait
// after KILL is bounded too. Holds the slot's lock throughout. Returns at once when empty.
void kill_child(ServiceState& state);
// Stops the app's own service (kill_child) and removes sidecar.pid; errors are ignored.
void stop_service(ServiceState& state);
// The app quits: a running launch stops and none starts any more, then stop_service.
void end_service(ServiceState& state);
// Stops services left by earlier runs (from sidecar.pid and `pgrep -u <own user>`), then
// removes sidecar.pid. Only the leftover itself is signalled, not its group.
void clean_leftovers(ServiceState& state);

// Whether a running process is a workbench service of this application: its command line has
// the marker, or it runs the script and one of its ports answers health with desktop true.
bool is_desktop_sidecar(std::uint32_t pid, std::string_view script_path);
// The TCP ports the process listens on (lsof, then /usr/sbin/lsof), unique, in order found.
std::vector<std::uint16_t> listening_ports(std::uint32_t pid);
// The same, trying the given lsof programs in order until one starts.
std::vector<std::uint16_t> listening_ports(std::uint32_t pid,
                                           const std::vector<std::string>& lsof_programs);

}  // namespace quillory::service
