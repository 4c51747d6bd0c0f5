/*
 * Opens the GTK window with a WebKit view and serves the page inside it from a custom URI scheme.
 * Requests arrive in on_scheme_request, which answers a GET with an asset and hands a POST under
 * the invoke prefix to the command router. A command's reply may be produced on another thread and
 * returns through run_on_main_thread before the request is finished. The per-window state ties
 * this together: the token injected into the page by the bridge script is the one each command
 * request must send back. The policy, create and zoom handlers keep the view on the app's own
 * pages, in one window, at zoom 1.0.
 */
#include "app/window.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#include "app/bridge.hpp"
#include "app/route.hpp"
#include "app/store.hpp"

namespace quorin::app {

namespace {

// What the scheme handler and the policy handlers of one window share. Owned by the web
// context's scheme registration (freed with the context).
struct WindowState {
    // Borrowed from the caller of open_window and not freed with this state, so it must outlive
    // the web context.
    CommandContext* commands = nullptr;
    // Set once in open_window, before the bridge script that carries the same value is built;
    // from_app compares against it.
    std::string token;
    WebKitWebView* view = nullptr;  // weak: cleared when the view goes
};

// The string is moved to the heap before its buffer is taken: a short string keeps its characters
// inside the object itself, so a pointer into the local one would dangle on return.
GBytes* bytes_of(std::string text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                      owned);
}

// Hands the array over without a copy; the free function uses delete[], so the buffer must come
// from new[].
GBytes* bytes_of(Bytes bytes) {
    std::uint8_t* data = bytes.data.release();
    return g_bytes_new_with_free_func(data, bytes.size, [](gpointer p) { delete[] static_cast<std::uint8_t*>(p); }, data);
}

// Answers a scheme request; takes the body.
void finish(WebKitURISchemeRequest* request, int status, std::string_view type, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_phrase(status));
    const std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Explicit headers, so that the page's fetch sees the content type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    // The stream holds its own reference to the body, so dropping this one does not cut short a
    // response that is still being read.
    g_bytes_unref(body);
}

void finish_reply(WebKitURISchemeRequest* request, RouteReply reply) {
    GBytes* body = reply.is_binary ? bytes_of(std::move(reply.binary)) : bytes_of(std::move(reply.text));
    finish(request, reply.status, reply.content_type, body);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
    finish_reply(request, RouteReply::of_text(status, text));
}

// Reads a request body, at most `limit` + 1 bytes (more is refused by the route).
std::string read_body(WebKitURISchemeRequest* request, std::size_t limit) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    char buf[1 << 16];
    // With <=, a body of exactly `limit` bytes gets one more read, so an oversize body comes back
    // longer than `limit` and can be told from one that fits. A read adds up to 65536 bytes, so
    // the result can pass the limit by that much.
    while (body.size() <= limit) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return body;
}

// Three conditions must hold together: the request comes from this window's view, that view is
// currently on an app page, and the token header equals the window's token. Once the view is gone
// the weak pointer is null and everything is refused.
bool from_app(WindowState& state, WebKitURISchemeRequest* request) {
    if (!state.view || webkit_uri_scheme_request_get_web_view(request) != state.view) return false;
    const char* page = webkit_web_view_get_uri(state.view);
    if (!page || !is_app_uri(page)) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const std::string name(kTokenHeader);
    const char* token = headers ? soup_message_headers_get_one(headers, name.c_str()) : nullptr;
    return token && state.token == token;
}

// The origin check comes first, so a refused request costs no body read and never reaches the
// router.
void invoke(WindowState& state, WebKitURISchemeRequest* request, std::string_view path) {
    if (!from_app(state, request)) return finish_text(request, 403, kForbiddenText);
    // The substr relies on on_scheme_request having checked that the path starts with the prefix.
    std::string escaped(path.substr(kInvokePrefix.size()));
    gchar* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
    // Unescaping turns "a%20b" into "a b"; for a malformed escape such as "%zz" GLib returns null
    // and the name is used as it came.
    std::string name = unescaped ? unescaped : escaped;
    g_free(unescaped);
    std::string body = read_body(request, kMaxJsonBytes);

    // Keeps the request alive after the scheme callback returns; the matching unref is in
    // Delivery's destructor.
    g_object_ref(request);
    // The reply may come from any thread; the request is finished and released on the main thread.
    route_invoke(*state.commands, name, std::move(body), [request](RouteReply reply) {
        // Owns the extra reference to the request together with the reply. The unref sits in the
        // destructor, so it also happens when a queued job is destroyed without having run.
        struct Delivery {
            WebKitURISchemeRequest* request;
            RouteReply reply;
            Delivery(WebKitURISchemeRequest* r, RouteReply rr) : request(r), reply(std::move(rr)) {}
            Delivery(const Delivery&) = delete;
            Delivery& operator=(const Delivery&) = delete;
            ~Delivery() { g_object_unref(request); }
        };
        // std::function needs a copyable callable, and Delivery must not be copied or the request
        // would be released twice; sharing one instance satisfies both.
        auto d = std::make_shared<Delivery>(request, std::move(reply));
        run_on_main_thread([d = std::move(d)] { finish_reply(d->request, std::move(d->reply)); });
    });
}

