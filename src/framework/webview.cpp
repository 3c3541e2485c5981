/*
 * Builds a WebKitGTK view inside a main window, serves its page from an in-memory asset table and
 * carries messages both ways. build_window wires the context, bridge script, settings and signals
 * before the first load. Free functions catch the signals and pass them to the WebView, the
 * ViewOwner or the WebWindow. Page messages are parsed, checked against the permission table with
 * the caller's current address, then given to the owner, whose reply returns through post_to_main.
 * Traffic to the page goes through ViewSink, which looks the window up again for each message.
 */
#include "framework/webview.hpp"

#include <libsoup/soup.h>

#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "framework/api/links.hpp"
#include "framework/bridge.hpp"
#include "framework/gpu.hpp"
#include "framework/main_thread.hpp"
#include "paths/paths.hpp"

namespace orv::framework {

namespace {

WebView* view_of(gpointer p) { return static_cast<WebView*>(p); }
// The void pointer must have been stored as a ViewOwner*. This cast does no adjustment, so
// registering a pointer to a derived class could yield a wrong address.
ViewOwner* owner_of(gpointer p) { return static_cast<ViewOwner*>(p); }

void on_scheme(WebKitURISchemeRequest* request, gpointer self) { view_of(self)->on_scheme_request(request); }

gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
    return view_of(self)->on_decide_policy(d, t);
}

// Takes the view from the owner's window because the signal carries only the content manager and
// the message. With no window the page gets an error reply, so its pending promise still settles.
// TRUE marks the message as handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* view = view_of(self);
    // The manager belongs to the one main view.
    if (auto w = view->owner().window(kMainWindowLabel)) {
        auto* ww = static_cast<WebWindow*>(w.get());
        view->on_page_message(ww->view(), value, reply);
    } else {
        webkit_script_message_reply_return_error_message(reply, "no window");
    }
    return TRUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent e, gpointer self) { owner_of(self)->on_load_changed(e); }

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    owner_of(self)->on_web_process_terminated(reason);
}

// Returning null tells WebKit that no new view is made, so a script's request for a window comes
// to nothing here.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_close(WebKitWebView*, gpointer self) { owner_of(self)->on_view_close(); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) { return owner_of(self)->on_delete_event(); }

void on_destroy(GtkWidget*, gpointer self) { owner_of(self)->on_window_destroyed(); }

// FALSE lets GTK's own focus handling run after the owner is told; TRUE would stop the event here.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    owner_of(self)->on_focus(true);
    return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    owner_of(self)->on_focus(false);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer win) {
    static_cast<WebWindow*>(win)->on_state(e->new_window_state);
    return FALSE;
}
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer win) {
    static_cast<WebWindow*>(win)->on_configure();
    return FALSE;
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
    view_of(self)->on_automation_started(s);
}
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    return view_of(self)->on_automation_create_view();
}

std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool opener_scheme(std::string_view uri) {
    auto s = scheme_of(uri);
    return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// The page is one application page from memory that never goes back or forward, plays no media and draws its
// terminals with the DOM: the engine keeps no caches for other pages and leaves WebGL and media off.
void leave_out_unused_engine_parts(WebKitWebContext* context, WebKitSettings* settings) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
}

// Without a GPU the engine's accelerated compositing runs on Mesa's software rasteriser: the same pixels as the
// engine's own CPU painting, with the rasteriser's buffers and textures in the web process (about 90 MB more at
// the sign-in screen) and a later first frame. The page is painted on the CPU there.
void paint_on_cpu_without_gpu(WebKitSettings* settings) {
    // With a render node the policy is not touched and WebKit's default stays in force.
    if (!has_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Events and channel messages to the page, always on the main thread and in the order they were sent.
class ViewSink : public EventSink {
public:
    // Keeps a plain pointer, so the host must outlive this sink and also the closures it has
    // posted.
    explicit ViewSink(WindowHost* windows) : windows_(windows) {}
    void emit(std::string_view window, std::string_view name, const json::Value& payload) override {
        // An empty window name means every window, which here is the main one. Events for any
        // other label are dropped silently.
        if (!window.empty() && window != kMainWindowLabel) return;
        // Name and payload travel as function arguments and are not pasted into the script, so
        // quotes in them need no escaping. The leading test makes the call do nothing while the
        // page has no bridge object; that event is not kept for later.
        call("window.__ORV_IPC__ && window.__ORV_IPC__.dispatchEvent(name, payload);", std::string(name),
             json::compact(payload));
    }
    void channel_send(std::uint64_t id, const json::Value& message) override {
        // The id crosses as decimal text and Number() turns it back, so 42 is sent as "42". A
        // JavaScript number is exact only up to 2^53, which bounds the ids that arrive unchanged.
        call("window.__ORV_IPC__ && window.__ORV_IPC__.dispatchChannel(Number(name), payload);", std::to_string(id),
             json::compact(message));
    }

private:
    // The closure keeps body as a bare pointer, so it must be a string literal or otherwise
    // outlive the posted call. Name and payload are owned by the closure.
    void call(const char* body, std::string name, std::string payload) {
        post_to_main([windows = windows_, body, name = std::move(name), payload = std::move(payload)] {
            // Looked up when the closure runs, not when the message was sent: the window may have
            // gone in between, and then the message is dropped.
            auto w = windows->window(kMainWindowLabel);
            if (!w) return;
            auto* view = static_cast<WebWindow*>(w.get())->view();
            GVariantBuilder b;
            // Each key of this dictionary becomes a variable of that name inside the script body,
            // so "name" and "payload" must match the words used in the bodies above.
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
            g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
            // The length -1 means the body is zero-terminated. The call takes over the floating
            // variant from g_variant_builder_end, and with no callback the script's result is
            // ignored.
            webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                           nullptr, nullptr, nullptr);
        });
    }
    WindowHost* windows_;
};

}  // namespace

