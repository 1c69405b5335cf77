/*
 * Runs an application without a display: a thread drains a task queue in place of a toolkit's main
 * loop, and windows, menus, trays and the clipboard are records in memory. start() launches that
 * thread, which creates the configured windows, runs setup and then loops until an exit is
 * requested. The fire_ methods play the user or the toolkit and call the application's handlers,
 * while most hooks first pass through record(), which logs the request and may answer with a
 * planted refusal. queue_mutex_ guards the queue and the exit state, data_mutex_ the recorded
 * state.
 */
#include "platform/headless/headless_app.h"

#include <unistd.h>

#include <future>
#include <type_traits>

#include "base/url.h"

namespace quillory::platform {

HeadlessApp::HeadlessApp() = default;

HeadlessApp::~HeadlessApp() {
  // The thread works on this object's members, so it has to end before they are destroyed. An
  // object that was not started has no thread and skips all of this.
  if (thread_.joinable()) {
    if (!exited()) request_exit(0);
    thread_.join();
  }
}

void HeadlessApp::start(Handlers handlers, std::vector<WindowOptions> configured) {
  // Stored before the thread is created, so the thread sees the handlers without a lock.
  handlers_ = std::move(handlers);
  thread_ = std::thread([this, configured = std::move(configured)] {
    // Set before any window or handler runs, so that on_main_thread() already answers true inside
    // setup.
    loop_id_ = std::this_thread::get_id();
    // Windows exist before setup runs, so setup can use them. A refused or duplicate one is
    // dropped silently and does not stop the start.
    for (const auto& options : configured) (void)create_window_impl(options);
    // Without a setup handler, setup counts as successful.
    Status setup = handlers_.setup ? handlers_.setup(*this) : Status{};
    {
      std::lock_guard lock(queue_mutex_);
      setup_result_ = setup;
      // Set under the same lock as the result, so the loop below ends on its first pass and runs
      // no queued task after a failed setup.
      if (!setup) quit_ = true;
    }
    queue_cv_.notify_all();
    loop();
  });
}

// The result is kept, so this may be called again and then returns at once. Calling it from inside
// setup would wait for a result that only setup's own return can provide.
Status HeadlessApp::wait_setup() {
  std::unique_lock lock(queue_mutex_);
  queue_cv_.wait(lock, [this] { return setup_result_.has_value(); });
  return *setup_result_;
}

// exited_ is set at the very end of loop(), so on return the exit event has been delivered and
// stop_tasks() has run.
int HeadlessApp::wait_exit() {
  std::unique_lock lock(queue_mutex_);
  queue_cv_.wait(lock, [this] { return exited_; });
  return exit_code_;
}

bool HeadlessApp::exited() const {
  std::lock_guard lock(queue_mutex_);
  return exited_;
}

void HeadlessApp::loop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      for (;;) {
        // Timed entries that are due join the queue in the order they fall due.
        const auto now = std::chrono::steady_clock::now();
        // Entries due at 10 ms and 20 ms that are both found at 25 ms join in that order, behind
        // whatever is already queued.
        while (!timed_.empty() && timed_.begin()->first <= now) {
          queue_.push_back(std::move(timed_.begin()->second));
          timed_.erase(timed_.begin());
        }
        // Checked before each wait and again after each wakeup, so spurious wakeups and
        // notifications meant for other waiters do no harm.
        if (quit_ || !queue_.empty()) break;
        // With nothing timed the sleep is open-ended; otherwise it lasts at most until the
        // earliest entry is due. Both waits release the lock, so other threads can post.
        if (timed_.empty())
          queue_cv_.wait(lock);
        else
          queue_cv_.wait_until(lock, timed_.begin()->first);
      }
      // Quitting wins over waiting work: tasks still queued are not run but dropped below.
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so a task may post further tasks or request the exit.
    task();
  }
  // A failed setup means the application did not start, so it gets no exit event. The handler runs
  // while the queue is still open, but tasks it posts are dropped with the rest.
  bool setup_ok = setup_result_ && *setup_result_;
  if (setup_ok && handlers_.run_event) handlers_.run_event(*this, {RunEventKind::exit, exit_code_});
  // The leftovers are swapped out and destroyed outside the lock, because destroying a task can
  // run code that needs the same mutex.
  std::deque<std::function<void()>> dropped;
  decltype(timed_) dropped_timed;
  {
    std::lock_guard lock(queue_mutex_);
    // Closing and emptying happen under one lock. Otherwise a task could slip in between and stay
    // in the queue with nobody to run or drop it.
    queue_closed_ = true;
    dropped.swap(queue_);
    dropped_timed.swap(timed_);
  }
  dropped.clear();  // waiting callers see "loop gone"
  dropped_timed.clear();
  // Comes before exited_ is set, so whoever waits in wait_exit() is released only after it is
  // done.
  stop_tasks();
  {
    std::lock_guard lock(queue_mutex_);
    exited_ = true;
  }
  queue_cv_.notify_all();
}

