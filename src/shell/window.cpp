#include "shell/window.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "lib/assets.hpp"
#include "lib/config.hpp"
#include "lib/navigation.hpp"
#include "lib/opener.hpp"
#include "shell/dialogs.hpp"
#include "shell/dragdrop.hpp"
#include "util/log.hpp"

namespace bc::shell {
namespace {

constexpr int kWidth = 1320, kHeight = 820, kMinWidth = 960, kMinHeight = 560;

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto asset = assets::AssetServer::embedded().serve(path ? path : "");
  // The body is shared with the asset cache, which lives for the whole process.
  auto* holder = new std::shared_ptr<const std::string>(asset.body);
  GBytes* bytes = g_bytes_new_with_free_func(
      asset.body->data(), asset.body->size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body->size()));
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
  if (asset.csp) soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void open_externally(const char* uri) {
  if (auto r = opener::open(uri); !r)
    logger("brindlecrest_lib::shell")->warn("could not open a link: {}", log_text(r.error().display()));
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  const navigation::Request request{
      .uri = uri ? uri : "",
      .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
      .link_click = webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
      .user_gesture = webkit_navigation_action_is_user_gesture(nav) != FALSE,
  };
  switch (navigation::decide(request)) {
    case navigation::Verdict::Load: webkit_policy_decision_use(decision); break;
    case navigation::Verdict::OpenOutside:
      webkit_policy_decision_ignore(decision);
      open_externally(uri);
      break;
    case navigation::Verdict::Refuse: webkit_policy_decision_ignore(decision); break;
  }
  return TRUE;
}

// Links can't open windows of their own; decide_policy has already handed them to the opener.
GtkWidget* refuse_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

#ifdef BC_TEST_BUILD
WebKitWebView* automation_view = nullptr;

WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer) { return automation_view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), nullptr);
}
#endif

}  // namespace

#ifdef BC_TEST_BUILD
namespace {
std::mutex opened_mu;
std::vector<std::string> opened;
}  // namespace

Status record_opened(const std::string& target) {
  std::lock_guard lock(opened_mu);
  opened.push_back(target);
  return {};
}

std::vector<std::string> opened_targets() {
  std::lock_guard lock(opened_mu);
  return opened;
}
#endif

MainWindow create_main_window(const WindowOptions& options) {
  MainWindow w;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(assets::kScheme).c_str(), serve_asset, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(assets::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(assets::kScheme).c_str());

  bool automation = false;
#ifdef BC_TEST_BUILD
  automation = options.automation;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }
#else
  (void)options;
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
#ifdef BC_TEST_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
#ifdef BC_TEST_BUILD
  if (automation) automation_view = w.view;
#endif

  w.bridge = Bridge::attach(w.view, webkit_web_view_get_user_content_manager(w.view));
#ifdef BC_TEST_BUILD
  // Test builds: the start benchmark's probe. At document start the page asks one command and
  // records when its answer arrived (window.__bcStartProbe), before any of the page's own code.
  auto* probe = webkit_user_script_new(
      "window.__bcStartProbe = {};"
      "window.webkit.messageHandlers.bridge.postMessage({cmd: 'get_eula_acceptance'})"
      ".then(() => { window.__bcStartProbe.answeredAt = performance.timeOrigin + performance.now(); },"
      "      (e) => { window.__bcStartProbe.error = String(e); });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(w.view), probe);
  webkit_user_script_unref(probe);
#endif
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(w.view, "create", G_CALLBACK(refuse_create), nullptr);
  // Under WebDriver the page's alert and confirm boxes stay WebKit's own, which the driver can
  // answer.
  if (!automation) use_native_script_dialogs(w.view);
  report_file_drops(w.view, w.bridge);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(w.window, "main");
  gtk_window_set_title(GTK_WINDOW(w.window), std::string(config::kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  const std::string index = std::string(assets::kOrigin) + "/index.html";
  webkit_web_view_load_uri(w.view, index.c_str());
  gtk_widget_show_all(w.window);
  return w;
}

}  // namespace bc::shell
