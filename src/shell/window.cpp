#include "shell/window.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "core/json.h"
#include "shell/page.h"
#include "shell/page_runtime.h"
#include "shell/pool.h"
#include "shell/rendering.h"

namespace veldrin::shell {
namespace {

// Commands mostly wait on the network; a few threads keep the page responsive without letting a
// flood of calls start unbounded work.
constexpr size_t kCommandThreads = 4;
constexpr size_t kMaxQueuedCommands = 256;

constexpr std::string_view kTextBusy = "too many commands at once";
constexpr std::string_view kTextMalformed = "malformed bridge message";

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

std::string envelope(const bridge::Reply& r) {
  json::OrderedJson out = json::OrderedJson::object();
  if (r.kind == bridge::Reply::Kind::Ok) {
    out["result"] = r.result;
  } else {
    out["error"] = r.error;
  }
  return json::Dump(out);
}

std::string errorEnvelope(std::string_view text) {
  json::OrderedJson out = json::OrderedJson::object();
  out["error"] = std::string(text);
  return json::Dump(out);
}

struct Shell;

// One command on its way back to the page.
struct PendingReply {
  Shell* shell;
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  uint64_t generation;
  std::string answer;
};

struct Shell {
  WindowSettings settings;
  const bridge::Table& table;
  StartupHook startup;
  Rendering rendering = Rendering::Hardware;
  bool automation = envIsOne(kAutomationEnv);
  bool inspector = envIsOne(kInspectorEnv);

  Context ctx = Context::Background();
  CancelFunc cancel;
  std::unique_ptr<WorkerPool> pool;

  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* css = nullptr;
  GtkWidget* window = nullptr;    // owned by GTK; null once destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  bool viewHandedToAutomation = false;
  bool closing = false;
  uint64_t generation = 0;  // counts page loads, so replies to an earlier page are dropped
  guint signalSources[2] = {0, 0};

  Colour background;
  bool dark = false;
  struct {
    bool down = false;
    double x = 0, y = 0;
    guint32 time = 0;
  } press;  // the last primary-button press on the page

  // Counters for the test-only window query.
  int activations = 0;
  int dragRequests = 0;
  int dragsStarted = 0;
  int refusedNavigations = 0;
  int refusedWindows = 0;
  int droppedReplies = 0;

  Shell(const WindowSettings& s, const bridge::Table& t, StartupHook h)
      : settings(s),
        table(t),
        startup(std::move(h)),
        background(s.background),
        dark(s.appearance == Appearance::Dark) {}
};

// --- window requests ---

void applyAppearance(Shell* s) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", s->dark ? TRUE : FALSE, nullptr);
}

// The window is opaque: it takes the colour without alpha; the view takes it whole.
void applyBackground(Shell* s) {
  const Colour& c = s->background;
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  if (s->view) webkit_web_view_set_background_color(s->view, &rgba);
  if (!s->css) return;  // the view comes before the window's style
  std::string rule = "window.veldrin-window { background-color: rgb(" + std::to_string(c.r) + "," +
                     std::to_string(c.g) + "," + std::to_string(c.b) + "); }";
  gtk_css_provider_load_from_data(s->css, rule.c_str(), -1, nullptr);
}

// Null when the four values are not numbers from 0 to 255.
std::optional<Colour> colourFrom(const json::Json& args) {
  if (!args.is_array() || args.size() != 4) return std::nullopt;
  uint8_t v[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!args[i].is_number()) return std::nullopt;
    double d = args[i].get<double>();
    if (!std::isfinite(d) || d < 0 || d > 255) return std::nullopt;
    v[i] = static_cast<uint8_t>(std::lround(d));
  }
  return Colour{v[0], v[1], v[2], v[3]};
}