// False means the task will not run. True means only that it was queued, as an exit can still drop
// it. Tasks posted before start() wait for the thread.
bool HeadlessApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return false;
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_all();
  return true;
}

bool HeadlessApp::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return false;
    // A steady clock is used, so changes to the system time do not shift the delay. A delay of
    // zero is due on the loop's next pass.
    timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  // The loop may be asleep until a later entry; waking it makes it work out its wait anew with
  // this one included.
  queue_cv_.notify_all();
  return true;
}

bool HeadlessApp::on_main_thread() const {
  // Before start() the stored id belongs to no thread, so the answer is false for every caller.
  return std::this_thread::get_id() == loop_id_;
}

// --- events -----------------------------------------------------------------------------------

void HeadlessApp::fire_page_load(std::string_view label, std::string_view url, LoadPhase phase,
                                 bool failed) {
  // The lambda captures by reference, here and in the other fire_ methods, which relies on
  // on_main() returning only once the lambda has run.
  on_main([&] {
    if (handlers_.page_load)
      handlers_.page_load(*this, {std::string(label), std::string(url), phase, failed});
  });
}

// Returns the handler's answer for whatever kind was fired, but acts on it only for
// close_requested. With no handler nothing is refused, so the close goes through.
bool HeadlessApp::fire_window_event(std::string_view label, WindowEventKind kind) {
  return on_main([&] {
    bool refused =
        handlers_.window_event && handlers_.window_event(*this, {std::string(label), kind});
    // Same order as a real close: the record goes first, then destroyed is reported, so a handler
    // asking for the window no longer finds it.
    if (kind == WindowEventKind::close_requested && !refused) {
      {
        // This scope ends before the handler is called, leaving it free to use methods that take
        // the same mutex.
        std::lock_guard lock(data_mutex_);
        if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
      }
      if (handlers_.window_event)
        handlers_.window_event(*this, {std::string(label), WindowEventKind::destroyed});
    }
    return refused;
  });
}

void HeadlessApp::fire_menu(std::string_view id) {
  on_main([&] {
    // The lookup takes data_mutex_ itself, so it has to finish before the lock is taken here to
    // flip the mark. An unchecked item thus already reads as checked when the handler runs. Ids
    // that match no item still reach the handler.
    if (auto* item = find_item(id); item && item->kind == MenuItem::Kind::check) {
      std::lock_guard lock(data_mutex_);
      item->checked = !item->checked;  // the menu flips a check mark before reporting it
    }
    if (handlers_.menu) handlers_.menu(*this, std::string(id));
  });
}

void HeadlessApp::fire_tray_click(const TrayClick& click) {
  on_main([&] {
    if (handlers_.tray) handlers_.tray(*this, click);
  });
}

void HeadlessApp::fire_reopen() {
  on_main([&] {
    // Only the kind carries meaning; the code of 0 fills the field.
    if (handlers_.run_event) handlers_.run_event(*this, {RunEventKind::reopen, 0});
  });
}

void HeadlessApp::fire_tray_gone() {
  on_main([&] {
    if (handlers_.run_event) handlers_.run_event(*this, {RunEventKind::tray_gone, 0});
  });
}

