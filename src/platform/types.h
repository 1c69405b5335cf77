// Plain records that cross the seam between the core and a desktop backend.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillory::platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Physical pixels, outer frame (title bar included).
struct Position {
  std::int32_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The part of a monitor that windows may use (the screen less panels and docks).
struct WorkArea {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const WorkArea&) const = default;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct WindowOptions {
  std::string label;
  std::string url;  // an embedded page ("index.html") or an absolute URL
  std::string title;
  double width = 800, height = 600;  // inner size, logical pixels
  double min_width = 0, min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  // macOS-only title-bar details; backends without them draw normal decorations.
  bool overlay_title_bar = false;
  bool hidden_title = false;
  std::optional<std::pair<double, double>> traffic_light_inset;
  std::optional<Rgba> background;
  // A window kept above this one and placed by the window system (Wayland has no positions).
  std::string transient_for;
};

// A page compiled into the app, served on the app's own scheme.
struct EmbeddedPage {
  std::string_view mime;
  std::span<const unsigned char> data;
};

// The pages of the app's own scheme: a lookup by path ("/index.html") and the security policy
// sent with every HTML page.
struct EmbeddedPages {
  std::function<std::optional<EmbeddedPage>(std::string_view path)> find;
  std::string content_security_policy;
};

// What the core tells the framework about the app before it runs.
struct AppIdentity {
  // The app's id ("quillory.app"): the tray item's id and, where the backend keeps one instance,
  // its name on the session bus.
  std::string application_id;
  std::string product_name;  // the tray's title
  // Created at start. The first is the primary window: it carries the menu bar, parents the
  // dialogs and is shown by a reopen.
  std::vector<WindowOptions> windows;
  Icon window_icon;  // every window's default icon
  EmbeddedPages pages;
};

// The window system the windows live on. Positions are readable and settable on x11 and none.
enum class DisplayServer { none, x11, wayland };

enum class LoadPhase { started, finished };
struct PageLoad {
  std::string label;
  std::string url;
  LoadPhase phase = LoadPhase::finished;
  // A finished load that failed: no answer, or the page's own answer was an HTTP error.
  bool failed = false;
};

enum class WindowEventKind {
  close_requested,
  focused,
  blurred,
  resized,
  moved,
  scale_factor_changed,
  // Mapped by the window system: from here on its frame, and so its outer size, is final.
  shown,
  // The window system changed the frame it draws around the window (X11: _NET_FRAME_EXTENTS),
  // so the outer size changed without the content's.
  frame_changed,
  destroyed,
  other,
};
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::other;
};

// tray_gone: the tray was on screen and no tray host shows it any more (a panel quit).
enum class RunEventKind { exit_requested, exit, reopen, tray_gone };
struct RunEvent {
  RunEventKind kind = RunEventKind::exit;
  int exit_code = 0;
};

// Items whose action the platform performs itself.
enum class StandardItem {
  none,
  hide,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  close_window,
};

// The core owns the menu model; backends draw it and report chosen ids.
struct MenuItem {
  enum class Kind { item, check, separator, standard, submenu };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  StandardItem standard = StandardItem::none;
  std::vector<MenuItem> children;

  static MenuItem item(std::string id, std::string label, bool enabled = true) {
    return {Kind::item, std::move(id), std::move(label), enabled, false, StandardItem::none, {}};
  }
  static MenuItem check(std::string id, std::string label, bool enabled, bool checked) {
    return {Kind::check, std::move(id), std::move(label), enabled, checked, StandardItem::none, {}};
  }
  static MenuItem separator() {
    return {Kind::separator, {}, {}, true, false, StandardItem::none, {}};
  }
  static MenuItem standard_item(StandardItem which, std::string label = {}) {
    return {Kind::standard, {}, std::move(label), true, false, which, {}};
  }
  static MenuItem submenu(std::string label, std::vector<MenuItem> children) {
    return {Kind::submenu,      {}, std::move(label), true, false, StandardItem::none,
            std::move(children)};
  }
};

struct TrayOptions {
  std::string id;
  Icon icon;
  std::vector<MenuItem> menu;
  std::string tooltip;
  bool menu_on_left_click = false;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };
struct TrayClick {
  std::string id;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

// One call of window.quillory.invoke(command, args) from a page.
struct Invocation {
  std::string label;   // the calling window
  std::string origin;  // origin of the page loaded in it at that moment
  std::string command;
  nlohmann::json args;
};
// Replies keep their members in the order they were built: the order is part of a reply.
using Json = nlohmann::ordered_json;
// Settles the page's promise: a JSON reply, or the error text (rejects with it as a string).
// Called once, from any thread.
using Reply = std::function<void(Result<Json>)>;

enum class DialogMode { blocking, nonblocking };

// What a window does with a navigation of its top page.
enum class NavigationVerdict {
  load,     // shows it
  browser,  // hands it to the user's browser and keeps the page it shows
  refuse,   // keeps the page it shows
};

}  // namespace quillory::platform
