#include "app/startup/startup_dialogs.hpp"

#include <cctype>

#include "core/fault.hpp"
#include "core/runtime.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::app {

namespace {

constexpr std::string_view storage_first_line = "Tarvex 无法初始化本地存储，应用将退出。请重启应用；若仍失败，请报告问题。";
constexpr std::string_view model_first_line = "Tarvex 无法初始化模型服务，应用将退出。请重启应用；若仍失败，请报告问题。";
constexpr std::size_t reference_digits = 12;

void show_failure(shell::AppHandle& app, DesktopErrorCode code, std::string_view first_line,
                  std::string_view operation, std::string_view source_kind, std::string_view cause)
{
    auto fault = new_command_error(code, operation, source_kind, std::nullopt, std::nullopt, FaultPhase::Startup,
                                   std::nullopt, cause);
    platform::MessageDialog box;
    box.title = std::string(startup_dialog_title);
    box.message = std::string(first_line) + "\n\n错误代码：" + std::string(desktop_error_code_text(code)) +
                  "\n参考号：" + incident_reference_number(fault.incident_id);
    box.kind = platform::MessageKind::Error;
    // The box waits for the event loop, which set-up may still hold; whichever way it is
    // closed, the program then ends.
    app.dialogs().message_async(box, [&app](std::size_t) { app.exit(startup_failure_exit_code); });
}

} // namespace

std::string incident_reference_number(std::string_view incident_id)
{
    std::string reference;
    for (char c : incident_id) {
        if (reference.size() == reference_digits)
            break;
        if (std::isxdigit(static_cast<unsigned char>(c)))
            reference.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return reference;
}

void show_storage_failure_dialog(shell::AppHandle& app, std::string_view operation, std::string_view source_kind,
                                 std::string_view cause)
{
    show_failure(app, DesktopErrorCode::Storage4101, storage_first_line, operation, source_kind, cause);
}

void show_model_service_failure_dialog(shell::AppHandle& app, std::string_view source_kind, std::string_view cause)
{
    show_failure(app, DesktopErrorCode::Llm2201, model_first_line, "desktop.startup.llm_gateway", source_kind, cause);
}

} // namespace tarvex::app
