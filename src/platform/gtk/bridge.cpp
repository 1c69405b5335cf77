// The command bridge: each web view has its own user content manager, so a message is known to
// come from that view; the reply goes back as one JSON string through WebKit's reply object.
#include <atomic>

#include "base/url.h"
#include "platform/bridge_message.h"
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

// The string's length in UTF-16 units, read without converting it: the JSC GLib API has no such
// call, so a one-line function in the message's context reads it. Every UTF-16 unit takes at
// least one byte of UTF-8, so a length over the byte cap is over the cap.
bool longer_than(JSCValue* value, std::size_t limit) {
  JSCContext* context = jsc_value_get_context(value);
  auto length_of =
      GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context, "(s) => s.length", -1));
  if (!length_of || !jsc_value_is_function(length_of.get())) return true;
  auto length = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(length_of.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
  if (!length || !jsc_value_is_number(length.get())) return true;
  return jsc_value_to_double(length.get()) > static_cast<double>(limit);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  Impl& impl = *rec.impl;
  auto pending = std::make_shared<PendingReply>(impl.app, reply, jsc_value_get_context(value));

  if (!jsc_value_is_string(value)) {
    PendingReply::send(pending, fail(std::string(kBridgeMalformed)));
    return TRUE;
  }
  if (longer_than(value, kBridgeMessageMaxBytes)) {
    PendingReply::send(pending, fail(std::string(kBridgeTooLarge)));
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  // Only the top document's bridge world can post here; the origin is the one of the document
  // committed with its token.
  const std::string origin = url_origin(rec.committed_uri);
  auto check = [&](std::string_view command) -> Status {
    if (!impl.handlers.permit) return {};
    return impl.handlers.permit(impl.app, rec.label, origin, command);
  };
  auto message = parse_bridge_message(text ? std::string_view(text.get()) : std::string_view(),
                                      rec.live_token, check);
  text.reset();
  if (!message) {
    PendingReply::send(pending, fail(message.error()));
    return TRUE;
  }
  if (!impl.handlers.invoke) {
    PendingReply::send(pending, fail("no command handler"));
    return TRUE;
  }
  Invocation invocation{rec.label, origin, std::move(message->command), std::move(message->args)};
  impl.handlers.invoke(impl.app, std::move(invocation), [pending](Result<Json> result) {
    PendingReply::send(pending, std::move(result));
  });
  return TRUE;
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world
          ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void install_script(WindowRec& rec, const std::string& token) {
  WebKitUserContentManager* content = rec.content.get();
  webkit_user_content_manager_remove_all_scripts(content);
  const std::string world(kBridgeWorld);
  add_script(content, bridge_world_script(token), world.c_str());
  add_script(content, bridge_page_script(), nullptr);
}

}  // namespace

void attach_bridge(Impl&, WindowRec& rec) {
  WebKitUserContentManager* content = rec.content.get();
  rec.live_token = rec.next_token = new_bridge_token();
  const std::string handler(kBridgeHandler);
  // Registered in the bridge's world only: no page script and no sub-frame can post to it.
  const std::string world(kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         world.c_str());
  install_script(rec, rec.next_token);
  const std::string signal = "script-message-with-reply-received::" + handler;
  gulong id = g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &rec);
  rec.connections.push_back({content, id});
}

void bridge_load_started(WindowRec& rec) {
  // The next document gets a token of its own; the one shown keeps its token until then.
  rec.next_token = new_bridge_token();
  install_script(rec, rec.next_token);
}

void bridge_load_committed(WindowRec& rec) {
  rec.live_token = rec.next_token;
}

Status GtkApp::emit_impl(std::string_view label, std::string_view event, const Json& payload) {
  auto* rec = impl_->find(label);
  if (!rec) return fail(std::string(kWindowNotFound).append(label));
  if (impl_->handlers.may_listen &&
      !impl_->handlers.may_listen(*this, rec->label, url_origin(rec->committed_uri)))
    return {};  // the page shown may not listen: the event is not delivered
  const std::string script = emit_script(event, payload);
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace quillory::platform::gtk