void startDrag(Shell* s) {
  ++s->dragRequests;
  // Only while the press that asked for it is still held: a late request must not grab the pointer.
  if (!s->window || !s->press.down) return;
  gtk_window_begin_move_drag(GTK_WINDOW(s->window), 1, static_cast<int>(s->press.x), static_cast<int>(s->press.y),
                             s->press.time);
  ++s->dragsStarted;
}

// Returns the error text, or "" when done.
std::string windowRequest(Shell* s, std::string_view message) {
  auto parsed = bridge::ParseMessage(message);
  if (!parsed || !parsed->is_object()) return std::string(kTextMalformed);
  const json::Json* name = json::Member(*parsed, "request");
  const json::Json* args = json::Member(*parsed, "args");
  if (!name || !name->is_string()) return std::string(kTextMalformed);
  std::string req = name->get<std::string>();
  if (req == "setDarkAppearance" || req == "setLightAppearance") {
    s->dark = req == "setDarkAppearance";
    applyAppearance(s);
  } else if (req == "setBackgroundColour") {
    auto c = args ? colourFrom(*args) : std::nullopt;
    if (!c) return "setBackgroundColour takes four numbers from 0 to 255";
    s->background = *c;
    applyBackground(s);
  } else if (req == "startWindowDrag") {
    startDrag(s);
  } else {
    return "unknown window request " + req;
  }
  return {};
}

std::string windowState(Shell* s) {
  json::OrderedJson st = json::OrderedJson::object();
  const Colour& c = s->background;
  GdkRGBA viewColour{0, 0, 0, 0};
  if (s->view) webkit_web_view_get_background_color(s->view, &viewColour);
  auto byte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  st["background"] = {c.r, c.g, c.b, c.a};
  st["viewBackground"] = {byte(viewColour.red), byte(viewColour.green), byte(viewColour.blue), byte(viewColour.alpha)};
  gboolean preferDark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preferDark, nullptr);
  st["preferDark"] = preferDark == TRUE;
  st["title"] = s->window ? gtk_window_get_title(GTK_WINDOW(s->window)) : "";
  int w = 0, h = 0;
  if (s->window) gtk_window_get_size(GTK_WINDOW(s->window), &w, &h);
  st["size"] = {w, h};
  st["activations"] = s->activations;
  st["dragRequests"] = s->dragRequests;
  st["dragsStarted"] = s->dragsStarted;
  st["refusedNavigations"] = s->refusedNavigations;
  st["refusedWindows"] = s->refusedWindows;
  st["droppedReplies"] = s->droppedReplies;
  return json::Dump(st);
}

// --- page to program messages ---

bool fromPage(Shell* s) {
  if (!s->view || s->closing) return false;
  const char* uri = webkit_web_view_get_uri(s->view);
  return uri && IsPageURI(uri);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* jsc, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

gboolean deliverReply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  // A reply for a page that has since been reloaded, or for a closed window, is dropped.
  if (!p->shell->closing && p->generation == p->shell->generation) {
    answer(p->reply, p->jsc, p->answer);
  } else {
    ++p->shell->droppedReplies;
  }
  return G_SOURCE_REMOVE;
}

void freeReply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->jsc);
  delete p;
}

gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Shell* s) {
  if (!fromPage(s)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  JSCContext* jsc = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    answer(reply, jsc, errorEnvelope(kTextMalformed));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  // One level more than the arguments get: the envelope around them.
  auto parsed = bridge::ParseMessage(raw, bridge::kMaxNesting + 1);
  g_free(raw);
  const json::Json* method = parsed && parsed->is_object() ? json::Member(*parsed, "method") : nullptr;
  if (!method || !method->is_string()) {
    answer(reply, jsc, errorEnvelope(kTextMalformed));
    return TRUE;
  }
  const json::Json* args = json::Member(*parsed, "args");
  auto* p = new PendingReply{
      s, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc)), s->generation, {}};
  bool queued = s->pool->Submit([p, table = &s->table, ctx = s->ctx, name = method->get<std::string>(),
                                 argsJSON = args ? json::Dump(*args) : std::string("[]")] {
    p->answer = envelope(table->Call(ctx, name, argsJSON));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliverReply, p, freeReply);
  });
  if (!queued) {
    answer(reply, jsc, errorEnvelope(kTextBusy));
    freeReply(p);
  }
  return TRUE;
}

