// Kills a process at random moments while it saves a settings file through the real save
// functions, then reads what is on disk: the old record, the new record, or neither (a torn,
// empty or missing file). scripts/faults runs it; the goal is no "neither" for the real saves.
//
//   fault_saves KIND TRIALS DIR     KIND: desktop | secrets | naive
// `naive` saves desktop.json with a plain truncate-and-write: the control that shows the trial
// does catch a save that is not atomic.
// Prints one line: "KIND trials=N old=N new=N neither=N".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "lib/settings/desktop_config.h"
#include "lib/settings/file_io.h"
#include "lib/settings/secrets_file.h"

namespace {

using namespace quillory::settings;

struct Kind {
  std::string file;
  std::string old_bytes;  // what the file holds before each trial
  std::string new_bytes;
  std::function<bool(bool)> save;  // true: the new record, false: the old one
};

// Big enough that a write takes many pages, so a save that is not atomic gets caught mid-way.
std::string filler(char c) {
  return std::string(64 * 1024, c);
}

Kind desktop_kind(const std::filesystem::path& path, bool naive) {
  DesktopConfig old_config;
  old_config.providers["openai"] = {"gpt-image-1-" + filler('a'), ""};
  DesktopConfig new_config;
  new_config.lan = true;
  new_config.active_provider = "gemini";
  new_config.providers["gemini"] = {"imagen-" + filler('b'), "https://example.test/v1"};
  new_config.update_manifest_url = "https://example.test/latest.json";
  Kind k{path.string(), format_desktop_config(old_config), format_desktop_config(new_config), {}};
  if (naive) {
    k.save = [path, k](bool newer) {
      const std::string& bytes = newer ? k.new_bytes : k.old_bytes;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      return ::close(fd) == 0 && ok;
    };
  } else {
    k.save = [path, old_config, new_config](bool newer) {
      return save_desktop_config(path, newer ? new_config : old_config).has_value();
    };
  }
  return k;
}

Kind secrets_kind(const std::filesystem::path& path) {
  SecretsMap old_members{{"provider.openai", "sk-old-" + filler('c')}};
  SecretsMap new_members{{"provider.openai", "sk-new-" + filler('d')},
                         {"lan.accessCode", "k7Hq2mPz"}};
  Kind k{path.string(), format_secrets_file(old_members), format_secrets_file(new_members), {}};
  k.save = [path, old_members, new_members](bool newer) {
    return write_secrets_file(path, newer ? new_members : old_members).has_value();
  };
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fault_saves desktop|secrets|naive TRIALS DIR\n");
    return 2;
  }
  const std::string kind_name = argv[1];
  const int trials = std::atoi(argv[2]);
  const std::filesystem::path dir = argv[3];
  std::filesystem::create_directories(dir);
  Kind kind = kind_name == "secrets" ? secrets_kind(dir / "secrets.json")
                                     : desktop_kind(dir / "desktop.json", kind_name == "naive");
  if (kind_name != "secrets" && kind_name != "desktop" && kind_name != "naive") return 2;

  // The kill moments spread over a few saves' time, measured here.
  auto t0 = std::chrono::steady_clock::now();
  constexpr int kCalibration = 20;
  for (int i = 0; i < kCalibration; ++i)
    if (!kind.save(i % 2 == 0)) {
      std::fprintf(stderr, "fault_saves: a save failed\n");
      return 1;
    }
  auto save_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count() /
      kCalibration;
  std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<long> delay(0, 3 * save_us + 200);

  int old_count = 0, new_count = 0, neither = 0;
  for (int t = 0; t < trials; ++t) {
    if (!kind.save(false)) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      for (bool newer = true;; newer = !newer) kind.save(newer);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto bytes = read_whole_file(kind.file);
    if (bytes && *bytes == kind.old_bytes)
      ++old_count;
    else if (bytes && *bytes == kind.new_bytes)
      ++new_count;
    else
      ++neither;
  }
  std::printf("%s trials=%d old=%d new=%d neither=%d save_us=%ld\n", kind_name.c_str(), trials,
              old_count, new_count, neither, static_cast<long>(save_us));
  return 0;
}