Result<Json> HeadlessApp::fire_invoke(std::string_view label, std::string_view command,
                                      nlohmann::json args, std::optional<std::string> origin) {
  // Shared, because the handler may keep the reply callback and answer after the lambda below has
  // returned, perhaps from another thread.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  on_main([&] {
    Invocation call;
    call.label = std::string(label);
    call.command = std::string(command);
    call.args = std::move(args);
    // A given origin lets the caller pose as any page. Otherwise it is derived from the address
    // the window shows, and for an unknown label it keeps its default.
    if (origin) {
      call.origin = *origin;
    } else {
      std::lock_guard lock(data_mutex_);
      if (auto it = windows_.find(label); it != windows_.end())
        call.origin = url_origin(it->second.url);
    }
    if (!handlers_.invoke) {
      promise->set_value(fail("no command handler"));
      return;
    }
    // A promise can be set only once and throws the second time. The flag lets the first reply
    // through and ignores later ones.
    auto once = std::make_shared<std::once_flag>();
    handlers_.invoke(*this, std::move(call), [promise, once](Result<Json> reply) {
      std::call_once(*once, [&] { promise->set_value(std::move(reply)); });
    });
  });
  // Blocks until the handler replies. On the loop thread this works only if the reply does not
  // itself need the loop to run, since the loop stands still meanwhile.
  return future.get();
}

// --- geometry and refusals --------------------------------------------------------------------

void HeadlessApp::set_geometry(std::string_view label, Position position, Size size) {
  std::lock_guard lock(data_mutex_);
  if (auto* w = find(label)) {
    w->position = position;
    w->size = size;
  }
}

void HeadlessApp::set_minimized(std::string_view label, bool minimized) {
  std::lock_guard lock(data_mutex_);
  if (auto* w = find(label)) w->minimized = minimized;
}

void HeadlessApp::set_visible(std::string_view label, bool visible) {
  std::lock_guard lock(data_mutex_);
  if (auto* w = find(label)) w->visible = visible;
}

void HeadlessApp::set_framed(std::string_view label, bool framed) {
  std::lock_guard lock(data_mutex_);
  if (auto* w = find(label)) w->framed = framed;
}

void HeadlessApp::set_new_windows_framed(bool framed) {
  std::lock_guard lock(data_mutex_);
  // Read when a window is created, so existing windows keep their own value; set_framed() changes
  // those.
  new_windows_framed_ = framed;
}

void HeadlessApp::set_work_area(std::optional<WorkArea> area) {
  std::lock_guard lock(data_mutex_);
  // Without a value, work_area_impl() answers as if there were no monitor.
  work_area_ = area;
}

void HeadlessApp::set_display_server(DisplayServer server) {
  std::lock_guard lock(data_mutex_);
  display_server_ = server;
}

void HeadlessApp::set_tray_shown(std::string_view id, bool shown) {
  std::lock_guard lock(data_mutex_);
  if (auto it = trays_.find(id); it != trays_.end()) it->second.shown = shown;
}

void HeadlessApp::refuse(std::string op, std::string target, std::string text) {
  std::lock_guard lock(data_mutex_);
  // The default text must be built before op is moved into the key below. An op of show with no
  // text gives "show refused".
  if (text.empty()) text = op + " refused";
  // An empty target stands for every target of this op. Repeating the same pair replaces its text.
  refusals_[{std::move(op), std::move(target)}] = std::move(text);
}

void HeadlessApp::allow_all() {
  std::lock_guard lock(data_mutex_);
  refusals_.clear();
}

void HeadlessApp::set_resources_dir(std::filesystem::path dir) {
  std::lock_guard lock(data_mutex_);
  resources_dir_ = std::move(dir);
}

void HeadlessApp::set_executable_path(std::filesystem::path path) {
  std::lock_guard lock(data_mutex_);
  executable_path_ = std::move(path);
}

// --- records ----------------------------------------------------------------------------------

