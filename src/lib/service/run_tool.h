// Runs a command-line tool to completion and hands back what the caller asked for.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillory::service {

enum class Output { discard, capture, inherit };

struct ToolOptions {
  Output out = Output::discard;
  Output err = Output::discard;  // capture is treated as discard: no caller reads it
  // Started as the leader of its own process group; on the time limit the whole group is killed.
  bool own_group = false;
  std::optional<std::chrono::milliseconds> time_limit;
  // A stop request ends the run as the time limit does.
  std::stop_token stop;
};

struct ToolRun {
  // Exit status when the tool exited normally; nothing when it died from a signal or was
  // stopped at the time limit.
  std::optional<int> exit_status;
  bool timed_out = false;  // also when it was stopped on request
  std::string out;         // raw bytes of its standard output, when captured
};

// `program` without a slash is looked up in the system's tool folders (host::find_tool), never in
// PATH. Standard input is empty. An error means the
// tool could not be started; its text is the system's.
Result<ToolRun> run_tool(const std::string& program, const std::vector<std::string>& args,
                         const ToolOptions& options = {});
// Starts the tool and returns at once (its output is not captured); it is collected on a small
// thread of its own whenever it ends. An error means it could not be started.
Status start_tool(const std::string& program, const std::vector<std::string>& args,
                  const ToolOptions& options = {});

// Shows a folder in the file manager. The tool is started and not waited for (it may wait for
// the file manager's window); it is collected off this thread. Fails only when the tool cannot
// be started.
[[nodiscard]] Status open_folder(const std::filesystem::path& folder);
// The same with another tool (a name found as run_tool finds it, or an absolute path).
[[nodiscard]] Status open_folder(const std::filesystem::path& folder, const std::string& program);

}  // namespace quillory::service
