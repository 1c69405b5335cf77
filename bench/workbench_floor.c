/* The floor for exec -> workbench page: a bare GTK 3 + WebKitGTK window that does what the
 * shell does to show the workbench, and nothing more: starts `node server.js` of the workbench
 * folder given as the argument on a free loopback port, reads the port from the service's
 * "listening on" line, loads http://127.0.0.1:PORT/?desktop=1, and on SIGTERM stops the service
 * and quits. Built and run by bench/idle.sh with the start-up probe. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GPid service = 0;
static GtkWidget* view = NULL;

static gboolean on_line(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  if (g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    g_free(line);
    return G_SOURCE_REMOVE;
  }
  const char* at = line ? strrchr(line, ':') : NULL;
  if (at && strstr(line, "listening on")) {
    gchar* uri = g_strdup_printf("http://127.0.0.1:%d/?desktop=1", atoi(at + 1));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    g_free(line);
    return G_SOURCE_REMOVE;
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

static void on_service_end(GPid pid, gint status, gpointer data) {
  (void)status;
  (void)data;
  g_spawn_close_pid(pid);
  service = 0;
}

static gboolean on_term(gpointer data) {
  (void)data;
  if (service > 0) kill(service, SIGTERM);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/* With LOOP_STALL set: the longest gap between two ticks of a 10 ms timer on the loop, from the
 * loop's start to the workbench page loaded, printed then as "start <ms> <longest gap ms>" (the
 * floor of bench_loop_stall's figure), then ends. */
static gint64 loop_start = 0, last_tick = 0, longest = 0;

static gboolean on_tick(gpointer data) {
  (void)data;
  const gint64 now = g_get_monotonic_time();
  if (now - last_tick > longest) longest = now - last_tick;
  last_tick = now;
  return G_SOURCE_CONTINUE;
}

static gboolean on_loop_ready(gpointer data) {
  (void)data;
  loop_start = last_tick = g_get_monotonic_time();
  g_timeout_add(10, on_tick, NULL);
  return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  const char* uri = webkit_web_view_get_uri(web_view);
  if (event != WEBKIT_LOAD_FINISHED || !loop_start || !uri || strncmp(uri, "http://127.0.0.1", 16))
    return;
  on_tick(NULL);
  printf("start %.1f %.1f\n", (g_get_monotonic_time() - loop_start) / 1000.0, longest / 1000.0);
  fflush(stdout);
  loop_start = 0;
  on_term(NULL);
}

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: workbench_floor WORKBENCH_DIR\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  gchar* args[] = {"node", "server.js", NULL};
  gchar** env = g_environ_setenv(g_get_environ(), "PORT", "0", TRUE);
  env = g_environ_setenv(env, "ZOLVEK_DESKTOP", "1", TRUE);
  gint out = -1;
  GError* error = NULL;
  /* Not reaped by GLib: the service stays a direct child, as the shell's is. */
  if (!g_spawn_async_with_pipes(argv[1], args, env, G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD,
                                NULL, NULL, &service, NULL, &out, NULL, &error)) {
    g_printerr("workbench_floor: %s\n", error->message);
    return 1;
  }
  g_strfreev(env);
  g_child_watch_add(service, on_service_end, NULL);
  GIOChannel* channel = g_io_channel_unix_new(out);
  g_io_add_watch(channel, G_IO_IN | G_IO_HUP, on_line, NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  if (g_getenv("LOOP_STALL")) {
    g_idle_add(on_loop_ready, NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  }
  gtk_main();
  return 0;
}