std::vector<HeadlessApp::Request> HeadlessApp::requests() const {
  // Returns a copy made under the lock, as the other readers here do, so the caller can inspect it
  // while the loop thread goes on recording.
  std::lock_guard lock(data_mutex_);
  return requests_;
}

std::vector<HeadlessApp::Request> HeadlessApp::requests(std::string_view op) const {
  std::lock_guard lock(data_mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.op == op) out.push_back(r);
  return out;
}

std::optional<HeadlessApp::Window> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(data_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) return it->second;
  return std::nullopt;
}

std::vector<HeadlessApp::Dialog> HeadlessApp::dialogs() const {
  std::lock_guard lock(data_mutex_);
  return dialogs_;
}

std::optional<HeadlessApp::Tray> HeadlessApp::tray(std::string_view id) const {
  std::lock_guard lock(data_mutex_);
  if (auto it = trays_.find(id); it != trays_.end()) return it->second;
  return std::nullopt;
}

std::vector<MenuItem> HeadlessApp::app_menu() const {
  std::lock_guard lock(data_mutex_);
  return menu_;
}

std::vector<HeadlessApp::Emitted> HeadlessApp::emitted() const {
  std::lock_guard lock(data_mutex_);
  return emitted_;
}

std::vector<std::string> HeadlessApp::clipboard() const {
  std::lock_guard lock(data_mutex_);
  return clipboard_;
}

bool HeadlessApp::restart_requested() const {
  std::lock_guard lock(data_mutex_);
  return restart_;
}

// --- hooks (main thread) ----------------------------------------------------------------------

Status HeadlessApp::record(std::string op, std::string_view target, std::string_view detail) {
  std::lock_guard lock(data_mutex_);
  // Logged before the refusals are consulted, so a refused request shows up in requests() too.
  requests_.push_back({op, std::string(target), std::string(detail)});
  // The exact target is tried before the empty one that covers all. With refusals for show on
  // "main" and for show in general, "main" gets its own text and other windows the general one.
  for (const auto& key : {std::pair{op, std::string(target)}, std::pair{op, std::string()}})
    if (auto it = refusals_.find(key); it != refusals_.end()) return fail(it->second);
  return {};
}

// Takes no lock: the caller must hold data_mutex_, and the pointer is good only while it does.
HeadlessApp::Window* HeadlessApp::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

MenuItem* HeadlessApp::find_item(std::string_view id) {
  // Locks for the search alone, so callers use it before taking data_mutex_ themselves. The
  // returned pointer outlasts this lock and stays good until the menu is replaced.
  std::lock_guard lock(data_mutex_);
  std::vector<MenuItem>* level = &menu_;
  std::vector<std::vector<MenuItem>*> stack{level};
  // Walks the tree with a stack instead of recursion. The plain items of a level are compared
  // before its submenus are opened, and the first match wins if an id occurs twice.
  while (!stack.empty()) {
    auto* items = stack.back();
    stack.pop_back();
    for (auto& item : *items) {
      // A submenu is only descended into; its own id is not compared. Empty ids match nothing, so
      // items without an id are not found by accident.
      if (item.kind == MenuItem::Kind::submenu)
        stack.push_back(&item.children);
      else if (!id.empty() && item.id == id)
        return &item;
    }
  }
  return nullptr;
}

// An address with a scheme and "://", or one starting with about:, stays as it is. The rest are
// paths in the embedded content: "index.html" and "/index.html" both become the embedded origin
// plus "/index.html".
std::string HeadlessApp::resolve_url(std::string_view url) const {
  if (url.find("://") != std::string_view::npos || url.starts_with("about:"))
    return std::string(url);
  std::string path(url);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return embedded_origin() + path;
}

template <class R, class F>
R HeadlessApp::window_request(std::string op, std::string_view label, std::string_view detail,
                              F&& change) {
  // record() takes and releases data_mutex_ before it is locked below. A planted refusal therefore
  // wins over a missing window, and requests for unknown labels are logged as well.
  if (auto r = record(std::move(op), label, detail); !r) return fail(r.error());
  std::lock_guard lock(data_mutex_);
  auto* w = find(label);
  if (!w) return fail(std::string(kWindowNotFound).append(label));
  // A change that returns nothing yields a default R, meaning success; any other return value is
  // converted to R. The change runs with data_mutex_ held, so it must work on the members directly
  // and not call methods that lock.
  if constexpr (std::is_void_v<decltype(change(*w))>) {
    change(*w);
    return R{};
  } else {
    return change(*w);
  }
}

