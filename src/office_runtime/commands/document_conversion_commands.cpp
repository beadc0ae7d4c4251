#include "office_runtime/commands/document_conversion_commands.hpp"

#include "office_runtime/conversion/document_conversion.hpp"
#include "project_context/project_permissions.hpp"

namespace tarvex::office_runtime::commands {

boost::asio::awaitable<dispatch::Outcome> handle_document_convert(dispatch::CommandContext& context)
{
    auto request = CO_TRY(context.arg<DocumentConvertRequest>("request"));
    auto projects = CO_TRY(context.state<project_context::LocalProjectPermissionState>("manager"));
    auto converted = co_await convert_document(std::move(request), context.app(), *projects);
    co_return to_json(CO_TRY(std::move(converted)));
}

namespace {

constexpr dispatch::CommandEntry entries[] = {
    {"document_convert", dispatch::TaskHandler{&handle_document_convert}, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> document_conversion_commands() { return entries; }

} // namespace tarvex::office_runtime::commands
