#include "python_runtime/commands/python_runtime_commands.hpp"

#include "core/async.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/runtime_install.hpp"

namespace tarvex::python_runtime::commands {

namespace {

using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;

constexpr std::string_view check_operation = "runtime.python.check";
constexpr std::string_view status_operation = "runtime.python.status";
constexpr std::string_view download_operation = "runtime.python.download";

ClientFaultV1 status_fault(AppError error, std::string_view operation)
{
    return convert_runtime_app_error(std::move(error), operation, DesktopErrorCode::Runtime3001);
}

ClientFaultV1 download_fault(AppError error, std::string_view operation)
{
    return convert_runtime_app_error(std::move(error), operation, DesktopErrorCode::Runtime3002);
}

asio::awaitable<Outcome> answer_status(CommandContext& context, std::string_view operation)
{
    auto read = co_await get_python_runtime_status(context.app());
    auto status = CO_TRY(std::move(read));
    co_return python_status_to_command_result(std::move(status), operation);
}

asio::awaitable<Outcome> handle_python_runtime_check(CommandContext& context)
{
    auto answered = co_await answer_status(context, check_operation);
    co_return answered;
}

asio::awaitable<Outcome> handle_python_runtime_get_status(CommandContext& context)
{
    auto answered = co_await answer_status(context, status_operation);
    co_return answered;
}

asio::awaitable<Outcome> handle_python_runtime_download(CommandContext& context)
{
    auto locks = CO_TRY(context.state<PythonRuntimeLocks>("locks"));
    auto locked = co_await locks->python_runtime_lock.lock();
    auto guard = CO_TRY(std::move(locked));
    auto data_dir = context.app().app_data_dir();
    if (!data_dir)
        co_return std::unexpected(
            AppError::runtime_unavailable("无法获取运行时目录: " + std::string(data_dir_unavailable)));
    // g++ 12 destroys temporaries of a co_await expression twice: every argument is a local.
    RuntimeInstallSettings settings;
    auto installed = co_await download_python_runtime(context.app().runtime(), *data_dir, std::move(settings));
    CO_TRY(std::move(installed));
    ProbeSettings probe;
    auto status = co_await probe_python_runtimes(*data_dir, std::move(probe));
    guard.unlock();
    co_return python_status_to_command_result(std::move(status), download_operation);
}

asio::awaitable<Outcome> update_component(CommandContext& context, std::string id)
{
    auto locks = CO_TRY(context.state<PythonRuntimeLocks>("locks"));
    auto data_dir = context.app().app_data_dir();
    if (!data_dir)
        co_return std::unexpected(AppError::other("无法获取 Python 组件目录: " + std::string(data_dir_unavailable)));
    ComponentInstallSettings settings;
    auto installed = co_await install_python_component(context.app().runtime(), locks->component_install_lock,
                                                       *data_dir, std::move(id), std::move(settings));
    co_return to_json(CO_TRY(std::move(installed)));
}

asio::awaitable<Outcome> handle_plugin_update_markitdown(CommandContext& context)
{
    std::string id = "doc-ai";
    auto updated = co_await update_component(context, std::move(id));
    co_return updated;
}

asio::awaitable<Outcome> handle_plugin_update_paddleocr(CommandContext& context)
{
    std::string id = "doc-ai-ocr";
    auto updated = co_await update_component(context, std::move(id));
    co_return updated;
}

constexpr dispatch::CommandEntry entries[] = {
    {"python_runtime_check", &handle_python_runtime_check, dispatch::fault_record(check_operation, &status_fault)},
    {"python_runtime_get_status", &handle_python_runtime_get_status,
     dispatch::fault_record(status_operation, &status_fault)},
    {"python_runtime_download", &handle_python_runtime_download,
     dispatch::fault_record(download_operation, &download_fault)},
    {"plugin_update_markitdown", &handle_plugin_update_markitdown, dispatch::display_text()},
    {"plugin_update_paddleocr", &handle_plugin_update_paddleocr, dispatch::display_text()},
};

} // namespace

Outcome python_status_to_command_result(PythonRuntimeStatus status, std::string_view operation)
{
    auto refuse = [operation](DesktopErrorCode code) -> Outcome {
        return std::unexpected(CommandError(command_fault(code, operation, "runtimeStatus")));
    };
    if (status.status == "blocked")
        return refuse(DesktopErrorCode::Runtime3001);
    if (status.status == "download_failed")
        return refuse(DesktopErrorCode::Runtime3002);
    if (status.status == "broken_managed")
        return refuse(DesktopErrorCode::Runtime3003);
    status.detail.reset();
    status.python_path.reset();
    return to_json(status);
}

std::span<dispatch::CommandEntry const> python_runtime_commands() { return entries; }

} // namespace tarvex::python_runtime::commands
