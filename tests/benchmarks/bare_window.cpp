// The first screen's reference: a bare WebKitGTK window doing what the program's window does
// for its first screen and nothing else. It serves the entry page, its script and its font
// through a custom scheme from the files the program embeds (the front-end folder, then the
// build's font folder), starts hidden and maximized, gives the page a one-call bridge, and shows
// the window when the page calls show_main_window. It then prints "first-render <unix seconds>"
// and stays up until it is ended (tools/first_screen.py times it beside the program).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/time.h>

#include <cstdio>
#include <string>

namespace {

char const* const roots[] = {TARVEX_BARE_FRONTEND_DIR, TARVEX_BARE_FONT_DIR};

char const* content_type_of(std::string const& path)
{
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".otf"))
        return "font/otf";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    for (char const* root : roots) {
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents((std::string(root) + path).c_str(), &contents, &length, nullptr))
            continue;
        auto* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), content_type_of(path));
        g_object_unref(stream);
        return;
    }
    GError* missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
}

// The page's only call on its first screen is show_main_window; it is answered by showing.
constexpr char const* bridge = R"JS(window.__TARVEX__ = {
  invoke(cmd, args) {
    window.webkit.messageHandlers.tarvex.postMessage(JSON.stringify({ cmd, args }));
    return Promise.resolve(null);
  },
};)JS";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data)
{
    auto* window = static_cast<GtkWindow*>(data);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
    timeval now{};
    gettimeofday(&now, nullptr);
    std::printf("first-render %ld.%06ld\n", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    auto* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "tarvex", serve, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tarvex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarvex");

    auto* content = webkit_user_content_manager_new();
    auto* script = webkit_user_script_new(bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, "tarvex");

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "Tarvex");
    gtk_window_set_default_size(window, 1280, 800);
    gtk_window_maximize(window);
    g_signal_connect(content, "script-message-received::tarvex", G_CALLBACK(on_message), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "tarvex://localhost/index.html");
    gtk_main();
    return 0;
}
