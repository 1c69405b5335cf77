// The update helper's own side: one request in, its lines out, then the end.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/confine.h"
#include "lib/config/app_config.h"
#include "lib/updates/helper.h"
#include "lib/updates/helper_protocol.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exit statuses: the outcome itself travels as a line.
constexpr int kBadRequest = 2;
constexpr int kStoppedHard = 3;
// What a stopped helper may take to finish on its own before it ends without its clean-up.
constexpr auto kStopGrace = 30ms;

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void write(std::string_view text) {
    std::lock_guard lock(lock_);
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the app is gone; the end follows
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex lock_;
  int fd_;
};

std::optional<std::string> read_request(int fd) {
  std::string text;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kHelperRequestCap) return std::nullopt;
  }
}

// The folders a request's work writes to: the download folder, the bundle's parent (the
// install's private folder and the swap) and the data folder (the install id, the deltas tried).
// Reading the desktop's proxy settings writes a notice file of its own too.
std::vector<fs::path> writable_folders(const HelperRequest& request) {
  std::vector<fs::path> folders = host::desktop_settings_folders();
  if (request.op == HelperRequest::Op::check) {
    folders.push_back(request.data_dir);
    return folders;
  }
  folders.push_back(request.work);
  folders.push_back(request.release.bundle.parent_path());
  if (auto data = install_data_dir(request.env)) folders.push_back(*data);
  return folders;
}

// Only an install the user may do alone is confined: one that needs the administrator's
// rights starts pkexec, which a confined process could not raise.
bool confinable(const HelperRequest& request) {
  return request.op == HelperRequest::Op::check ||
         installs_as_user(request.env, request.release.bundle);
}

}  // namespace

std::optional<int> update_helper_main(int argc, char** argv) {
  if (argc != 2 || argv[1] != kUpdateHelperFlag) return std::nullopt;
  ::signal(SIGPIPE, SIG_IGN);
  (void)host::end_with_parent(SIGTERM);
  // The lines go out on a descriptor of their own; what a library prints goes to the log.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return kBadRequest;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  Writer writer(out);

  auto text = read_request(STDIN_FILENO);
  auto request = text ? parse_request(*text) : std::nullopt;
  if (!request) {
    writer.write(failure_line(failure(FailureKind::other, "helper request")));
    return kBadRequest;
  }
  if (confinable(*request)) {
    const auto folders = writable_folders(*request);
    // A folder that is not there yet could not be made once confined.
    for (const auto& folder : folders) {
      std::error_code ec;
      if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
    }
    (void)host::confine_writes(folders);
  }

  // Termination signals are taken by one thread, which also says every second that the helper
  // lives; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::stop_source stop;
  std::thread([&writer, &stop, signals] {
    const timespec second{1, 0};
    while (true) {
      const int got = ::sigtimedwait(&signals, nullptr, &second);
      if (got > 0) break;
      writer.write(alive_line());
    }
    stop.request_stop();
    std::this_thread::sleep_for(kStopGrace);
    std::_Exit(kStoppedHard);
  }).detach();

  if (request->op == HelperRequest::Op::check) {
    PendingUpdate found;
    auto checked = run_check(request->address, config::app_version(), request->env, request->bundle,
                             request->manual, request->data_dir, found, stop.get_token());
    writer.write(checked ? check_line(*checked, found) : failure_line(checked.error()));
  } else {
    UpdaterEnv env = request->env;
    env.swap = default_swap_ops();
    auto installed = download_and_install(
        env, request->release, request->work,
        [&writer](const UpdateProgressPayload& p) { writer.write(progress_line(p)); },
        stop.get_token());
    writer.write(installed ? installed_line() : failure_line(installed.error()));
  }
  // The watcher thread is still waiting: end without unwinding it.
  std::_Exit(0);
}

}  // namespace quillory::updates