bool HeadlessApp::has_window_impl(std::string_view label) {
  // Not passed through record(): a mere existence check leaves no request and cannot be refused.
  std::lock_guard lock(data_mutex_);
  return find(label) != nullptr;
}

Status HeadlessApp::create_window_impl(const WindowOptions& options) {
  if (auto r = record("create_window", options.label, options.url); !r) return r;
  std::lock_guard lock(data_mutex_);
  // Tested under the same lock as the insertion below, so two windows cannot end up with one
  // label.
  if (find(options.label)) return fail("a window labelled " + options.label + " already exists");
  Window w;
  w.options = options;
  w.framed = new_windows_framed_;
  w.url = resolve_url(options.url);
  w.visible = options.visible;
  w.focused = options.focused;
  // The cast drops fractions, and no scale is applied: 800.5 becomes 800.
  w.size = {static_cast<std::uint32_t>(options.width), static_cast<std::uint32_t>(options.height)};
  windows_.emplace(options.label, std::move(w));
  return {};
}

Status HeadlessApp::navigate_impl(std::string_view label, std::string_view url) {
  // The address changes at once and no page-load event follows; fire_page_load() is the way to
  // send one.
  return window_request("navigate", label, url, [&](Window& w) { w.url = resolve_url(url); });
}

Status HeadlessApp::eval_impl(std::string_view label, std::string_view script) {
  // Scripts are kept in order of arrival and not run.
  return window_request("eval", label, script, [&](Window& w) { w.scripts.emplace_back(script); });
}

Status HeadlessApp::show_impl(std::string_view label) {
  return window_request("show", label, {}, [](Window& w) { w.visible = true; });
}

Status HeadlessApp::hide_impl(std::string_view label) {
  return window_request("hide", label, {}, [](Window& w) {
    w.visible = false;
    // A hidden window cannot hold the focus. No other window receives it in exchange.
    w.focused = false;
  });
}

Status HeadlessApp::unminimize_impl(std::string_view label) {
  return window_request("unminimize", label, {}, [](Window& w) { w.minimized = false; });
}

Status HeadlessApp::minimize_impl(std::string_view label) {
  return window_request("minimize", label, {}, [](Window& w) {
    // Visibility is left alone, so a minimized window still counts as visible, as it does with
    // GTK.
    w.minimized = true;
    w.focused = false;
  });
}

bool HeadlessApp::frame_known_impl(std::string_view label) {
  std::lock_guard lock(data_mutex_);
  auto* w = find(label);
  return w && w->framed;
}

void HeadlessApp::set_minimize_honoured(bool honoured) {
  std::lock_guard lock(data_mutex_);
  minimize_honoured_ = honoured;
}

bool HeadlessApp::minimize_honoured_impl() {
  std::lock_guard lock(data_mutex_);
  return minimize_honoured_;
}

DisplayServer HeadlessApp::display_server_impl() {
  std::lock_guard lock(data_mutex_);
  return display_server_;
}

Status HeadlessApp::focus_impl(std::string_view label) {
  return window_request("focus", label, {}, [this](Window& w) {
    // Clears every window first, this one included, so setting w must come after the loop. That
    // leaves exactly one focused window. The map is walked directly because the lock is already
    // held.
    for (auto& [name, other] : windows_) other.focused = false;
    w.focused = true;
  });
}

Result<bool> HeadlessApp::is_visible_impl(std::string_view label) {
  // The result type is named because the change returns a value here. Even such a read is logged
  // and can be refused.
  return window_request<Result<bool>>("is_visible", label, {}, [](Window& w) { return w.visible; });
}

