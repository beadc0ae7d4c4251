#include "system/commands/system_commands.hpp"

#include "bug_report/diagnostics_log.hpp"
#include "core/json.hpp"
#include "system/commands/local_path.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "llm/llm_client.hpp"
#include "platform/opener.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::system::commands {

namespace {

using dispatch::CommandContext;
using dispatch::Outcome;

constexpr std::string_view system_target = "tarvex::commands::system";

std::string path_text(std::filesystem::path const& path) { return utf8_lossy(path.string()); }

Outcome handle_get_app_info(CommandContext& context)
{
    auto data_dir = context.app().app_data_dir();
    auto log_path = bug_report::diagnostics_log_file_path();
    nlohmann::ordered_json info;
    info["name"] = app_name;
    info["version"] = app_version;
    info["data_dir"] = data_dir ? path_text(*data_dir) : std::string();
    info["diagnostics_log_path"] = log_path ? nlohmann::ordered_json(path_text(*log_path)) : nullptr;
    return info;
}

Outcome handle_get_data_dir(CommandContext& context)
{
    auto data_dir = context.app().app_data_dir();
    if (!data_dir)
        return std::unexpected(command_fault(DesktopErrorCode::Storage4101, "desktop.data_dir.resolve", "pathResolver"));
    return nlohmann::ordered_json(path_text(*data_dir));
}

Outcome handle_show_main_window(CommandContext& context)
{
    auto* window = context.app().windows().find("main");
    if (window == nullptr)
        return std::unexpected(command_fault(DesktopErrorCode::Core9001, "desktop.window.show", "windowMissing"));
    if (auto shown = window->show(); !shown)
        return std::unexpected(command_fault(DesktopErrorCode::Core9001, "desktop.window.show", "windowShow"));
    if (auto focused = window->set_focus(); !focused)
        return std::unexpected(command_fault(DesktopErrorCode::Core9001, "desktop.window.focus", "windowFocus"));
    log::info(system_target, "前端首屏已就绪，主窗口已显示");
    return nullptr;
}

// Both opening commands run on the runtime, never on the window thread: the opener only starts
// the handler program, but finding an editor link's handler asks a helper program.
boost::asio::awaitable<Outcome> handle_open_local_path(CommandContext& context)
{
    constexpr std::string_view operation = "file.open_local_path";
    auto path = CO_TRY(context.arg<std::string>("path"));
    auto accepted = check_local_path(path);
    if (!accepted)
        co_return std::unexpected(local_path_fault(accepted.error(), operation));
    if (auto opened = context.app().opener().open_path(accepted->path); !opened)
        co_return std::unexpected(local_path_fault(LocalPathFailure::Opener, operation));
    co_return nullptr;
}

boost::asio::awaitable<Outcome> handle_open_local_reference(CommandContext& context)
{
    constexpr std::string_view operation = "file.open_local_reference";
    auto path = CO_TRY(context.arg<std::string>("path"));
    auto line = CO_TRY(context.optional_arg<std::uint32_t>("line"));
    auto column = CO_TRY(context.optional_arg<std::uint32_t>("column"));
    auto accepted = check_local_path(path);
    if (!accepted)
        co_return std::unexpected(local_path_fault(accepted.error(), operation));
    std::vector<std::string> links;
    if (line && *line > 0 && accepted->is_file) {
        std::uint32_t used_column = (column && *column > 0) ? *column : 1;
        for (auto const& scheme : read_local_reference_schemes())
            links.push_back(build_local_reference_url(scheme, path_text(accepted->path), *line, used_column));
    }
    auto opened = co_await platform::open_link_or_file(context.app().opener(), std::move(links), accepted->path);
    if (!opened)
        co_return std::unexpected(local_path_fault(LocalPathFailure::Opener, operation));
    co_return nullptr;
}

boost::asio::awaitable<Outcome> handle_get_llm_health(CommandContext& context)
{
    auto client = CO_TRY(context.state<llm::LlmClient>("llm"));
    auto health = co_await client->llm_health_check();
    nlohmann::ordered_json report;
    switch (health.status) {
    case llm::LlmHealthStatus::Ok:
        report["status"] = "ok";
        report["latency_ms"] = health.latency_ms;
        break;
    case llm::LlmHealthStatus::Warn:
        report["status"] = "warn";
        report["latency_ms"] = nullptr;
        break;
    case llm::LlmHealthStatus::Err:
        report["status"] = "err";
        report["latency_ms"] = nullptr;
        break;
    }
    co_return report;
}

// Every failure of these commands is a fault record that the handler picks by its cause.
constexpr dispatch::CommandEntry entries[] = {
    {"get_app_info", &handle_get_app_info, {}},
    {"get_data_dir", &handle_get_data_dir, {}},
    {"get_llm_health", &handle_get_llm_health, {}},
    {"open_local_path", &handle_open_local_path, {}},
    {"open_local_reference", &handle_open_local_reference, {}},
    {"show_main_window", &handle_show_main_window, {}},
};

} // namespace

std::span<dispatch::CommandEntry const> system_commands() { return entries; }

} // namespace tarvex::system::commands
