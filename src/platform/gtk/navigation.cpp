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

// Schemes a frame may show at all.
bool showable(const char* uri) {
  for (std::string_view scheme : {"http", "https", "quillory", "about", "data", "blob"})
    if (scheme_is(uri, scheme)) return true;
  return false;
}

// Content made inside the page: loading it sends no request, so it is judged on its response.
bool made_in_page(const char* uri) {
  for (std::string_view scheme : {"about", "data", "blob"})
    if (scheme_is(uri, scheme)) return true;
  return false;
}

// WebKit's gesture flag alone is not enough: a script's click() on a link that opens a new
// window comes with it. So the user must also have pressed a button or a key in this view
// within the last second (the time WebKit hands a gesture on for).
bool user_input_just_now(const WindowRec& rec) {
  return rec.last_input != 0 && g_get_monotonic_time() - rec.last_input <= G_USEC_PER_SEC;
}

// Only a link the user clicked may start the browser: never a script, a redirect or a refresh.
bool user_clicked_link(const WindowRec& rec, WebKitNavigationAction* action) {
  return webkit_navigation_action_is_user_gesture(action) &&
         webkit_navigation_action_get_navigation_type(action) ==
             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
         !webkit_navigation_action_is_redirect(action) && user_input_just_now(rec);
}

// A new window needs the user too: the pop-up blocker lets a script's window.open through only
// while the user is interacting, and then it may be a button rather than a link.
bool user_asked(const WindowRec& rec, WebKitNavigationAction* action) {
  return webkit_navigation_action_is_user_gesture(action) &&
         !webkit_navigation_action_is_redirect(action) && user_input_just_now(rec);
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowRec*>(data)->last_input = g_get_monotonic_time();
  return FALSE;  // the page gets the event as usual
}

const char* uri_of(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

// Refused or sent to the browser, the navigation is ignored before its request is made.
gboolean decide(WebKitPolicyDecision* decision, NavigationVerdict verdict, const char* uri,
                bool may_open_browser) {
  if (verdict == NavigationVerdict::load) return FALSE;  // WebKit's own handling goes on
  // Failures to start the browser are ignored, like window requests.
  if (verdict == NavigationVerdict::browser && may_open_browser) (void)host::open_in_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  Impl& impl = *rec.impl;
  if (!impl.handlers.navigation) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Judged before any request leaves. WebKit does not tell sub-frames apart from the top
      // page here, so a frame is held to the window's rule as well.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = uri_of(action);
      if (!showable(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (made_in_page(uri)) return FALSE;
      return decide(decision, impl.handlers.navigation(impl.app, rec.label, uri, false), uri,
                    user_clicked_link(rec, action));
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = uri_of(action);
      NavigationVerdict verdict = impl.handlers.navigation(impl.app, rec.label, uri, true);
      // No window is ever made here, whatever the verdict.
      (void)decide(decision,
                   verdict == NavigationVerdict::load ? NavigationVerdict::refuse : verdict, uri,
                   user_asked(rec, action));
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // The top page's content made in the page (about:, data:, blob:) meets the rule here.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      return decide(decision, impl.handlers.navigation(impl.app, rec.label, uri ? uri : "", false),
                    uri, false);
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
  const char* uri = uri_of(action);
  NavigationVerdict verdict = impl.handlers.navigation
                                  ? impl.handlers.navigation(impl.app, rec.label, uri, true)
                                  : NavigationVerdict::refuse;
  if (verdict == NavigationVerdict::browser && user_asked(rec, action))
    (void)host::open_in_browser(uri);
  return nullptr;
}

}  // namespace

void attach_navigation_policy(WindowRec& rec) {
  WebKitSettings* settings = webkit_web_view_get_settings(rec.view);
  // A page restored from the back-forward cache would come back with an old bridge token.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // WebKit opens a connection to a clicked link's host while the navigation is still being
  // decided; a refused one must not reach the other host at all.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_str_equal(webkit_feature_get_identifier(feature), "LinkPreconnect"))
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
  for (auto [signal, callback] : {std::pair{"decide-policy", G_CALLBACK(on_decide_policy)},
                                  std::pair{"create", G_CALLBACK(on_create)},
                                  std::pair{"button-press-event", G_CALLBACK(on_input)},
                                  std::pair{"key-press-event", G_CALLBACK(on_input)}}) {
    gulong id = g_signal_connect(rec.view, signal, callback, &rec);
    rec.connections.push_back({rec.view, id});
  }
}

}  // namespace quillory::platform::gtk