Result<bool> HeadlessApp::is_minimized_impl(std::string_view label) {
  return window_request<Result<bool>>("is_minimized", label, {},
                                      [](Window& w) { return w.minimized; });
}

Result<Position> HeadlessApp::outer_position_impl(std::string_view label) {
  return window_request<Result<Position>>("outer_position", label, {},
                                          [](Window& w) { return w.position; });
}

Result<Size> HeadlessApp::outer_size_impl(std::string_view label) {
  return window_request<Result<Size>>("outer_size", label, {}, [](Window& w) { return w.size; });
}

Status HeadlessApp::set_outer_position_impl(std::string_view label, Position position) {
  // The position is logged as text, so 10 and 20 appear in the request as "10,20".
  return window_request("set_outer_position", label,
                        std::to_string(position.x) + "," + std::to_string(position.y),
                        [&](Window& w) { w.position = position; });
}

Status HeadlessApp::set_outer_size_impl(std::string_view label, Size size) {
  // A size of 800 by 600 is logged as "800x600".
  return window_request("set_outer_size", label,
                        std::to_string(size.width) + "x" + std::to_string(size.height),
                        [&](Window& w) { w.size = size; });
}

Result<WorkArea> HeadlessApp::work_area_impl(std::string_view label) {
  return window_request<Result<WorkArea>>("work_area", label, {},
                                          [this](Window&) -> Result<WorkArea> {
                                            // The area is one value shared by all windows, yet the
                                            // label must still exist: an unknown window fails
                                            // before this test.
                                            if (!work_area_) return fail("no monitor");
                                            return *work_area_;
                                          });
}

Status HeadlessApp::set_app_menu_impl(const std::vector<MenuItem>& items) {
  if (auto r = record("set_app_menu", ""); !r) return r;
  std::lock_guard lock(data_mutex_);
  // Replaces the whole tree, so any item pointer obtained from find_item() before this is dead.
  menu_ = items;
  return {};
}

Result<bool> HeadlessApp::menu_item_checked_impl(std::string_view id) {
  if (auto r = record("menu_item_checked", id); !r) return fail(r.error());
  // Looked up before the lock below, since find_item() locks for itself.
  auto* item = find_item(id);
  if (!item) return fail("menu item not found: " + std::string(id));
  std::lock_guard lock(data_mutex_);
  return item->checked;
}

Status HeadlessApp::set_menu_item_checked_impl(std::string_view id, bool checked) {
  if (auto r = record("set_menu_item_checked", id, checked ? "true" : "false"); !r) return r;
  auto* item = find_item(id);
  if (!item) return fail("menu item not found: " + std::string(id));
  std::lock_guard lock(data_mutex_);
  // Only the record changes: the menu handler is not called, unlike with fire_menu().
  item->checked = checked;
  return {};
}

Result<bool> HeadlessApp::menu_item_enabled_impl(std::string_view id) {
  if (auto r = record("menu_item_enabled", id); !r) return fail(r.error());
  auto* item = find_item(id);
  if (!item) return fail("menu item not found: " + std::string(id));
  std::lock_guard lock(data_mutex_);
  return item->enabled;
}

Status HeadlessApp::set_menu_item_enabled_impl(std::string_view id, bool enabled) {
  if (auto r = record("set_menu_item_enabled", id, enabled ? "true" : "false"); !r) return r;
  auto* item = find_item(id);
  if (!item) return fail("menu item not found: " + std::string(id));
  std::lock_guard lock(data_mutex_);
  // Stored for later reading only; fire_menu() does not consult it and reports a disabled item as
  // well.
  item->enabled = enabled;
  return {};
}

Status HeadlessApp::create_tray_impl(const TrayOptions& options) {
  if (auto r = record("create_tray", options.id); !r) return r;
  std::lock_guard lock(data_mutex_);
  // Assigning through the key means a second tray with the same id replaces the first, together
  // with its current tooltip and shown state.
  trays_[options.id] = Tray{options, options.tooltip};
  return {};
}

