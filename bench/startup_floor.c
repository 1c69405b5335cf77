/* The floor for the start-up benchmark: a bare GTK 3 + WebKitGTK window that loads one page
 * from a custom URI scheme, nothing else; runs until SIGTERM. Built by bench/startup.sh, which
 * times it with the same probe as the shell. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title>"
    "<style>body{margin:0;display:grid;place-items:center;height:100vh;background:#efe6d6;"
    "font-family:sans-serif}span{background:#df5f2f;color:#fff;padding:20px 26px;font-size:32px}"
    "</style></head><body><span>Q</span></body></html>";

static void on_request(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  GInputStream *stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static gboolean on_term(gpointer data) {
  gtk_main_quit();
  (void)data;
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "floor", on_request, NULL,
                                         NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  g_unix_signal_add(SIGTERM, on_term, NULL);
  gtk_main();
  return 0;
}
