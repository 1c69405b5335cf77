// The application: GTK set-up, single instance, the start-up step, the loop and its end.
#include "platform/gtk/gtk_app.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "platform/gtk/gtk_internal.h"

namespace quillory::platform::gtk {
namespace {

void run_setup(Impl& impl) {
  if (impl.setup_done || impl.quitting) return;
  Status status = impl.handlers.setup ? impl.handlers.setup(impl.app) : Status{};
  impl.setup_done = true;
  if (!status) {
    impl.setup_error = status.error();
    impl.quitting = true;
    answer_blocking_dialogs(impl);
    g_application_quit(G_APPLICATION(impl.application));
  }
}

gboolean on_setup_idle(gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  impl.setup_idle = 0;
  run_setup(impl);
  return G_SOURCE_REMOVE;
}

void on_activate(GtkApplication* application, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  if (impl.activated) {
    // Another launch handed over to this one.
    if (impl.setup_done && !impl.quitting && impl.handlers.run_event)
      impl.handlers.run_event(impl.app, {RunEventKind::reopen, 0});
    return;
  }
  impl.activated = true;
  // The app lives on with every window hidden or closed (the tray brings them back); the exit
  // request ends it.
  g_application_hold(G_APPLICATION(application));
  for (const auto& options : impl.options.identity.windows) {
    if (auto made = create_window(impl, options); !made) {
      impl.setup_error = made.error();
      impl.quitting = true;
      g_application_quit(G_APPLICATION(application));
      return;
    }
  }
  // The start-up step runs as soon as the loop is ready, at low priority so the windows' first
  // frames are drawn first. It must be quick: what waits on the outside world runs in tasks.
  impl.setup_idle = g_idle_add_full(G_PRIORITY_LOW, on_setup_idle, &impl, nullptr);
}

// Starts the executable again in this process, or the command the restart asked for. Returns
// only when that failed.
std::string exec_again(const std::filesystem::path& executable, std::vector<std::string> command) {
  // Nothing of this process's files should reach the new one but the standard streams.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (command.empty())
    command = {executable.empty() ? std::string("/proc/self/exe") : executable.string()};
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return os_error(errno);
}

}  // namespace

GtkApp::GtkApp(GtkAppOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

GtkApp::~GtkApp() = default;

Result<int> GtkApp::run(Handlers handlers) {
  Impl& impl = *impl_;
  impl.handlers = std::move(handlers);
  impl.main_thread = std::this_thread::get_id();
  // Taken now: after an update has replaced the file, /proc/self/exe names the old one.
  std::error_code ec;
  impl.executable = std::filesystem::read_symlink("/proc/self/exe", ec);

  apply_dmabuf_workaround();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (!display) display = g_getenv("DISPLAY");  // only to name it in the error
    return fail(std::string("cannot open display") +
                (display && *display ? std::string(" ") + display : ""));
  }
  watch_display(impl);
  register_embedded_scheme(impl.options.identity.pages);
  impl.window_icon = pixbuf_from_icon(impl.options.identity.window_icon);
  impl.accels = gtk_accel_group_new();

  const std::string id =
      impl.options.single_instance ? impl.options.identity.application_id : std::string();
  impl.application =
      gtk_application_new(id.empty() ? nullptr : id.c_str(),
                          id.empty() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl.application, "activate", G_CALLBACK(on_activate), &impl);
  install_exit_sources(impl);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl.application), nullptr, &error)) {
    std::string text = error ? error->message : "cannot register the application";
    if (error) g_error_free(error);
    remove_exit_sources(impl);
    g_clear_object(&impl.application);
    return fail(text);
  }
  // For a second launch this hands over to the first one as an activation and returns.
  g_application_run(G_APPLICATION(impl.application), 0, nullptr);

  // The loop has ended.
  unwatch_display(impl);
  const bool started = impl.activated && impl.setup_done && !impl.setup_error;
  if (started && impl.handlers.run_event)
    impl.handlers.run_event(*this, {RunEventKind::exit, impl.exit_code});
  impl.quitting = true;
  if (impl.setup_idle) g_source_remove(std::exchange(impl.setup_idle, 0u));
  impl.tasks.close_and_drop();  // waiting callers see "loop gone"
  // Nothing stays on screen while the tasks are stopped and joined.
  hide_all_windows(impl);
  destroy_trays(impl);
  stop_tasks();
  remove_exit_sources(impl);
  destroy_all_windows(impl);
  g_clear_object(&impl.application);
  if (impl.accels) g_clear_object(&impl.accels);

  if (impl.setup_error) return fail(*impl.setup_error);
  if (impl.restart)
    return fail("cannot start the application again: " +
                exec_again(impl.executable, restart_command()));
  return impl.exit_code;
}

bool GtkApp::post(std::function<void()> task) {
  return impl_->tasks.post(std::move(task));
}

bool GtkApp::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
  return impl_->tasks.post_after(static_cast<unsigned>(ms), std::move(task));
}

bool GtkApp::on_main_thread() const {
  return std::this_thread::get_id() == impl_->main_thread;
}

Result<std::filesystem::path> GtkApp::resources_dir_impl() {
  if (impl_->executable.empty()) return fail("cannot find the running executable");
  return impl_->executable.parent_path() / "resources";
}

Result<std::filesystem::path> GtkApp::executable_path_impl() {
  if (impl_->executable.empty()) return fail("cannot find the running executable");
  return impl_->executable;
}

}  // namespace quillory::platform::gtk
