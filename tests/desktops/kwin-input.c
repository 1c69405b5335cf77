/* Pointer and keys for KWin, as a user gives them, through its fake input protocol (the desktops
 * suite drives plasmashell and the app with it). Steps run in order: move X Y, click BUTTON
 * (evdev codes: 272 left, 273 right), key CODE (evdev), sleep MS. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>
#include "fake-input-client.h"

static struct org_kde_kwin_fake_input* input;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0)
    input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface,
                             version < 4 ? version : 4);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

typedef void (*send_fn)(struct org_kde_kwin_fake_input*, uint32_t, uint32_t);

/* A button or key held down for `hold_ms`, then let go. */
static void press(struct wl_display* display, send_fn send, uint32_t code, long hold_ms) {
  send(input, code, 1);
  wl_display_roundtrip(display);
  pause_ms(hold_ms);
  send(input, code, 0);
}

int main(int argc, char** argv) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin-input: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  wl_display_roundtrip(display);
  if (!input) {
    fprintf(stderr, "kwin-input: the compositor offers no fake input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(input, "desktops suite", "drives the app as a user");
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "move") == 0 && i + 2 < argc) {
      org_kde_kwin_fake_input_pointer_motion_absolute(input, wl_fixed_from_int(atoi(argv[i + 1])),
                                                      wl_fixed_from_int(atoi(argv[i + 2])));
      i += 2;
    } else if (strcmp(argv[i], "click") == 0 && i + 1 < argc) {
      press(display, org_kde_kwin_fake_input_button, (uint32_t)atoi(argv[++i]), 60);
    } else if (strcmp(argv[i], "key") == 0 && i + 1 < argc) {
      press(display, org_kde_kwin_fake_input_keyboard_key, (uint32_t)atoi(argv[++i]), 40);
    } else if (strcmp(argv[i], "sleep") == 0 && i + 1 < argc) {
      wl_display_roundtrip(display);
      pause_ms(atol(argv[++i]));
    } else {
      fprintf(stderr, "kwin-input: unknown step %s\n", argv[i]);
      return 2;
    }
    wl_display_roundtrip(display);
  }
  wl_display_disconnect(display);
  return 0;
}