// The sink points at the owner, not at this WebView, so it must not outlive the owner.
std::shared_ptr<EventSink> WebView::make_event_sink() { return std::make_shared<ViewSink>(&owner_); }

// The order matters: storage folders, then context and scheme, then bridge and settings, then the
// view, its window and the signals, and the page load last, so that the first page already finds
// its scheme handler, bridge and navigation check in place.
std::shared_ptr<WebWindow> WebView::build_window() {
    const auto& data_dir = options_.data_dir;
    // Cookies and storage of the page: private like the rest of the data directory. Kept under automation too,
    // so that a program driven by a walk-through and started again finds its page's storage as a user's does.
    auto base = (data_dir / "webview").string();
    auto cache = (data_dir / "webview" / "cache").string();
    // Created before the data manager gets the paths, so the folders already exist with private
    // permissions when WebKit starts to write there.
    ensure_private_dir(base);
    ensure_private_dir(cache);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), on_scheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
    // Marks the scheme as a secure context, as https is, so that web features limited to such
    // contexts work on the embedded page. The next call lets cross-origin requests be made to the
    // scheme.
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kAppScheme).c_str());
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto script = std::string(bridge_script());
    // Runs before any of the page's own scripts, so they can rely on the bridge from their first
    // line. It goes into the top frame only; embedded frames do not get it.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    // The name must equal the detail after "::" in the signal below, or messages from the page
    // would reach no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orv", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::orv", G_CALLBACK(on_message), this);

    WebKitSettings* settings = webkit_settings_new();
    leave_out_unused_engine_parts(web_context_, settings);
    paint_on_cpu_without_gpu(settings);
    // Developer tools are tied to the same condition that permits a development server.
    webkit_settings_set_enable_developer_extras(settings, dev_server_allowed());
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

    // The context, the content manager and the automation flag can only be set while the object is
    // constructed, hence g_object_new with properties and no setters afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              ucm, "settings", settings, "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to both objects; these drop the ones from their creation.
    g_object_unref(ucm);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), this);
    // Converted to ViewOwner* first because the handlers cast the void pointer back to exactly
    // that type.
    ViewOwner* owner = &owner_;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), owner);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), owner);
    g_signal_connect(view, "create", G_CALLBACK(on_create), owner);
    g_signal_connect(view, "close", G_CALLBACK(on_close), owner);

    // The WebWindow constructor puts the view into the new GTK window, which then owns it.
    auto main = std::make_shared<WebWindow>(options_.context->window, view, window_state_file(data_dir));
    GtkWidget* w = GTK_WIDGET(main->gtk());
    g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), owner);
    g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), owner);
    g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), owner);
    g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), owner);
    // These two handlers get the WebWindow itself as a plain pointer, so it has to live as long as
    // its GTK window can emit signals.
    g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), main.get());
    g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), main.get());
    // Done while the window is still hidden, so it first appears at its saved place and size.
    main->restore_state();

    std::string start = options_.dev_server ? *options_.dev_server : std::string(kAppOrigin) + std::string(kEntryKey);
    webkit_web_view_load_uri(view, start.c_str());
    return main;
}

// Names the program to the driver and prepares the session to ask for a view through
// "create-web-view".
void WebView::on_automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), this);
}

// Hands the driver the existing main view and opens no second one. The view qualifies because
// build_window set its automation flag. Without a main window the driver gets null.
WebKitWebView* WebView::on_automation_create_view() {
    auto main = owner_.window(kMainWindowLabel);
    if (!main) return nullptr;
    owner_.show_main();
    return static_cast<WebWindow*>(main.get())->view();
}