gboolean onWindowMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Shell* s) {
  if (!fromPage(s) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string err = windowRequest(s, raw);
  g_free(raw);
  if (!err.empty()) {
    webkit_script_message_reply_return_error_message(reply, err.c_str());
  } else {
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  return TRUE;
}

gboolean onTestMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Shell* s) {
  answer(reply, jsc_value_get_context(value), windowState(s));
  return TRUE;
}

// --- the scheme ---

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  PageAnswer a = AnswerPageRequest(method ? method : "GET", webkit_uri_scheme_request_get_uri(request));
  // The embedded tree lives as long as the program: the stream reads it in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(a.body.data(), static_cast<gssize>(a.body.size()),
                                                             nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  g_object_unref(stream);
  std::string reason(a.reason);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// --- the view ---

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Shell* s) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    ++s->refusedWindows;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && IsPageURI(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    // No foreign page may reach the bridge: the page stays where it is.
    ++s->refusedNavigations;
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, Shell* s) {
  ++s->refusedWindows;
  return nullptr;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, Shell* s) {
  if (event == WEBKIT_LOAD_STARTED) ++s->generation;
}

void onViewClose(WebKitWebView*, Shell* s) {
  if (s->window) gtk_widget_destroy(s->window);
}

gboolean onButtonPress(GtkWidget*, GdkEventButton* e, Shell* s) {
  if (e->button == GDK_BUTTON_PRIMARY && e->type == GDK_BUTTON_PRESS) {
    s->press.down = true;
    s->press.x = e->x_root;
    s->press.y = e->y_root;
    s->press.time = e->time;
  }
  return FALSE;
}

gboolean onButtonRelease(GtkWidget*, GdkEventButton* e, Shell* s) {
  if (e->button == GDK_BUTTON_PRIMARY) s->press.down = false;
  return FALSE;
}

void onWindowDestroy(GtkWidget*, Shell* s) {
  s->window = nullptr;
  s->view = nullptr;
  s->closing = true;
  // Commands and the relay run under this context: they end with the window.
  s->cancel();
}

// The view and its page load come first, before the window: the web process (the slowest part of
// a start) then starts while the rest of the shell and GTK's window are set up.
void createView(Shell* s) {
  WebKitSettings* ws = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(ws, s->inspector);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
  // One document that never navigates away and plays nothing: no page cache, no media, no WebGL,
  // no old database API. Each of these holds memory or starts work the page never needs.
  webkit_settings_set_enable_page_cache(ws, FALSE);
  webkit_settings_set_enable_webgl(ws, FALSE);
  webkit_settings_set_enable_webaudio(ws, FALSE);
  webkit_settings_set_enable_media(ws, FALSE);
  webkit_settings_set_enable_mediasource(ws, FALSE);
  webkit_settings_set_enable_media_stream(ws, FALSE);
  webkit_settings_set_enable_encrypted_media(ws, FALSE);
  webkit_settings_set_enable_html5_database(ws, FALSE);
  if (s->rendering == Rendering::Software) {
    webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->web, "user-content-manager",
                                            s->content, "settings", ws, "is-controlled-by-automation",
                                            s->automation ? TRUE : FALSE, nullptr));
  g_object_unref(ws);
  // Held until the window takes it.
  g_object_ref_sink(view);
  s->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), s);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), s);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), s);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), s);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), s);
  g_signal_connect(view, "button-release-event", G_CALLBACK(onButtonRelease), s);
  applyBackground(s);
  webkit_web_view_load_uri(s->view, std::string(kStartURL).c_str());
}

