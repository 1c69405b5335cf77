/* LD_PRELOAD probe for bench/startup.sh: appends "load <ns since epoch> <uri>" when a web view
 * is asked to load a page and "finished <ns> <uri>" at its load-finished event to the file named
 * by STARTUP_PROBE_OUT. It hooks the signal once the first web view loads, so it measures any
 * WebKitGTK program without changing it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib-object.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct _WebKitWebView WebKitWebView;

static char out_path[4096];

__attribute__((constructor)) static void probe_init(void) {
  const char* path = getenv("STARTUP_PROBE_OUT");
  if (path) snprintf(out_path, sizeof out_path, "%s", path);
  /* Child processes (web process, service) run unprobed. */
  unsetenv("LD_PRELOAD");
  unsetenv("STARTUP_PROBE_OUT");
}

static void note(const char* what, const char* uri) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  FILE* out = out_path[0] ? fopen(out_path, "a") : NULL;
  if (!out) return;
  fprintf(out, "%s %lld %s\n", what, (long long)now.tv_sec * 1000000000LL + now.tv_nsec,
          uri ? uri : "");
  fclose(out);
}

static gboolean on_load_changed(GSignalInvocationHint* hint, guint n, const GValue* values,
                                gpointer data) {
  (void)hint;
  (void)data;
  enum { kLoadFinished = 3 }; /* WEBKIT_LOAD_FINISHED */
  if (n < 2 || g_value_get_enum(&values[1]) != kLoadFinished) return TRUE;
  const char* (*get_uri)(WebKitWebView*) = dlsym(RTLD_DEFAULT, "webkit_web_view_get_uri");
  note("finished", get_uri ? get_uri(g_value_get_object(&values[0])) : NULL);
  return TRUE;
}

void webkit_web_view_load_uri(WebKitWebView* view, const char* uri) {
  static void (*real)(WebKitWebView*, const char*);
  static gboolean hooked;
  if (!real)
    real = (void (*)(WebKitWebView*, const char*))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!hooked) {
    hooked = TRUE;
    guint signal = g_signal_lookup("load-changed", G_OBJECT_TYPE(view));
    if (signal) g_signal_add_emission_hook(signal, 0, on_load_changed, NULL, NULL);
  }
  note("load", uri);
  real(view, uri);
}