// The checks run from general to specific: a foreign URI gets 404, a POST under the invoke prefix
// becomes a command, any other method but GET gets 405, and the rest is looked up as an asset.
// Assets need no token, since the page itself has to load before its script can send one.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path_c = webkit_uri_scheme_request_get_path(request);
    std::string_view path = path_c ? path_c : "";
    if (!uri || !is_app_uri(uri)) return finish_text(request, 404, kNotFoundText);
    std::string_view m = method ? method : "GET";
    if (m == "POST" && path.starts_with(kInvokePrefix)) return invoke(state, request, path);
    if (m != "GET") return finish_text(request, 405, kMethodNotAllowedText);
    auto asset = read_asset(path);
    if (!asset) return finish_text(request, 404, kNotFoundText);
    finish(request, 200, mime_type(path), bytes_of(std::move(*asset)));
}

// TRUE tells WebKit the decision has been made here, FALSE leaves it to the default handling.
// New-window actions are ignored even for app URIs, while response decisions pass through
// untouched.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_app_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Returning null tells WebKit that no new view is provided, so a script's request to open a window
// yields none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_zoom_changed(GObject* view, GParamSpec*, gpointer) {
    auto* v = WEBKIT_WEB_VIEW(view);
    // Setting the level emits the same notification again; the comparison ends that second call at
    // once instead of recursing.
    if (webkit_web_view_get_zoom_level(v) != 1.0) webkit_web_view_set_zoom_level(v, 1.0);
}

GdkPixbuf* icon_pixbuf(const std::vector<std::uint8_t>& rgba) {
    // The pixbuf reads rows of kIconSize * 4 bytes without knowing the buffer's length. For a size
    // of 32 that is 32 rows of 128 bytes, 4096 in all, so any other length is rejected here.
    if (rgba.size() != static_cast<std::size_t>(kIconSize * kIconSize * 4)) return nullptr;
    // GdkPixbuf does not copy the pixels, so this copy must live until the pixbuf's destroy
    // function deletes it.
    auto* copy = new std::vector<std::uint8_t>(rgba);
    return gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

}  // namespace

void run_on_main_thread(std::function<void()> job) {
    GMainContext* main = g_main_context_default();
    // A caller already inside the main loop gets the job run before this function returns; every
    // other caller returns at once with the job queued. Callers must cope with both orders.
    if (g_main_context_is_owner(main)) {
        job();
        return;
    }
    // An idle source, never g_main_context_invoke: that runs the job on the calling thread
    // whenever this thread can acquire the default context, as a worker can while the main
    // thread is between two iterations of its loop or waits for the pools at shutdown.
    auto* owned = new std::function<void()>(std::move(job));
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, behind pending redraws; the default priority puts
    // the job level with ordinary events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // One run only: removing the source triggers the destroy function, which deletes the
            // job and whatever it captured.
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, main);
    g_source_unref(source);
}

bool is_app_uri(std::string_view uri) {
    return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) && uri[kAppOrigin.size()] == '/';
}

MainWindow open_window(const AppContext& context, CommandContext& commands,
                       const std::optional<std::filesystem::path>& website_data) {
    WebKitWebsiteDataManager* data =
        website_data ? webkit_website_data_manager_new("base-data-directory", website_data->c_str(), "base-cache-directory",
                                                       (*website_data / "cache").c_str(), nullptr)
                     : webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    // The view is filled in further down, once it exists; until then from_app refuses every
    // command. The destroy function given at registration frees the state.
    auto* state = new WindowState{&commands, random_token(), nullptr};
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, state,
                                           [](gpointer p) { delete static_cast<WindowState*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge = bridge_script(std::string(kAppOrigin) + std::string(kInvokePrefix), js_string(state->token));
    const std::string pattern = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    // Injected at document start, so the bridge exists before the page's own scripts run, and only
    // into the top frame of pages matching the app pattern, which keeps the token out of subframes
    // and other pages.
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    // The view holds its own reference to the context, so from here on the context, and the state
    // freed with it, lasts at least as long as the view.
    g_object_unref(web);
    g_object_unref(content);
    state->view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&state->view));

    webkit_web_view_set_zoom_level(view, 1.0);
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), context.window.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
    GdkGeometry hints{};
    hints.min_width = context.window.min_width;
    hints.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), context.window.resizable);
    if (GdkPixbuf* icon = icon_pixbuf(context.icon_rgba)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    const std::string start = std::string(kAppOrigin) + context.window.start_page;
    // Loading comes after the scheme, the script and the signal handlers are in place, as the
    // first navigation already needs them. The start page must begin with "/", or is_app_uri
    // rejects the joined address.
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(window);
    return {window, view};
}

}  // namespace quorin::app
