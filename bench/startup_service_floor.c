/* The floor for exec -> workbench page: a bare GTK 3 + WebKitGTK window that shows the splash
 * page from a custom scheme, starts the same workbench service the shell starts (node
 * server.js on a free loopback port), polls its /api/health every 20 ms without blocking the
 * loop, and then loads its page. Nothing else: no settings, no keys, no login shell.
 *   startup_service_floor <ui folder> <workbench folder> <data folder>
 * Built and timed by bench/startup.sh with the same probe as the shell; ends on SIGTERM and
 * stops the service's group then. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* The environment handed to the service is not taken from here: start_service builds its own copy
   with GLib and changes only that. */
extern char** environ;

/* The main loop's callbacks get no user data, so what they share with main sits in these statics,
   which are filled in before gtk_main starts. */
static const char* folder = ".";
static WebKitWebView* view;
static pid_t service = 0;
static int port = 0;

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file = g_build_filename(folder, path, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  GError* error = NULL;
  /* A path with ".." is turned down before the file is read and leaves error NULL, so a plain "not
     found" is made for it; a failed read brings its own error. Either way contents has nothing to
     free. */
  if (strstr(path, "..") || !g_file_get_contents(file, &contents, &length, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  const char* mime = g_str_has_suffix(path, ".css") ? "text/css" : "text/html";
  /* The stream takes over contents and frees it with g_free, so it must not be freed here as well.
     The unref below drops only this function's own reference. */
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime);
  g_object_unref(stream);
  g_free(file);
}

static int free_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  /* sin_port stays 0, which lets the kernel choose an unused port; getsockname then tells which
     one. A failure at any step leaves the result 0. */
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof addr;
  int found = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0 &&
      getsockname(fd, (struct sockaddr*)&addr, &len) == 0)
    found = ntohs(addr.sin_port);
  if (fd >= 0) close(fd);
  return found;
}

static void start_service(const char* workbench, const char* data) {
  port = free_port();
  gchar* script = g_build_filename(workbench, "server.js", NULL);
  gchar* port_env = g_strdup_printf("PORT=%d", port);
  gchar* data_env = g_strdup_printf("ZOLVEK_DATA_DIR=%s", data);
  gchar** env = g_get_environ();
  /* The offset skips the name and the equals sign: "PORT=" is 5 characters and "ZOLVEK_DATA_DIR="
     is 16, so each pointer begins at the bare value. */
  env = g_environ_setenv(env, "PORT", port_env + 5, TRUE);
  env = g_environ_setenv(env, "ZOLVEK_DATA_DIR", data_env + 16, TRUE);
  env = g_environ_setenv(env, "ZOLVEK_DESKTOP", "1", TRUE);
  env = g_environ_setenv(env, "LAN_HOST", "127.0.0.1", TRUE);
  char* argv[] = {"node", script, NULL};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  /* Group 0 makes the child the leader of a new group whose id is its own pid. The kill of
     -service in main relies on this to reach the processes node starts too. */
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workbench);
  /* service stays 0 when nothing was spawned, and main then skips the kill and the wait. */
  if (posix_spawnp(&service, "node", &actions, &attr, argv, env) != 0) service = 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  g_strfreev(env);
  g_free(script);
  g_free(port_env);
  g_free(data_env);
}

/* One GET /api/health; true on a 200 reply. */
static gboolean healthy(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)port),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  gboolean ok = FALSE;
  /* A refused connection just means the service is not listening yet, so it counts as not healthy
     and the timer tries again. */
  if (fd >= 0 && connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
    char request[128];
    int n = snprintf(request, sizeof request,
                     "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
                     port);
    /* Reading one byte less than the zeroed buffer holds keeps a final NUL for strstr. The status
       line, such as "HTTP/1.1 200 OK", fits well within the 63 bytes. */
    char reply[64] = {0};
    if (write(fd, request, (size_t)n) == n && read(fd, reply, sizeof reply - 1) > 0)
      ok = strstr(reply, " 200 ") != NULL;
  }
  if (fd >= 0) close(fd);
  return ok;
}

static gboolean poll_health(gpointer data) {
  (void)data;
  /* Keeping the source repeats the probe at the next tick; removing it after the first good reply
     makes the page load once. */
  if (!healthy()) return G_SOURCE_CONTINUE;
  gchar* uri = g_strdup_printf("http://127.0.0.1:%d/?desktop=1", port);
  webkit_web_view_load_uri(view, uri);
  g_free(uri);
  return G_SOURCE_REMOVE;
}

static gboolean on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s UI_FOLDER WORKBENCH_FOLDER DATA_FOLDER\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  /* The service starts before GTK does, so node boots while the window is being built. It also
     comes before the setenv below, which therefore does not reach node. */
  start_service(argv[2], argv[3]);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "floor", on_request,
                                         NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "floor://localhost/index.html");
  g_timeout_add(20, poll_health, NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  gtk_main();
  if (service > 0) {
    /* The check above matters: with service at 0 this would signal the bench's own group. The
       negative pid addresses the whole service group, while waitpid collects only its leader, and
       waits as long as that takes to exit. */
    kill(-service, SIGTERM);
    waitpid(service, NULL, 0);
  }
  return 0;
}
