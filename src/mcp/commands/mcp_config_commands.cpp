#include "mcp/commands/mcp_config_commands.hpp"

#include "mcp/config_file/mcp_json_writer.hpp"
#include "mcp/import/mcp_config_import_service.hpp"
#include "mcp/import/mcp_import_apply.hpp"

namespace tarvex::mcp::commands {

namespace {

namespace asio = boost::asio;
using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;

CommandError import_failure(mcp::McpImportFailure const& failure)
{
    return CommandError::record(mcp::mcp_import_failure_json(failure));
}

asio::awaitable<Outcome> handle_mcp_config_prepare_import(CommandContext& context)
{
    auto request = CO_TRY(context.arg<mcp::McpConfigPrepareImportRequest>("request"));
    auto service = CO_TRY(context.state<mcp::McpConfigImportService>("service"));
    auto prepared = co_await mcp::prepare_mcp_config_import(*service, std::move(request));
    if (!prepared)
        co_return std::unexpected(import_failure(prepared.error()));
    co_return mcp::to_json(*prepared);
}

asio::awaitable<Outcome> handle_mcp_config_apply_import(CommandContext& context)
{
    auto preview_id = CO_TRY(context.arg<std::string>("previewId"));
    auto service = CO_TRY(context.state<mcp::McpConfigImportService>("service"));
    auto applied = co_await mcp::apply_import_preview(service, std::move(preview_id));
    if (!applied)
        co_return std::unexpected(import_failure(applied.error()));
    Answer rows = Answer::array();
    for (auto const& row : *applied)
        rows.push_back(mcp::to_json(row));
    co_return rows;
}

asio::awaitable<Outcome> handle_mcp_config_discard_import(CommandContext& context)
{
    auto preview_id = CO_TRY(context.arg<std::string>("previewId"));
    auto service = CO_TRY(context.state<mcp::McpConfigImportService>("service"));
    bool const removed = co_await mcp::discard_mcp_config_import(*service, std::move(preview_id));
    co_return Answer(removed);
}

asio::awaitable<Outcome> handle_mcp_config_export_json(CommandContext& context)
{
    auto configs = CO_TRY(context.arg<std::vector<mcp::McpServerConfig>>("configs"));
    auto written = mcp::write_mcp_config_json(configs);
    co_return Answer(CO_TRY(std::move(written)));
}

// Every failure of these commands is the import's record, built by the handler; an application
// error can only be one of the dispatch layer's own texts.
constexpr dispatch::CommandEntry entries[] = {
    {"mcp_config_prepare_import", &handle_mcp_config_prepare_import, dispatch::failure_record(nullptr)},
    {"mcp_config_apply_import", &handle_mcp_config_apply_import, dispatch::failure_record(nullptr)},
    {"mcp_config_discard_import", &handle_mcp_config_discard_import, dispatch::display_text()},
    {"mcp_config_export_json", &handle_mcp_config_export_json, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> mcp_config_commands() { return entries; }

} // namespace tarvex::mcp::commands
