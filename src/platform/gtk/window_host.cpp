#include "platform/gtk/window_host.hpp"

// The GTK window layer.
// (1) GTK and WebKit objects are touched only on the GTK thread; other threads go through
//     MainThread::call (waiting, with a deadline) or MainThread::post (answers, events).
// (2) A WebWindow outlives its widgets: after "destroy" its pointers are null and every
//     operation fails with "window closed"; the object itself lives as long as the host, so a
//     Window* handed out by find() never dangles.
// (3) Pages of the program's own scheme get the bridge; calls carry the origin of the page
//     that is loaded in the view when the message arrives. Sub-frames cannot be told apart
//     here, but the page policy (default-src 'self') keeps foreign frames out of our pages.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/gtk/bridge.hpp"

namespace tarvex::gtk {

namespace {

constexpr std::string_view log_target = "tarvex::platform::gtk";

AppError window_closed_error(std::string_view label) { return AppError::other(fmt::format("window {} is closed", label)); }

AppError no_answer_error(std::string_view operation)
{
    return AppError::timeout(fmt::format("the window system did not answer {}", operation));
}

std::optional<GdkWindowEdge> edge_for(std::string_view direction)
{
    struct Pair {
        std::string_view name;
        GdkWindowEdge edge;
    };
    static constexpr Pair pairs[] = {
        {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"South", GDK_WINDOW_EDGE_SOUTH},          {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST},
    };
    for (auto const& pair : pairs)
        if (pair.name == direction)
            return pair.edge;
    return std::nullopt;
}

shell::Monitor monitor_record(GdkMonitor* monitor)
{
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    int const scale = gdk_monitor_get_scale_factor(monitor);
    char const* model = gdk_monitor_get_model(monitor);
    shell::Monitor record;
    record.name = model ? model : "";
    record.position = {geometry.x * scale, geometry.y * scale};
    record.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
    record.scale_factor = scale;
    return record;
}

// Pointer position in root coordinates (logical pixels).
std::optional<std::pair<int, int>> pointer_position()
{
    auto* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    auto* seat = gdk_display_get_default_seat(display);
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair{x, y};
}

} // namespace

class WebWindow final : public shell::Window {
public:
    WebWindow(MainThread main, std::string label) : main_(std::move(main)), label_(std::move(label)) {}

    std::string const& label() const override { return label_; }

    shell::WindowState state() const override
    {
        auto state = main_.call<shell::WindowState>([this] { return read_state(); });
        return state.value_or(shell::WindowState{});
    }

    std::optional<bool> query_visible() const override
    {
        auto state = main_.call<shell::WindowState>([this] { return read_state(); });
        if (!state)
            return std::nullopt;
        return state->visible;
    }

