/* The floor for the start-up benchmark: a bare GTK 3 + WebKitGTK window that loads one page
 * from a custom URI scheme, nothing else; runs until SIGTERM. The page's files come from the
 * folder given as the argument (bench/startup.sh passes ui/, so both load the same splash).
 * Built by bench/startup.sh, which times it with the same probe as the shell. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* folder = ".";

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file = g_build_filename(folder, path, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (strstr(path, "..") || !g_file_get_contents(file, &contents, &length, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  const char* mime = g_str_has_suffix(path, ".css") ? "text/css" : "text/html";
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime);
  g_object_unref(stream);
  g_free(file);
}

static gboolean on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  if (argc > 1) folder = argv[1];
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "floor", on_request,
                                         NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  g_unix_signal_add(SIGTERM, on_term, NULL);
  gtk_main();
  return 0;
}
