/* Drives the app from outside through the X server, the way a user would, for scripts/faults.
 *
 *   xdrive key PID          focuses PID's "Quillory" window and types Control+Q (the quit item's
 *                           accelerator in the window's menu bar)
 *   xdrive tray-quit MS     acts as the X11 system tray (XEmbed): takes the tray selection,
 *                           docks the icon that asks for it, opens its menu with a secondary
 *                           click and chooses its last item ("退出") with Up and Return
 *
 * Both end with 0 once the input was sent, 1 when the window or icon did not appear within the
 * time given (key: 10 s). Built by scripts/faults with: cc xdrive.c -lX11 -lXtst */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static long window_pid(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1)
    pid = (long)*(unsigned long*)data;
  if (data) XFree(data);
  return pid;
}

/* The mapped top-level window of `pid` titled "Quillory" (the main window), or None. */
static Window find_main(Display* d, long pid) {
  Window root_ret, parent, *children = NULL;
  unsigned int n = 0;
  Window found = None;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return None;
  for (unsigned int i = 0; i < n && found == None; ++i) {
    XWindowAttributes attrs;
    char* name = NULL;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (window_pid(d, children[i]) != pid) continue;
    if (XFetchName(d, children[i], &name) && name && strcmp(name, "Quillory") == 0)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

static void tap(Display* d, KeySym sym, KeySym modifier) {
  KeyCode mod = modifier ? XKeysymToKeycode(d, modifier) : 0;
  KeyCode key = XKeysymToKeycode(d, sym);
  if (mod) XTestFakeKeyEvent(d, mod, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  if (mod) XTestFakeKeyEvent(d, mod, False, CurrentTime);
  XFlush(d);
}

static int key_quit(Display* d, long pid) {
  Window w = None;
  for (long end = now_ms() + 10000; w == None && now_ms() < end; pause_ms(20))
    w = find_main(d, pid);
  if (w == None) {
    fprintf(stderr, "xdrive: no window of pid %ld\n", pid);
    return 1;
  }
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  pause_ms(100);
  tap(d, XK_q, XK_Control_L);
  XSync(d, False);
  return 0;
}

enum { kDockRequest = 0, kIconSize = 32 };

static int tray_quit(Display* d, long limit_ms) {
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  char selection_name[64];
  snprintf(selection_name, sizeof selection_name, "_NET_SYSTEM_TRAY_S%d", screen);
  Atom selection = XInternAtom(d, selection_name, False);
  Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom manager = XInternAtom(d, "MANAGER", False);
  Atom xembed = XInternAtom(d, "_XEMBED", False);

  /* The tray's own window, at a fixed place so the click lands on the icon. */
  Window tray = XCreateSimpleWindow(d, root, 0, 0, kIconSize, kIconSize, 0, 0, 0);
  XSelectInput(d, tray, SubstructureNotifyMask);
  XMapWindow(d, tray);
  long orientation = 0;
  XChangeProperty(d, tray, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                  PropModeReplace, (unsigned char*)&orientation, 1);
  XSetSelectionOwner(d, selection, tray, CurrentTime);
  if (XGetSelectionOwner(d, selection) != tray) {
    fprintf(stderr, "xdrive: another tray owns %s\n", selection_name);
    return 1;
  }
  XClientMessageEvent announce = {0};
  announce.type = ClientMessage;
  announce.window = root;
  announce.message_type = manager;
  announce.format = 32;
  announce.data.l[0] = CurrentTime;
  announce.data.l[1] = (long)selection;
  announce.data.l[2] = (long)tray;
  XSendEvent(d, root, False, StructureNotifyMask, (XEvent*)&announce);
  XFlush(d);

  Window icon = None;
  int mapped = 0;
  long end = now_ms() + limit_ms;
  while ((icon == None || !mapped) && now_ms() < end) {
    if (!XPending(d)) {
      pause_ms(10);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == opcode &&
        ev.xclient.data.l[1] == kDockRequest && icon == None) {
      icon = (Window)ev.xclient.data.l[2];
      XSelectInput(d, icon, StructureNotifyMask);
      /* Should this tray go away first, the server hands the icon back to the root window
       * instead of destroying it under the app, as a real tray does. */
      XAddToSaveSet(d, icon);
      XReparentWindow(d, icon, tray, 0, 0);
      XResizeWindow(d, icon, kIconSize, kIconSize);
      XClientMessageEvent notify = {0};
      notify.type = ClientMessage;
      notify.window = icon;
      notify.message_type = xembed;
      notify.format = 32;
      notify.data.l[0] = CurrentTime;
      notify.data.l[1] = 0; /* XEMBED_EMBEDDED_NOTIFY */
      notify.data.l[3] = (long)tray;
      notify.data.l[4] = 0;
      XSendEvent(d, icon, False, NoEventMask, (XEvent*)&notify);
      XMapWindow(d, icon);
      XFlush(d);
    } else if (ev.type == MapNotify && icon != None && ev.xmap.window == icon) {
      mapped = 1;
    }
  }
  if (icon == None || !mapped) {
    fprintf(stderr, "xdrive: no tray icon docked\n");
    return 1;
  }
  pause_ms(300); /* the icon draws and selects its input */
  XTestFakeMotionEvent(d, screen, kIconSize / 2, kIconSize / 2, CurrentTime);
  XTestFakeButtonEvent(d, 3, True, CurrentTime);
  XTestFakeButtonEvent(d, 3, False, CurrentTime);
  XFlush(d);
  pause_ms(400); /* the menu pops up and grabs the keyboard */
  tap(d, XK_Up, 0);
  pause_ms(50);
  tap(d, XK_Return, 0);
  XSync(d, False);
  /* Give the icon back before leaving (it may be gone already: the app quit). */
  pause_ms(500);
  XUnmapWindow(d, icon);
  XReparentWindow(d, icon, root, 0, 0);
  XSync(d, False);
  return 0;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: xdrive key PID | xdrive tray-quit MS\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xdrive: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  int rc = 2;
  if (strcmp(argv[1], "key") == 0) rc = key_quit(d, atol(argv[2]));
  if (strcmp(argv[1], "tray-quit") == 0) rc = tray_quit(d, atol(argv[2]));
  XCloseDisplay(d);
  return rc;
}