void openWindow(Shell* s) {
  GtkWidget* win = gtk_application_window_new(s->app);
  s->window = win;
  gtk_window_set_title(GTK_WINDOW(win), s->settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), s->settings.width, s->settings.height);
  gtk_window_set_resizable(GTK_WINDOW(win), s->settings.resizable);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "veldrin-window");
  g_signal_connect(win, "destroy", G_CALLBACK(onWindowDestroy), s);
  applyBackground(s);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(s->view));
  g_object_unref(s->view);  // the window owns it now
  gtk_widget_show_all(win);
}

// --- automation (tests only) ---

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, Shell* s) {
  if (!s->view || s->viewHandedToAutomation) return nullptr;
  s->viewHandedToAutomation = true;
  return s->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, Shell* s) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "veldrin");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), s);
}

// --- how the page is drawn ---

// The renderer the GPU driver names, asked on EGL's surfaceless platform (no window and no round
// trip to the display server); "" when it cannot be asked, e.g. a driver without that platform.
std::string probeGLRenderer() {
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) return {};
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return {};
  std::string renderer;
  EGLint major = 0, minor = 0;
  if (eglInitialize(display, &major, &minor)) {
    const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    if (epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context") &&
        epoxy_has_egl_extension(display, "EGL_KHR_no_config_context") && eglBindAPI(EGL_OPENGL_ES_API)) {
      EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
      if (context != EGL_NO_CONTEXT) {
        if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
          if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = name;
          eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(display, context);
      }
    }
    eglTerminate(display);
  }
  return renderer;
}

Rendering detectRendering() {
  GraphicsFacts facts;
  if (const char* forced = std::getenv(kRenderingEnv)) facts.forced = forced;
  facts.renderNode = HasRenderNode();
  facts.vendorGL = facts.renderNode && HasVendorGLDriver();
  // Asking the driver loads it: only where the answer is not already known.
  if (facts.forced != "software" && facts.forced != "hardware" && facts.renderNode && !facts.vendorGL)
    facts.glRenderer = probeGLRenderer();
  return ChooseRendering(facts);
}

// Where the CPU draws, WebKit's GPU paths only cost: compositing through a software GL redraws
// every layer on the CPU and then copies it, and merely setting up EGL loads Mesa's rasteriser
// (and LLVM) and waits on the display server. So GTK is told not to set up GL, WebKit to paint
// without a GPU buffer transport (which turns compositing off) and with Skia on the CPU, and
// (with a device file that is none) not to look for a GPU through EGL. A value the user set is
// kept. Before GTK and WebKit start, as they read these once; WebKit's helper processes inherit them.
void preferSoftwareRendering() {
  setenv("GDK_GL", "disable", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 0);
}

// --- the application ---

gboolean onStopSignal(gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (s->window) {
    gtk_widget_destroy(s->window);
  } else {
    g_application_quit(G_APPLICATION(s->app));
  }
  return G_SOURCE_CONTINUE;
}

