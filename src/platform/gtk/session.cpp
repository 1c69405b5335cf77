// Ways the app is asked to end: signals, the session's end, the quit items; and the exit itself.
#include <glib-unix.h>
#include <signal.h>

#include "platform/gtk/gtk_internal.h"

namespace quillory::platform::gtk {
namespace {

gboolean on_signal(gpointer data) {
  static_cast<Impl*>(data)->app.request_exit(0);
  return G_SOURCE_CONTINUE;
}

void on_query_end(GtkApplication*, gpointer data) {
  static_cast<Impl*>(data)->app.request_exit(0);
}

}  // namespace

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
