#include "app/startup/window_watchdog.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "core/fault.hpp"
#include "core/version.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::app {

namespace {

struct WatchdogEvent {
    std::string_view message;
    std::string_view event;
    std::string_view operation;
    std::string_view source_kind;
};

constexpr WatchdogEvent window_missing{"桌面启动超时后仍找不到主窗口", "desktop_startup_window_timeout",
                                       "desktop.startup.window_timeout", "windowMissing"};
constexpr WatchdogEvent window_hidden{"桌面启动超时后主窗口仍不可见，执行显示兜底", "desktop_startup_window_timeout",
                                      "desktop.startup.window_timeout", "windowHidden"};
constexpr WatchdogEvent show_failed{"桌面启动显示兜底失败", "desktop_startup_window_show_failed",
                                    "desktop.startup.window_show", "windowShow"};
constexpr WatchdogEvent visibility_unknown{"桌面启动超时后无法确认主窗口可见状态", "desktop_startup_window_timeout",
                                           "desktop.startup.window_visibility", "windowVisibility"};
constexpr WatchdogEvent show_failed_after_unknown{"桌面启动可见性检查失败后的显示兜底也失败",
                                                  "desktop_startup_window_show_failed", "desktop.startup.window_show",
                                                  "windowShowAfterVisibilityError"};

void log_watchdog_event(WatchdogEvent const& event)
{
    // Each event gets a fault of its own only for its code and incident id.
    auto fault = new_client_fault(DesktopErrorCode::Core9001);
    log::error("tarvex", event.message,
               {
                   {fault_field::event, event.event},
                   {fault_field::error_code, desktop_error_code_text(fault.code)},
                   {fault_field::incident_id, fault.incident_id},
                   {fault_field::operation, event.operation},
                   {fault_field::source_kind, event.source_kind},
                   {fault_field::phase, fault_phase_text(FaultPhase::Startup)},
                   {fault_field::elapsed_ms, std::uint64_t{15000}},
                   {fault_field::app_version, app_version},
               });
}

void check_main_window(shell::AppHandle& app)
{
    auto* window = app.windows().find("main");
    if (window == nullptr) {
        log_watchdog_event(window_missing);
        return;
    }
    auto visible = window->query_visible();
    if (!visible) {
        log_watchdog_event(visibility_unknown);
        if (show_and_focus_main_window(app))
            log_watchdog_event(show_failed_after_unknown);
        return;
    }
    if (*visible)
        return;
    log_watchdog_event(window_hidden);
    if (show_and_focus_main_window(app))
        log_watchdog_event(show_failed);
}

// The watchdog does not keep the application alive: a program that ends within the time-out
// leaves this frame pending, and the runtime's end destroys it; the application's state must
// not be released from inside that destruction, where its channels' services are already gone.
asio::awaitable<Result<void>> watch(std::weak_ptr<shell::AppHandle> weak_app)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, startup_window_timeout);
    co_await timer.async_wait(asio::use_awaitable);
    auto app = weak_app.lock();
    if (!app)
        co_return Result<void>();
    // Window operations wait for the window thread: keep them off the runtime's workers.
    co_await run_blocking(app->runtime(), [&app] { check_main_window(*app); });
    co_return Result<void>();
}

} // namespace

bool show_and_focus_main_window(shell::AppHandle& app)
{
    auto* window = app.windows().find("main");
    if (window == nullptr)
        return true;
    if (!window->show())
        return true;
    if (!window->set_focus())
        return true;
    return false;
}

void spawn_startup_window_watchdog(std::shared_ptr<shell::AppHandle> app)
{
    auto& runtime = app->runtime();
    spawn_reported(runtime, "startup_window_watchdog", watch(std::weak_ptr<shell::AppHandle>(app)));
}

} // namespace tarvex::app