    Result<void> show() override
    {
        return run("show", [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
    }
    Result<void> hide() override
    {
        return run("hide", [](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
    }
    Result<void> set_focus() override
    {
        return run("set_focus", [](GtkWindow* window) { gtk_window_present(window); });
    }
    Result<void> close() override
    {
        return run("close", [](GtkWindow* window) { gtk_window_close(window); });
    }
    Result<void> minimize() override
    {
        return run("minimize", [](GtkWindow* window) { gtk_window_iconify(window); });
    }
    Result<void> maximize() override
    {
        return run("maximize", [](GtkWindow* window) { gtk_window_maximize(window); });
    }
    Result<void> unmaximize() override
    {
        return run("unmaximize", [](GtkWindow* window) { gtk_window_unmaximize(window); });
    }
    Result<void> toggle_maximize() override
    {
        return run("toggle_maximize", [](GtkWindow* window) {
            if (gtk_window_is_maximized(window))
                gtk_window_unmaximize(window);
            else
                gtk_window_maximize(window);
        });
    }
    Result<void> set_decorations(bool decorated) override
    {
        return run("set_decorations", [decorated](GtkWindow* window) { gtk_window_set_decorated(window, decorated); });
    }
    Result<void> start_dragging() override
    {
        return run("start_dragging", [](GtkWindow* window) {
            if (auto position = pointer_position())
                gtk_window_begin_move_drag(window, 1, position->first, position->second, GDK_CURRENT_TIME);
        });
    }
    Result<void> start_resize_dragging(std::string_view direction) override
    {
        auto edge = edge_for(direction);
        if (!edge)
            return std::unexpected(AppError::invalid_input(fmt::format("unknown resize direction {}", direction)));
        return run("start_resize_dragging", [edge = *edge](GtkWindow* window) {
            if (auto position = pointer_position())
                gtk_window_begin_resize_drag(window, edge, 1, position->first, position->second, GDK_CURRENT_TIME);
        });
    }

    void emit(std::string_view event, nlohmann::json const& payload) override
    {
        evaluate_later(event_script(event, payload));
    }

    // GTK thread only.
    void attach(GtkWindow* window, WebKitWebView* view)
    {
        window_ = window;
        view_ = view;
    }
    void detach()
    {
        window_ = nullptr;
        view_ = nullptr;
        destroyed_.store(true);
    }
    [[nodiscard]] bool destroyed() const { return destroyed_.load(); }
    [[nodiscard]] GtkWindow* gtk_window() const { return window_; }
    [[nodiscard]] WebKitWebView* view() const { return view_; }
    void set_state_flags(GdkWindowState flags) { state_flags_.store(static_cast<unsigned>(flags)); }

    void evaluate(std::string const& script) const
    {
        if (view_)
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    }

    // Posts a script for the page; answers and events keep their order.
    void evaluate_later(std::string script)
    {
        main_.post([this, script = std::move(script)] { evaluate(script); });
    }

private:
    template <class F>
    Result<void> run(std::string_view operation, F action)
    {
        // The work owns its action: after a missed deadline it may still run on the GTK thread.
        auto done = main_.call<Result<void>>([this, action = std::move(action)]() mutable -> Result<void> {
            if (!window_)
                return std::unexpected(window_closed_error(label_));
            action(window_);
            return {};
        });
        if (!done)
            return std::unexpected(destroyed() ? window_closed_error(label_) : no_answer_error(operation));
        return *done;
    }

    shell::WindowState read_state() const
    {
        shell::WindowState state;
        if (!window_)
            return state;
        auto* widget = GTK_WIDGET(window_);
        auto const flags = static_cast<GdkWindowState>(state_flags_.load());
        char const* title = gtk_window_get_title(window_);
        state.title = title ? title : "";
        state.visible = gtk_widget_get_visible(widget);
        state.focused = gtk_window_is_active(window_);
        state.maximized = gtk_window_is_maximized(window_);
        state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        state.always_on_top = (flags & GDK_WINDOW_STATE_ABOVE) != 0;
        state.decorated = gtk_window_get_decorated(window_);
        state.resizable = gtk_window_get_resizable(window_);
        state.maximizable = state.resizable;
        state.closable = gtk_window_get_deletable(window_);
        state.enabled = gtk_widget_get_sensitive(widget);
        int const scale = gtk_widget_get_scale_factor(widget);
        state.scale_factor = scale;

        int x = 0;
        int y = 0;
        gtk_window_get_position(window_, &x, &y);
        state.outer_position = {x * scale, y * scale};
        state.inner_position = state.outer_position;
        int width = 0;
        int height = 0;
        gtk_window_get_size(window_, &width, &height);
        state.inner_size = {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
        state.outer_size = state.inner_size;
        if (auto* gdk_window = gtk_widget_get_window(widget)) {
            gdk_window_get_origin(gdk_window, &x, &y);
            state.inner_position = {x * scale, y * scale};
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk_window, &frame);
            state.outer_position = {frame.x * scale, frame.y * scale};
            state.outer_size = {static_cast<std::uint32_t>(frame.width * scale),
                                static_cast<std::uint32_t>(frame.height * scale)};
        }

        gboolean prefer_dark = FALSE;
        gchar* theme_name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &theme_name, nullptr);
        bool dark = prefer_dark;
        if (theme_name) {
            auto const name = ascii_lowercase(theme_name);
            g_free(theme_name);
            dark = dark || name.ends_with("-dark") || name.ends_with(":dark");
        }
        state.theme = dark ? shell::Theme::Dark : shell::Theme::Light;
        return state;
    }

    MainThread main_;
    std::string label_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> destroyed_{false};
    std::atomic<unsigned> state_flags_{0};
};

struct GtkWindowHost::Impl : std::enable_shared_from_this<GtkWindowHost::Impl> {
    MainThread main;
    WindowHostConfig config;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::unique_ptr<WebWindow> main_window;
    CallSink sink;
    std::function<void()> closed;
    bool shut_down = false;
    std::atomic<bool> first_screen_pending{false};

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        char const* path = webkit_uri_scheme_request_get_path(request);
        std::optional<std::string_view> policy;
        if (impl->config.content_security_policy)
            policy = *impl->config.content_security_policy;

        shell::AssetResponse response;
        if (impl->config.assets) {
            response = shell::serve_asset(*impl->config.assets, policy, path ? path : "");
        } else {
            std::string_view const text = "no front-end assets";
            response.status = 500;
            response.content_type = "text/plain";
            response.body.assign(text.begin(), text.end());
        }

        // The stream owns the body: a font of many megabytes is not copied once more.
        auto* body = new std::vector<std::uint8_t>(std::move(response.body));
        auto* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
            body);
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        auto* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
        webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
        webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        if (response.content_security_policy)
            soup_message_headers_append(headers, "Content-Security-Policy", response.content_security_policy->c_str());
        webkit_uri_scheme_response_set_http_headers(answer, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        auto* window = impl->main_window.get();
        if (impl->shut_down || !window->view())
            return;
        auto* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            log::warn(log_target, "page message ignored: not a text");
            return;
        }
        gchar* raw = jsc_value_to_string(value);
        std::string const text = raw ? raw : "";
        g_free(raw);

        auto read = read_bridge_message(text);
        auto& message = read.message;
        if (!message) {
            log::warn(log_target, "page message ignored", {{"reason", message.error().message()}});
            // A call the page waits for is answered even when it cannot be run.
            if (read.reply_to)
                window->evaluate_later(answer_script(read.reply_to->token, read.reply_to->id,
                                                     shell::CallAnswer::failure_text(message.error().message())));
            return;
        }

        char const* uri = webkit_web_view_get_uri(window->view());
        shell::Call call;
        call.name = std::move(message->cmd);
        call.args = std::move(message->args);
        call.source.window_label = window->label();
        call.source.webview_label = window->label();
        call.source.url = uri ? uri : "";
        call.source.origin = page_origin(call.source.url);
        // Answers may come from runtime threads long after the call; the host may be gone.
        std::weak_ptr<Impl> weak = impl->weak_from_this();
        call.respond = shell::Responder([weak, token = std::move(message->token), id = message->id](shell::CallAnswer answer) {
            if (auto alive = weak.lock())
                alive->main_window->evaluate_later(answer_script(token, id, answer));
        });
        if (!impl->sink) {
            call.respond.answer(shell::CallAnswer::failure_text("the shell is not ready"));
            return;
        }
        impl->sink(std::move(call));
    }

    static void on_map(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->first_screen_pending.store(false); }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        impl->first_screen_pending.store(false);
        impl->main_window->detach();
        if (impl->closed && !impl->shut_down)
            impl->closed();
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
    {
        static_cast<Impl*>(data)->main_window->set_state_flags(event->new_window_state);
        return FALSE;
    }

    // WebKit keeps the pages' storage, cookies and caches in a folder named after the program in
    // the XDG data and cache homes, and would create both with the umask.
    static void make_web_data_private()
    {
        char const* program = g_get_prgname();
        if (program == nullptr)
            return;
        for (char const* home : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
            auto const folder = std::filesystem::path(home) / program;
            if (auto made = ensure_private_directory(folder); !made)
                log::warn(log_target, "cannot create the web view's private folder",
                          {{"path", folder.string()}, {"error", made.error().message()}});
        }
    }

    void create_main_window()
    {
        auto const& config_window = config.main_window;
        main_window = std::make_unique<WebWindow>(main, config_window.label);

        make_web_data_private();
        context = webkit_web_context_new();
        auto const scheme = std::string(app_scheme);
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

        content = webkit_user_content_manager_new();
        auto const pattern = fmt::format("{}://*/*", app_scheme);
        char const* allow[] = {pattern.c_str(), nullptr};
        for (auto source : {bridge_script(), shell_link_script(), opener_link_script()}) {
            std::string const text(source);
            auto* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        auto const handler = std::string(message_handler_name);
        webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
        auto const signal = fmt::format("script-message-received::{}", message_handler_name);
        g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), this);

        auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window, config_window.title.c_str());
        gtk_window_set_default_size(window, config_window.width, config_window.height);
        if (config_window.min_width || config_window.min_height) {
            GdkGeometry geometry{};
            geometry.min_width = config_window.min_width.value_or(0);
            geometry.min_height = config_window.min_height.value_or(0);
            gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(window, config_window.resizable);
        gtk_window_set_decorated(window, config_window.decorations);
        if (config_window.maximized)
            gtk_window_maximize(window);

        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));

        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        g_signal_connect(window, "map", G_CALLBACK(&Impl::on_map), this);
        first_screen_pending.store(!config_window.visible);
        g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
        main_window->attach(window, view);
        if (config_window.visible)
            gtk_widget_show(GTK_WIDGET(window));
    }
};