// Under WebDriver only. Without compositing, WebKit answers a screenshot after the page's next
// frame, and a page at rest draws none: a one-pixel mark that comes and goes twenty times a second
// (nobody can see it) keeps frames coming, so screenshots of the software-drawn page come back.
void keepFramesComing(WebKitUserContentManager* content, const char* const* allow) {
  constexpr const char* kCSS =
      "html[data-veldrin-frame]::after { content: \"\"; position: fixed; left: 0; top: 0; width: 1px; height: 1px;"
      " pointer-events: none; background: rgba(0, 0, 0, 0.004); }";
  constexpr const char* kScript =
      "(() => { let on = false; setInterval(() => { on = !on;"
      " document.documentElement.toggleAttribute(\"data-veldrin-frame\", on); }, 50); })();";
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(kCSS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
  WebKitUserScript* script = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void onStartup(GApplication*, Shell* s) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  s->pool = std::make_unique<WorkerPool>(kCommandThreads, kMaxQueuedCommands);
  s->web = webkit_web_context_new();
  webkit_web_context_set_cache_model(s->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(s->web, scheme.c_str(), onSchemeRequest, s, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(s->web);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  if (s->automation) {
    webkit_web_context_set_automation_allowed(s->web, TRUE);
    g_signal_connect(s->web, "automation-started", G_CALLBACK(onAutomationStarted), s);
  }

  s->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(s->content, kBridgeChannel, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(s->content, kWindowChannel, nullptr);
  g_signal_connect(s->content, (std::string("script-message-with-reply-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(onBridgeMessage), s);
  g_signal_connect(s->content, (std::string("script-message-with-reply-received::") + kWindowChannel).c_str(),
                   G_CALLBACK(onWindowMessage), s);
  if (s->automation) {
    webkit_user_content_manager_register_script_message_handler_with_reply(s->content, kTestChannel, nullptr);
    g_signal_connect(s->content, (std::string("script-message-with-reply-received::") + kTestChannel).c_str(),
                     G_CALLBACK(onTestMessage), s);
  }
  std::string origin = std::string(kOrigin) + "/*";
  const char* allow[] = {origin.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(PageRuntimeScript(s->automation, s->rendering).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(s->content, script);
  webkit_user_script_unref(script);
  if (s->automation && s->rendering == Rendering::Software) keepFramesComing(s->content, allow);
  // The load only starts the web process: scheme requests and commands are answered from this
  // thread's main loop, which runs again after the hook. So the hook still runs before any command,
  // and the web process starts meanwhile (a stored session is read from the keyring here).
  createView(s);
  if (s->startup) s->startup(s->ctx);

  s->css = gtk_css_provider_new();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(s->css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  applyAppearance(s);

  s->signalSources[0] = g_unix_signal_add(SIGTERM, onStopSignal, s);
  s->signalSources[1] = g_unix_signal_add(SIGINT, onStopSignal, s);
}

void onActivate(GApplication*, Shell* s) {
  ++s->activations;
  if (s->window) {
    gtk_window_present(GTK_WINDOW(s->window));
    return;
  }
  if (s->closing) return;
  openWindow(s);
}

std::string displayError() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  std::string which = w && *w ? std::string("WAYLAND_DISPLAY=") + w : std::string();
  if (x && *x) which += (which.empty() ? "" : ", ") + std::string("DISPLAY=") + x;
  return "cannot open a display (" + which + ")";
}

}  // namespace

Status Run(const WindowSettings& settings, const bridge::Table& table, StartupHook startup) {
  g_set_prgname("veldrin");
  g_set_application_name(settings.title.c_str());
  Rendering rendering = detectRendering();
  if (rendering == Rendering::Software) preferSoftwareRendering();
  if (!gtk_init_check(nullptr, nullptr)) return Fail(displayError());

  Shell s(settings, table, std::move(startup));
  s.rendering = rendering;
  s.app = gtk_application_new(kApplicationID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(s.app, "startup", G_CALLBACK(onStartup), &s);
  g_signal_connect(s.app, "activate", G_CALLBACK(onActivate), &s);

  Status result;
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(s.app), nullptr, &err)) {
    result = Fail(std::string("cannot register the application: ") + (err ? err->message : "unknown error"));
    g_clear_error(&err);
  } else {
    // No command-line options of our own: the arguments are not handed on.
    int rc = g_application_run(G_APPLICATION(s.app), 0, nullptr);
    if (rc != 0) result = Fail("the application ended with status " + std::to_string(rc));
  }

  // Window gone (or never opened): end every command, then hand their replies over or drop them.
  s.closing = true;
  s.cancel();
  if (s.pool) s.pool->Stop();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  for (guint id : s.signalSources)
    if (id) g_source_remove(id);
  if (s.content) g_object_unref(s.content);
  if (s.web) g_object_unref(s.web);
  if (s.css) {
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(s.css));
    g_object_unref(s.css);
  }
  g_object_unref(s.app);
  return result;
}

}  // namespace veldrin::shell
