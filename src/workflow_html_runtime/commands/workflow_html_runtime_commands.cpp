#include "workflow_html_runtime/commands/workflow_html_runtime_commands.hpp"

#include "core/async.hpp"
#include "workflow_html_runtime/package_export.hpp"
#include "workflow_html_runtime/runtime_server.hpp"

namespace tarvex::workflow_html_runtime::commands {

namespace {

using dispatch::CommandContext;
using dispatch::Outcome;
namespace wh = workflow_html_runtime;

asio::awaitable<Outcome> handle_status(CommandContext& context)
{
    auto runtime = CO_TRY(context.state<wh::WorkflowHtmlRuntime>("runtime"));
    auto status = runtime->status();
    dispatch::Answer answer;
    answer["available"] = status.available;
    answer["host"] = status.host;
    answer["port"] = status.port;
    answer["base_url"] = status.base_url;
    answer["error"] = status.error ? dispatch::Answer(*status.error) : dispatch::Answer(nullptr);
    co_return answer;
}

asio::awaitable<Outcome> handle_export_package(CommandContext& context)
{
    auto value = CO_TRY(context.arg<nlohmann::json>("request"));
    auto request = wh::read_export_request(value);
    if (!request)
        co_return std::unexpected(context.invalid_arg("request", request.error()));
    auto runtime = CO_TRY(context.state<wh::WorkflowHtmlRuntime>("runtime"));
    auto exported = co_await wh::export_workflow_html_package(*runtime, std::move(*request));
    auto result = CO_TRY(std::move(exported));
    co_return dispatch::Answer(wh::export_result_value(result));
}

ClientFaultV1 export_command_error(AppError error, std::string_view operation)
{
    return new_command_error(wh::export_fault_code(error), operation, app_error_kind_name(error), std::nullopt,
                             app_error_sqlite_code(error), FaultPhase::Command, std::nullopt,
                             format_app_error_debug(error));
}

using dispatch::TaskHandler;

constexpr dispatch::CommandEntry entries[] = {
    {"workflow_html_runtime_export_package", TaskHandler{&handle_export_package},
     dispatch::fault_record("workflow.package.export", &export_command_error)},
    {"workflow_html_runtime_status", TaskHandler{&handle_status}, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> workflow_html_runtime_commands() { return entries; }

} // namespace tarvex::workflow_html_runtime::commands