bool HeadlessApp::tray_shown_impl(std::string_view id) {
  std::lock_guard lock(data_mutex_);
  auto it = trays_.find(id);
  // An unknown id counts as not shown, the same answer as for a tray that exists but is not
  // displayed.
  return it != trays_.end() && it->second.shown;
}

bool HeadlessApp::has_tray_impl(std::string_view id) {
  std::lock_guard lock(data_mutex_);
  return trays_.contains(id);
}

Status HeadlessApp::set_tray_tooltip_impl(std::string_view id, std::string_view tooltip) {
  if (auto r = record("set_tray_tooltip", id, tooltip); !r) return r;
  std::lock_guard lock(data_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray not found: " + std::string(id));
  // Only the current tooltip changes; the copy inside options keeps the text the tray was created
  // with.
  it->second.tooltip = std::string(tooltip);
  return {};
}

void HeadlessApp::message_dialog_impl(std::string_view title, std::string_view text,
                                      DialogMode mode) {
  (void)record("message_dialog", title, text);
  // There is no status to return, so a refusal planted for this op has no effect and the dialog is
  // stored regardless.
  std::lock_guard lock(data_mutex_);
  dialogs_.push_back({std::string(title), std::string(text), mode});  // dismissed at once
}

Status HeadlessApp::emit_impl(std::string_view label, std::string_view event, const Json& payload) {
  return window_request("emit", label, event, [&](Window& w) {
    // Asked with the origin of the page now shown, while data_mutex_ is held. When the answer is
    // no, the caller still gets success and the request stays in the log, but emitted() does not
    // list the event.
    if (handlers_.may_listen && !handlers_.may_listen(*this, label, url_origin(w.url)))
      return;  // the page shown may not listen: the event is not delivered
    emitted_.push_back({std::string(label), std::string(event), payload});
  });
}

Status HeadlessApp::write_clipboard_impl(std::string_view text) {
  if (auto r = record("write_clipboard", "", text); !r) return r;
  std::lock_guard lock(data_mutex_);
  // Appended and not overwritten: the list is a history of writes with the latest at its end.
  clipboard_.emplace_back(text);
  return {};
}

void HeadlessApp::request_exit_impl(int code) {
  (void)record("request_exit", "", std::to_string(code));
  bool setup_done;
  {
    std::lock_guard lock(queue_mutex_);
    setup_done = setup_result_.has_value();
  }
  // While setup is still running there is no result yet, so an exit requested from inside it sends
  // no exit_requested event. The handler runs outside the lock and cannot stop the exit, as its
  // answer is not used.
  if (setup_done && handlers_.run_event)
    handlers_.run_event(*this, {RunEventKind::exit_requested, code});
  {
    std::lock_guard lock(queue_mutex_);
    // Code and flag change under one lock, so a loop that sees quit_ also sees the code. If
    // several exits are requested before the loop ends, the last code counts.
    exit_code_ = code;
    quit_ = true;
  }
  queue_cv_.notify_all();
}

void HeadlessApp::restart_impl() {
  {
    std::lock_guard lock(data_mutex_);
    // Set before the exit is requested, so handlers of the exit events can already see that a
    // restart is wanted.
    restart_ = true;
  }
  request_exit_impl(0);
}

Result<std::filesystem::path> HeadlessApp::resources_dir_impl() {
  if (auto r = record("resources_dir", ""); !r) return fail(r.error());
  {
    // This scope releases the lock before executable_path_impl() is called, which takes the same
    // one.
    std::lock_guard lock(data_mutex_);
    if (resources_dir_) return *resources_dir_;
  }
  auto exe = executable_path_impl();
  if (!exe) return fail(exe.error());
  // Next to the executable by default: /opt/demo/bin/tool gives /opt/demo/bin/resources. The
  // directory is not checked for existence.
  return exe->parent_path() / "resources";
}

Result<std::filesystem::path> HeadlessApp::executable_path_impl() {
  {
    std::lock_guard lock(data_mutex_);
    if (executable_path_) return *executable_path_;
  }
  std::error_code ec;
  // On Linux this link names the running program. The overload with an error code turns a failed
  // read into an error result instead of an exception.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

}  // namespace quillory::platform
