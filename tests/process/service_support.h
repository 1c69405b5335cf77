// Helpers of the service process tests: starting the fixtures of dev/workbench/fixtures and
// watching real processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/poll.h"

extern char** environ;

namespace quillory::testing {

inline std::string fixture(const std::string& name) {
  return std::string(QUILLORY_SOURCE_DIR) + "/dev/workbench/fixtures/" + name;
}

struct Started {
  pid_t pid = 0;        // the process that printed the line
  nlohmann::json info;  // its ready line
};

struct StartOptions {
  std::vector<std::pair<std::string, std::string>> env;
  bool own_group = false;  // leader of a new group, as the shell starts the service
  bool orphan = false;     // started through a shell that exits: not our child, like a leftover
                           // (with own_group too: the leader of a new session and group)
};

using Env = std::vector<std::pair<std::string, std::string>>;
inline StartOptions with_env(Env env) {
  StartOptions o;
  o.env = std::move(env);
  return o;
}
inline StartOptions as_orphan(Env env = {}) {
  StartOptions o = with_env(std::move(env));
  o.orphan = true;
  return o;
}
inline StartOptions as_group_leader(Env env = {}) {
  StartOptions o = with_env(std::move(env));
  o.own_group = true;
  return o;
}
inline StartOptions as_orphan_group_leader(Env env = {}) {
  StartOptions o = as_orphan(std::move(env));
  o.own_group = true;
  return o;
}

// The process group of a process, or -1.
inline pid_t group_of(pid_t pid) {
  return getpgid(pid);
}

// Starts argv and waits (up to 10 s) for its JSON ready line on standard output.
inline std::optional<Started> start_process(std::vector<std::string> argv,
                                            const StartOptions& options = {}) {
  if (options.orphan) {
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", options.own_group ? "setsid \"$@\" &" : "\"$@\" &", "sh"});
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [key, value] : options.env)
      if (entry.starts_with(key + "=")) replaced = true;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [key, value] : options.env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_group && !options.orphan) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  // The first line of standard output that is a JSON object with a pid (a test program prints
  // its own lines before).
  std::string text;
  nlohmann::json info;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!info.is_object() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
      auto line = nlohmann::json::parse(text.substr(0, end), nullptr, false);
      text.erase(0, end + 1);
      if (line.is_object() && line.contains("pid")) {
        info = std::move(line);
        break;
      }
    }
  }
  close(fds[0]);
  if (options.orphan) waitpid(pid, nullptr, 0);  // the shell in between
  if (!info.is_object()) {
    if (!options.orphan) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
  }
  return Started{info["pid"].get<pid_t>(), std::move(info)};
}

inline std::optional<Started> start_node(const std::string& script,
                                         std::vector<std::string> args = {},
                                         const StartOptions& options = {}) {
  args.insert(args.begin(), {"node", script});
  return start_process(std::move(args), options);
}

// Gone: no such process, or ended and waiting to be collected by a parent that is not us.
inline bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() &&
         text[close_paren + 2] == 'Z';
}

// Waits up to `limit` for the process to go (collecting it when it is our child).
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    waitpid(pid, nullptr, WNOHANG);
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Ends a process a test started, whatever state the test left it in.
inline void reap_hard(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  wait_gone(pid);
}

}  // namespace quillory::testing
