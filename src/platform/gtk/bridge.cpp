// The command bridge: each web view has its own user content manager, so a message is known to
// come from that view; the reply goes back as one JSON string through WebKit's reply object.
#include <atomic>

#include "lib/common/url.h"
#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_internal.h"

namespace quillory::platform::gtk {
namespace {

// Holds the page's pending promise. The reply may come from any thread; WebKit objects are
// only touched on the main thread.
class PendingReply {
 public:
  PendingReply(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(app),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // When the loop is already gone the process is ending: leave them to it.
    if (app_.on_main_thread())
      release();
    else
      (void)app_.post(release);
  }

  static void send(const std::shared_ptr<PendingReply>& self, Result<Json> result) {
    if (self->sent_.exchange(true)) return;  // a promise settles once
    std::string text = encode_reply(result);
    if (self->app_.on_main_thread()) {
      self->deliver(text);
      return;
    }
    (void)self->app_.post([self, text = std::move(text)] { self->deliver(text); });
  }

 private:
  void deliver(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  GtkApp& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  Impl& impl = *rec.impl;
  auto pending = std::make_shared<PendingReply>(impl.app, reply, jsc_value_get_context(value));

  std::optional<BridgeCall> call;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    if (text) call = parse_bridge_message(text.get(), rec.bridge_token);
  }
  if (!call) {
    PendingReply::send(pending, fail("the command bridge is not available here"));
    return TRUE;
  }
  if (!impl.handlers.invoke) {
    PendingReply::send(pending, fail("no command handler"));
    return TRUE;
  }
  Invocation invocation{rec.label, url_origin(rec.committed_uri), std::move(call->command),
                        std::move(call->args)};
  impl.handlers.invoke(impl.app, std::move(invocation), [pending](Result<Json> result) {
    PendingReply::send(pending, std::move(result));
  });
  return TRUE;
}

}  // namespace

void attach_bridge(Impl&, WindowRec& rec) {
  WebKitUserContentManager* content = rec.content.get();
  rec.bridge_token = new_bridge_token();
  const std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string source = bridge_script(rec.bridge_token);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  const std::string signal = "script-message-with-reply-received::" + handler;
  gulong id = g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &rec);
  rec.connections.push_back({content, id});
}

Status GtkApp::emit_impl(std::string_view label, std::string_view event, const Json& payload) {
  auto* rec = impl_->find(label);
  if (!rec) return fail("window not found: " + std::string(label));
  const std::string script = emit_script(event, payload);
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace quillory::platform::gtk