GtkWindowHost::GtkWindowHost(MainThread main_thread, WindowHostConfig config) : impl_(std::make_shared<Impl>())
{
    impl_->main = std::move(main_thread);
    impl_->config = std::move(config);
    impl_->create_main_window();
}

GtkWindowHost::~GtkWindowHost()
{
    if (impl_->main.is_current())
        shutdown();
}

void GtkWindowHost::set_call_sink(CallSink sink) { impl_->sink = std::move(sink); }

void GtkWindowHost::on_main_window_closed(std::function<void()> closed) { impl_->closed = std::move(closed); }

void GtkWindowHost::load_main_page()
{
    auto* view = impl_->main_window->view();
    if (!view)
        return;
    auto url = impl_->config.main_window.url;
    while (url.starts_with('/'))
        url.erase(0, 1);
    auto const uri = fmt::format("{}/{}", app_origin, url);
    webkit_web_view_load_uri(view, uri.c_str());
}

void GtkWindowHost::shutdown()
{
    if (impl_->shut_down)
        return;
    impl_->shut_down = true;
    impl_->main.stop();
    // The call sink holds the shell, and the shell holds this host through its services: let
    // go of it here, or the shell, the host and everything they own never end.
    impl_->sink = nullptr;
    impl_->closed = nullptr;
    if (auto* window = impl_->main_window->gtk_window())
        gtk_widget_destroy(GTK_WIDGET(window));
    if (impl_->content) {
        g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
        g_object_unref(impl_->content);
        impl_->content = nullptr;
    }
    if (impl_->context) {
        g_object_unref(impl_->context);
        impl_->context = nullptr;
    }
}

