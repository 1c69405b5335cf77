/*
 * Gives tests one shared application, a record of its events and ways to inspect its windows. Most
 * handlers first add the event to the record under the mutex and then call the test's replaceable
 * callback, if set, with the mutex released. Tests block in wait on a predicate over that record,
 * and reset clears record and callbacks except for the page loads. Page values arrive either as
 * reports sent through invoke or from evaluate, while window and screen captures are taken through
 * main_call.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace quillory::platform::gtk::testing {

// Built on the first call and shared by all later ones.
Harness& Harness::get() {
  static Harness harness;
  return harness;
}

// Each handler copies its callback under the lock and calls the copy after unlocking, so a
// callback may use the harness itself without deadlock. Recording comes first: a test that sees an
// event in the record cannot assume that its callback has finished.
Handlers Harness::handlers() {
  Handlers h;
  h.page_load = [this](App&, const PageLoad& load) {
    record([&](Recorded& r) { r.loads.push_back(load); });
    std::function<void(const PageLoad&)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = page_load_;
    }
    if (fn) fn(load);
  };
  h.window_event = [this](App&, const WindowEvent& event) {
    record([&](Recorded& r) { r.window_events.push_back(event); });
    std::function<bool(const WindowEvent&)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = window_event_;
    }
    // Without a callback the event is reported as not handled by returning false.
    return fn ? fn(event) : false;
  };
  h.menu = [this](App&, const std::string& id) {
    record([&](Recorded& r) { r.menu_ids.push_back(id); });
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = menu_;
    }
    if (fn) fn(id);
  };
  h.tray = [this](App&, const TrayClick& click) {
    record([&](Recorded& r) { r.tray_clicks.push_back(click); });
    std::function<void(const TrayClick&)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = tray_;
    }
    if (fn) fn(click);
  };
  h.run_event = [this](App&, const RunEvent& event) {
    record([&](Recorded& r) { r.run_events.push_back(event); });
    std::function<void(const RunEvent&)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = run_event_;
    }
    if (fn) fn(event);
  };
  h.invoke = [this](App&, Invocation call, Reply reply) {
    // Reports are kept apart from invocations, answered at once with JSON null, and never reach
    // the test's callback.
    if (call.command == kReportCommand) {
      record([&](Recorded& r) { r.reports.push_back(call.args); });
      reply(nlohmann::json());
      return;
    }
    // Stored as a copy, because the call itself is moved into the callback below.
    record([&](Recorded& r) { r.invocations.push_back(call); });
    std::function<void(Invocation, Reply)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = invoke_;
    }
    if (fn)
      fn(std::move(call), std::move(reply));
    else
      reply(fail("no test handler for " + call.command));
  };
  // Navigation questions are not recorded; without a callback every page may load.
  h.navigation = [this](App&, std::string_view label, std::string_view url, bool new_window) {
    Navigation fn;
    {
      std::lock_guard lock(mutex_);
      fn = navigation_;
    }
    return fn ? fn(label, url, new_window) : NavigationVerdict::load;
  };
  h.may_listen = [this](App&, std::string_view label, std::string_view origin) {
    std::function<bool(std::string_view, std::string_view)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = listen_;
    }
    return fn ? fn(label, origin) : true;
  };
  return h;
}

// As with the other setters, an empty function restores the default, and an event that has already
// copied the old callback still runs it.
void Harness::on_navigation(Navigation fn) {
  std::lock_guard lock(mutex_);
  navigation_ = std::move(fn);
}

void Harness::on_page_load(std::function<void(const PageLoad&)> fn) {
  std::lock_guard lock(mutex_);
  page_load_ = std::move(fn);
}

void Harness::on_listen(std::function<bool(std::string_view, std::string_view)> fn) {
  std::lock_guard lock(mutex_);
  listen_ = std::move(fn);
}

void Harness::on_invoke(std::function<void(Invocation, Reply)> fn) {
  std::lock_guard lock(mutex_);
  invoke_ = std::move(fn);
}

void Harness::on_window_event(std::function<bool(const WindowEvent&)> fn) {
  std::lock_guard lock(mutex_);
  window_event_ = std::move(fn);
}

void Harness::on_tray(std::function<void(const TrayClick&)> fn) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(fn);
}

void Harness::on_run_event(std::function<void(const RunEvent&)> fn) {
  std::lock_guard lock(mutex_);
  run_event_ = std::move(fn);
}

void Harness::on_menu(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(fn);
}

// Keeping the loads matters to wait_loaded and show_splash, which look for pages that finished
// before the reset.
void Harness::reset() {
  std::lock_guard lock(mutex_);
  auto loads = std::move(recorded_.loads);  // what the windows show stays known
  recorded_ = {};
  recorded_.loads = std::move(loads);
  invoke_ = nullptr;
  window_event_ = nullptr;
  menu_ = nullptr;
  navigation_ = nullptr;
  listen_ = nullptr;
  tray_ = nullptr;
  page_load_ = nullptr;
  run_event_ = nullptr;
}

// Returns a snapshot, which later events do not change.
Recorded Harness::recorded() {
  std::lock_guard lock(mutex_);
  return recorded_;
}

// The predicate is tested at once and again after wake-ups, with the mutex held, so it must not
// call harness methods that lock it. Returns false if it still fails when the limit is reached.
bool Harness::wait(const std::function<bool(const Recorded&)>& pred,
                   std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return pred(recorded_); });
}

// The oldest matching report wins, so a key used twice between resets yields its first report. A
// timeout returns JSON null.
nlohmann::json Harness::wait_report(const std::string& key, std::chrono::milliseconds limit) {
  nlohmann::json found;
  wait(
      [&](const Recorded& r) {
        // Reports can be any JSON, and value() throws on anything but an object.
        for (const auto& report : r.reports)
          if (report.is_object() && report.value("key", "") == key) {
            found = report;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

// Searches the whole history, so true means that the page finished loading at some time, not that
// it is still shown.
bool Harness::wait_loaded(const std::string& label, const std::string& url,
                          std::chrono::milliseconds limit) {
  return wait(
      [&](const Recorded& r) {
        for (const auto& load : r.loads)
          if (load.label == label && load.url == url && load.phase == LoadPhase::finished)
            return true;
        return false;
      },
      limit);
}

// Waits for the first splash load, then navigates back only if another page has finished since.
bool Harness::show_splash() {
  const std::string splash = "quillory://localhost/index.html";
  auto finished_loads = [&](const Recorded& r) {
    std::vector<std::string> urls;
    for (const auto& load : r.loads)
      if (load.label == "main" && load.phase == LoadPhase::finished) urls.push_back(load.url);
    return urls;
  };
  if (!wait_loaded("main", splash)) return false;
  auto before = finished_loads(recorded());
  // The list cannot be empty here, since the wait above found a finished splash load in the same
  // record.
  if (before.back() == splash) return true;
  if (!app().navigate("main", splash)) return false;
  // An older splash load must not satisfy this wait. If two loads had finished before, at least
  // three are needed now, with the splash last.
  return wait([&](const Recorded& r) {
    auto now = finished_loads(r);
    return now.size() > before.size() && now.back() == splash;
  });
}

// A failed assertion returns from this function only; the calling test continues with the failure
// recorded.
void run_script(const std::string& label, const std::string& script) {
  ASSERT_TRUE(Harness::get().app().eval(label, script)) << label;
}

namespace {
// Shared by the waiting thread and the WebKit callback, so either may finish first.
struct Evaluation {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::string json;  // JSON text, empty when the script failed
};

void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes over the heap-allocated reference made by evaluate and frees it on return.
  std::unique_ptr<std::shared_ptr<Evaluation>> owner(
      static_cast<std::shared_ptr<Evaluation>*>(data));
  Evaluation& e = **owner;
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text;
  if (value) {
    // JSON.stringify yields undefined for values such as functions; the text then stays empty, as
    // it does when the script throws.
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  {
    std::lock_guard lock(e.mutex);
    e.json = std::move(text);
    e.done = true;
  }
  e.cv.notify_all();
}
}  // namespace

// Returns JSON null for a missing view, a timeout, a failed script and an expression that is
// itself null; callers cannot tell these apart.
nlohmann::json evaluate(const std::string& label, const std::string& expression,
                        std::chrono::milliseconds limit) {
  auto evaluation = std::make_shared<Evaluation>();
  // The inner parentheses make an object literal such as {a: 1} parse as an expression.
  const std::string script = "JSON.stringify((" + expression + "))";
  const bool started = main_call([&] {
    WebKitWebView* view = Harness::get().app().web_view(label);
    if (!view) return false;
    // The callback gets its own reference, so a result arriving after the timeout still finds
    // valid memory.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, evaluated,
                                        new std::shared_ptr<Evaluation>(evaluation));
    return true;
  });
  if (!started) return nullptr;
  // The callback needs the main loop, so this wait must not block the thread that runs it.
  std::unique_lock lock(evaluation->mutex);
  if (!evaluation->cv.wait_for(lock, limit, [&] { return evaluation->done; })) return nullptr;
  // Parsing without exceptions turns empty or malformed text into a discarded value, mapped to
  // null below.
  auto value = nlohmann::json::parse(evaluation->json, nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

// The tolerance is inclusive and applies to each channel alone: red 0xDF with tolerance 8 accepts
// 0xD7 to 0xE7. The top byte is ignored.
long Shot::count(std::uint32_t rgb, int tolerance) const {
  auto channel = [](std::uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xFF); };
  long n = 0;
  for (std::uint32_t px : argb) {
    bool near = true;
    for (int shift : {16, 8, 0})
      near = near && std::abs(channel(px, shift) - channel(rgb, shift)) <= tolerance;
    n += near;
  }
  return n;
}

// Returns an empty shot if the window is missing, unrealized or unreadable. An empty png path
// skips the file.
Shot capture_window(const std::string& label, const std::string& png) {
  GtkApp& app = Harness::get().app();
  return main_call([&] {
    Shot shot;
    GtkWindow* window = app.gtk_window(label);
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return shot;
    gtk_window_present(window);  // on top of whatever else shares the display
    // Waits until the display has handled the requests sent so far, so the raise is processed
    // before the pixels are read.
    gdk_display_sync(gdk_window_get_display(gdk));
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                   gdk_window_get_height(gdk));
    if (!pixbuf) return shot;
    shot.width = gdk_pixbuf_get_width(pixbuf);
    shot.height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf),
              channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Bytes DF, 5F, 2F become 0x00DF5F2F; the alpha byte stays zero.
        shot.argb.push_back((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
      }
    if (!png.empty()) gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return shot;
  });
}

// Reads the root window, so other windows on the display appear too. False means that the capture
// or the file write failed.
bool save_screen(const std::string& png) {
  return main_call([&] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                   gdk_window_get_height(root));
    if (!pixbuf) return false;
    bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
  });
}

std::string artifacts_dir() {
  std::filesystem::path dir = std::filesystem::path(QUILLORY_BINARY_DIR) / "ui-artifacts";
  // Does nothing if the directory already exists and throws if it cannot be created.
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace quillory::platform::gtk::testing
