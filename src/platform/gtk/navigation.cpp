// The navigation policy of a web view: the handlers' verdict applied to WebKit's decisions.
#include "host/browser.h"
#include "platform/gtk/gtk_internal.h"

namespace quillory::platform::gtk {
namespace {

bool scheme_is(const char* uri, std::string_view scheme) {
  std::string_view text(uri ? uri : "");
  return text.size() > scheme.size() && text[scheme.size()] == ':' &&
         g_ascii_strncasecmp(text.data(), scheme.data(), scheme.size()) == 0;
}

// Schemes a frame may show at all; whether the top page may is judged on its response.
bool showable(const char* uri) {
  for (std::string_view scheme : {"http", "https", "quillory", "about", "data", "blob"})
    if (scheme_is(uri, scheme)) return true;
  return false;
}

void apply(WebKitPolicyDecision* decision, NavigationVerdict verdict, const char* uri) {
  switch (verdict) {
    case NavigationVerdict::load:
      webkit_policy_decision_use(decision);
      return;
    case NavigationVerdict::browser:
      (void)host::open_in_browser(uri);  // failures to start it are ignored, like window requests
      [[fallthrough]];
    case NavigationVerdict::refuse:
      webkit_policy_decision_ignore(decision);
      return;
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  Impl& impl = *rec.impl;
  if (!impl.handlers.navigation) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Sub-frames come here too and WebKit does not tell them apart from the top page, so only
      // what no frame may show is refused now.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (showable(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      apply(decision, impl.handlers.navigation(impl.app, rec.label, uri ? uri : "", true), uri);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      NavigationVerdict verdict =
          impl.handlers.navigation(impl.app, rec.label, uri ? uri : "", false);
      if (verdict == NavigationVerdict::load) return FALSE;  // WebKit's own handling goes on
      apply(decision, verdict, uri);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// window.open() asks for a view here rather than through a policy decision. No window is ever
// made: the address goes where the rule for new windows says.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  Impl& impl = *rec.impl;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationVerdict verdict =
      impl.handlers.navigation ? impl.handlers.navigation(impl.app, rec.label, uri ? uri : "", true)
                               : NavigationVerdict::refuse;
  if (verdict == NavigationVerdict::browser) (void)host::open_in_browser(uri);
  return nullptr;
}

}  // namespace

void attach_navigation_policy(WindowRec& rec) {
  // A page restored from the back-forward cache would come back with an old bridge token.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(rec.view), FALSE);
  for (auto [signal, callback] : {std::pair{"decide-policy", G_CALLBACK(on_decide_policy)},
                                  std::pair{"create", G_CALLBACK(on_create)}}) {
    gulong id = g_signal_connect(rec.view, signal, callback, &rec);
    rec.connections.push_back({rec.view, id});
  }
}

}  // namespace quillory::platform::gtk