bool GtkWindowHost::first_screen_pending() const { return impl_->first_screen_pending.load(); }

shell::Window* GtkWindowHost::find(std::string_view label)
{
    auto* window = impl_->main_window.get();
    if (window->label() != label || window->destroyed())
        return nullptr;
    return window;
}

std::vector<shell::Window*> GtkWindowHost::windows()
{
    if (impl_->main_window->destroyed())
        return {};
    return {impl_->main_window.get()};
}

std::vector<shell::Monitor> GtkWindowHost::monitors()
{
    auto found = impl_->main.call<std::vector<shell::Monitor>>([] {
        std::vector<shell::Monitor> monitors;
        auto* display = gdk_display_get_default();
        if (!display)
            return monitors;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            monitors.push_back(monitor_record(gdk_display_get_monitor(display, i)));
        return monitors;
    });
    return found.value_or(std::vector<shell::Monitor>{});
}

std::optional<shell::Monitor> GtkWindowHost::primary_monitor()
{
    auto found = impl_->main.call<std::optional<shell::Monitor>>([]() -> std::optional<shell::Monitor> {
        auto* display = gdk_display_get_default();
        if (!display)
            return std::nullopt;
        auto* monitor = gdk_display_get_primary_monitor(display);
        // X servers without RandR primary (Xvfb) name none; the first monitor stands in.
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            return std::nullopt;
        return monitor_record(monitor);
    });
    return found.value_or(std::nullopt);
}

shell::PhysicalPosition GtkWindowHost::cursor_position()
{
    auto found = impl_->main.call<shell::PhysicalPosition>([] {
        auto position = pointer_position();
        if (!position)
            return shell::PhysicalPosition{};
        int scale = 1;
        if (auto* display = gdk_display_get_default())
            if (auto* monitor = gdk_display_get_monitor_at_point(display, position->first, position->second))
                scale = gdk_monitor_get_scale_factor(monitor);
        return shell::PhysicalPosition{position->first * scale, position->second * scale};
    });
    return found.value_or(shell::PhysicalPosition{});
}

std::optional<std::string> GtkWindowHost::page_title(std::string_view label)
{
    auto* window = impl_->main_window.get();
    if (window->label() != label)
        return std::nullopt;
    auto title = impl_->main.call<std::optional<std::string>>([window]() -> std::optional<std::string> {
        if (!window->view())
            return std::nullopt;
        char const* text = webkit_web_view_get_title(window->view());
        return std::string(text ? text : "");
    });
    return title.value_or(std::nullopt);
}

void GtkWindowHost::run_script(std::string_view label, std::string script)
{
    auto* window = impl_->main_window.get();
    if (window->label() == label)
        window->evaluate_later(std::move(script));
}

void* GtkWindowHost::native_window(std::string_view label) const
{
    auto* window = impl_->main_window.get();
    return window->label() == label ? window->gtk_window() : nullptr;
}

MainThread const& GtkWindowHost::main_thread() const { return impl_->main; }

} // namespace tarvex::gtk