// Judges by the address the view shows now, not by anything in the message. A view without an
// address yet counts as not local.
bool WebView::caller_is_local(WebKitWebView* view) const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri) return false;
    std::optional<std::string_view> dev;
    if (options_.dev_server) dev = *options_.dev_server;
    return is_local_page(uri, dev);
}

// Answers a request for the application scheme from the asset table. Each path through here
// finishes the request exactly once, with a response or with an error.
void WebView::on_scheme_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view u = uri ? uri : "";
    // Code 404 becomes a "not found" error and any other code "permission denied"; the number
    // itself is not sent to the page.
    auto refuse = [&](int code, const char* why) {
        GError* e =
            g_error_new_literal(G_IO_ERROR, code == 404 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED, why);
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    };
    // The development server is left out on purpose of this check: its address is no valid source
    // for the embedded scheme.
    if (!is_local_page(u, std::nullopt)) return refuse(403, "not an application page");
    auto key = asset_key_for_path(path ? path : "/");
    // Without an asset table every path ends as 404.
    auto body = options_.context->assets ? options_.context->assets->get(key) : std::nullopt;
    if (!body) return refuse(404, "not found");
    // Copies the asset, because WebKit may read the stream after this function has returned and
    // the local body is gone.
    auto* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    auto mime = std::string(mime_type_for(key));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Only documents carry the policy. The comparison is exact, so a type with a charset suffix
    // would not match.
    if (mime == "text/html")
        soup_message_headers_append(headers, "Content-Security-Policy", options_.context->csp.c_str());
    // Takes over the headers, which is why they are not freed below, unlike the response, stream
    // and bytes.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// True means the decision was made here; false leaves it to WebKit's default, which goes ahead
// with a navigation.
bool WebView::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Must come before the cast below: a response decision is a different type and has no
    // navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    std::optional<std::string_view> dev;
    if (options_.dev_server) dev = *options_.dev_server;

    // Links for the system's handlers: a new-window request, or a plain left click with Ctrl or Shift held.
    bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                   webkit_navigation_action_get_mouse_button(action) == 1;
    guint mods = webkit_navigation_action_get_modifiers(action);
    // Alt, Meta or Super cancels the hand-over. Ctrl with a left click on an https link opens it
    // outside; Ctrl+Alt with the same click goes on to the local-page check.
    bool meta_alt = (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
    bool to_opener = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                     (clicked && !meta_alt && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0);
    if (to_opener) {
        // Ignored before the scheme is looked at, so the view stays where it is even if the link
        // cannot be opened outside. A failed opening is only logged.
        webkit_policy_decision_ignore(decision);
        if (!meta_alt && opener_scheme(uri)) {
            auto opened = owner_.open_url(uri);
            if (!opened) log::warn("[Opener] {}", opened.error());
        }
        return true;
    }
    if (is_local_page(uri, dev)) return false;
    // Nothing but the application's own pages is ever shown in the view.
    log::warn("[WebView] blocked navigation to:{}", utf8::truncate(mask_link(uri), 120));
    webkit_policy_decision_ignore(decision);
    return true;
}

// Handles one message from the page: a ready signal shows the window, an invocation goes through
// the permission check to the owner. Malformed or refused messages are answered at once with an
// error text.
void WebView::on_page_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    // For answers given before this handler returns; it takes no extra references, so it must not
    // be kept for later.
    auto answer = [reply, js](const std::string& text) {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    };
    if (!jsc_value_is_string(value)) {
        answer(reply_text(fail(std::string("malformed message: expected JSON text"))));
        return;
    }
    char* raw = jsc_value_to_string(value);
    auto msg = parse_page_message(raw);
    // The text is freed right after parsing, so the parsed message must hold its own copies.
    g_free(raw);
    if (!msg) {
        answer(reply_text(fail(msg.error())));
        return;
    }
    if (std::holds_alternative<ReadyMessage>(*msg)) {
        owner_.show_main();
        answer(reply_text(json::Value(nullptr)));
        return;
    }
    auto& call = std::get<InvokeMessage>(*msg);
    // Built from the view's state, so the page cannot state its own label or origin. The
    // permission table is used without a null check and must be set in the context.
    Caller caller{std::string(kMainWindowLabel), std::string(kMainWindowLabel), caller_is_local(view)};
    auto allowed = options_.context->permissions->check(call.cmd, caller);
    if (!allowed) {
        answer(reply_text(fail(allowed.error())));
        return;
    }
    // The reply may come from any thread; it is handed back on the main thread.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto respond = [reply, js](Result<json::Value> r) {
        // The result becomes text on the calling thread; the JavaScript value is made only on the
        // main thread.
        post_to_main([reply, js, text = reply_text(r)] {
            JSCValue* v = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    // Both moves empty the parsed message, so the permission check above has to read the command
    // name first.
    owner_.on_command(std::move(call.cmd), std::move(call.args), std::move(respond));
}

}  // namespace orv::framework
