// Ways the app is asked to end: signals, the session's end, the quit items; and the exit itself.
#include <dlfcn.h>
#include <glib-unix.h>
#include <signal.h>

#include <string_view>
#include <utility>

#include "platform/gtk/gtk_internal.h"

namespace quillory::platform::gtk {
namespace {

// A lost display ends the process from inside GDK (X11: Xlib's I/O error handler; Wayland: a
// failed dispatch), with no return to the loop. The exit handling has to run right there, so
// the service does not outlive the app. One GtkApp a process, so one owner.
Impl* display_owner = nullptr;

void display_lost() {
  Impl* impl = std::exchange(display_owner, nullptr);
  if (!impl || !impl->activated || !impl->setup_done || impl->setup_error ||
      !impl->handlers.run_event)
    return;
  // Only the exit handling: nothing may touch the dead display any more.
  if (!impl->quitting) impl->handlers.run_event(impl->app, {RunEventKind::exit_requested, 1});
  impl->quitting = true;
  impl->handlers.run_event(impl->app, {RunEventKind::exit, 1});
}

// Xlib's handler types, by hand: <X11/Xlib.h> would bring its macros (Status, None) along.
using XIOErrorHandler = int (*)(void* display);
using XSetIOErrorHandlerFn = XIOErrorHandler (*)(XIOErrorHandler);
XIOErrorHandler gdk_io_error_handler = nullptr;

int on_x_io_error(void* display) {
  display_lost();
  // GDK's own handler reports the loss and ends the process.
  return gdk_io_error_handler ? gdk_io_error_handler(display) : 0;
}

// GDK on Wayland reports a broken connection as a message of its own, then ends the process.
// GTK logs through the structured API, so only a writer sees the message.
GLogWriterOutput on_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if (level & G_LOG_LEVEL_MESSAGE) {
    std::string_view domain, message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
      const auto* text = static_cast<const char*>(fields[i].value);
      std::string_view value =
          fields[i].length < 0 ? std::string_view(text)
                               : std::string_view(text, static_cast<std::size_t>(fields[i].length));
      (key == "GLIB_DOMAIN" ? domain : message) = value;
    }
    if (domain == "Gdk" && message.starts_with("Error") &&
        message.find("display") != std::string_view::npos)
      display_lost();
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

gboolean on_signal(gpointer data) {
  static_cast<Impl*>(data)->app.request_exit(0);
  return G_SOURCE_CONTINUE;
}

void on_query_end(GtkApplication*, gpointer data) {
  static_cast<Impl*>(data)->app.request_exit(0);
}

}  // namespace

void watch_display(Impl& impl) {
  display_owner = &impl;
  GdkDisplay* display = gdk_display_get_default();
  const std::string_view type = display ? G_OBJECT_TYPE_NAME(display) : "";
  if (type == "GdkX11Display") {
    // libX11 is loaded with GDK's X11 backend; the symbol is looked up so nothing links to it.
    if (auto set =
            reinterpret_cast<XSetIOErrorHandlerFn>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"))) {
      XIOErrorHandler previous = set(on_x_io_error);
      if (previous != on_x_io_error) gdk_io_error_handler = previous;
    }
  } else if (type == "GdkWaylandDisplay") {
    g_log_set_writer_func(on_log, nullptr, nullptr);
  }
}

void unwatch_display(Impl& impl) {
  if (display_owner == &impl) display_owner = nullptr;
}

void install_exit_sources(Impl& impl) {
  if (impl.options.handle_signals)
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      impl.signal_sources.push_back(g_unix_signal_add(signal, on_signal, &impl));
  if (impl.application) {
    g_object_set(impl.application, "register-session", TRUE, nullptr);
    g_signal_connect(impl.application, "query-end", G_CALLBACK(on_query_end), &impl);
  }
}

void remove_exit_sources(Impl& impl) {
  for (guint id : impl.signal_sources) g_source_remove(id);
  impl.signal_sources.clear();
  if (impl.application)
    g_signal_handlers_disconnect_by_func(impl.application, reinterpret_cast<gpointer>(on_query_end),
                                         &impl);
}

void begin_exit(Impl& impl, int code) {
  if (impl.quitting) return;
  // Before the start-up step has finished there is nothing for the handler to stop yet.
  if (impl.setup_done && !impl.setup_error && impl.handlers.run_event)
    impl.handlers.run_event(impl.app, {RunEventKind::exit_requested, code});
  impl.quitting = true;
  impl.exit_code = code;
  answer_blocking_dialogs(impl);
  if (impl.application) g_application_quit(G_APPLICATION(impl.application));
}

void GtkApp::request_exit_impl(int code) {
  begin_exit(*impl_, code);
}

void GtkApp::restart_impl() {
  if (impl_->quitting) return;
  impl_->restart = true;
  begin_exit(*impl_, 0);
}

}  // namespace quillory::platform::gtk
