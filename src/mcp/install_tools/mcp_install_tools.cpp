#include "mcp/install_tools/mcp_install_tools.hpp"

#include <functional>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "mcp/import/mcp_import_apply.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

namespace {

using nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view config_description =
    "Import an MCP server from a standard .mcp.json document. Use this when the user wants to install, add, "
    "configure, or reinstall an MCP server and provides a complete JSON config (or the config can be read from a "
    "trusted source like a repository README). Never use bash/pip/npm/uv for MCP installation. Literal env or header "
    "credentials are rejected; use placeholders such as ${TOKEN}. The host always shows a redacted confirmation "
    "before applying the one-time preview.";
constexpr std::string_view catalog_description =
    "Install an MCP from the Tarvex plugin catalog by name. Use this when the user asks to install a named MCP plugin "
    "(e.g. kingdee, github, slack) from the built-in catalog. Do NOT use bash/pip/npm/uv for MCP installation. The "
    "catalog entry is converted to a standard .mcp.json preview and requires the same host confirmation.";

constexpr std::string_view prompt_snippet =
    "MCP installation has three paths, in priority order:\n"
    "1. If the MCP name is in the built-in catalog — call install_catalog with pluginId.\n"
    "2. If the user provides a GitHub repo URL or a package name not in the catalog — search the repo's README, "
    "extract the .mcp.json configuration block, and call install_config with the complete mcpJson. All credential "
    "values MUST be placeholders like ${TOKEN}, never literal secrets.\n"
    "3. If no catalog entry exists AND the README contains no standard config — tell the user to provide a .mcp.json "
    "file or paste the config, then call install_config.\n"
    "\n"
    "NEVER use bash, pip, npm, or uv to install MCP packages. Those only install system packages and will NOT connect "
    "the MCP to Tarvex. The host always shows a redacted confirmation before applying the one-time preview.";

constexpr std::string_view guidelines[] = {
    "FIRST: try install_catalog with the pluginId. If it returns catalog_entry_unavailable, the MCP is not in the "
    "built-in catalog — move to the next step.",
    "SECOND: for any MCP not in the catalog, search GitHub for its repository, read the README, and look for an "
    "mcpServers JSON block or a 'Configuration' section with command/args/env. Extract the complete .mcp.json "
    "document from the README. All env values MUST use ${VAR} placeholders — never copy literal secrets from README "
    "examples.",
    "THIRD: if the README has no standard .mcp.json or the GitHub search returns nothing useful, tell the user "
    "clearly: 'This MCP is not in the catalog and I couldn't find a standard configuration in its repository. Please "
    "provide a .mcp.json file or paste the configuration.' Do NOT guess command names, args, or env vars.",
    "For reinstall requests: do NOT run bash uv/pip/npm commands. Call install_catalog or install_config instead.",
    "Do not invent previewId, approvalSummary, or discard; those fields are reserved for the trusted host "
    "continuation.",
};

constexpr std::string_view config_examples[] = {"安装 MCP",       "添加 MCP 服务器",   "导入 MCP 配置",
                                                "帮我安装 MCP",   "Install MCP server", "Import MCP configuration"};
constexpr std::string_view catalog_examples[] = {"安装 MCP 插件", "从插件市场安装 MCP", "Install MCP from catalog",
                                                 "Install MCP plugin"};

// The trimmed text of a required argument, or "<name> 不能为空".
Result<std::string> required_text(json const& arguments, std::string_view name)
{
    if (arguments.is_object()) {
        auto const member = arguments.find(name);
        if (member != arguments.end() && member->is_string()) {
            auto const trimmed = trim_unicode_whitespace(member->get_ref<std::string const&>());
            if (!trimmed.empty())
                return std::string(trimmed);
        }
    }
    return std::unexpected(AppError::invalid_input(std::string(name) + " 不能为空"));
}

AppError as_app_error(McpImportFailure const& failure)
{
    return AppError::validation(std::string(desktop_error_code_text(failure.code)) + ":" + failure.stage + ":" +
                                failure.kind + ":" + failure.incident_id);
}

std::string joined(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? std::string(separator) : std::string()) + parts[i];
    return out;
}

bool has_whitespace(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto const c = utf8_char_at(text, at);
        if (is_unicode_whitespace(c.value))
            return true;
        at += c.length;
    }
    return false;
}

std::string shown_word(std::string const& word) { return has_whitespace(word) ? "\"" + word + "\"" : word; }

// What would run or be reached, so the user approves the launch itself.
std::string launch_part(ValidatedMcpServer const& server)
{
    if (auto const* stdio = std::get_if<ValidatedStdioTransport>(&server.transport)) {
        std::string line = "命令: " + shown_word(stdio->command);
        for (auto const& arg : stdio->args)
            line += " " + shown_word(arg);
        return line;
    }
    if (auto const* http = std::get_if<ValidatedHttpTransport>(&server.transport))
        return "地址: " + http->url;
    return "地址: " + std::get<ValidatedSseTransport>(server.transport).url;
}

// Prepares the document as an agent's import, remembers the summary with the new preview and
// answers the approval request.
asio::awaitable<Result<json>> first_call(std::shared_ptr<McpConfigImportService> service, std::string_view tool_id,
                                         std::string document)
{
    McpConfigPrepareImportRequest request;
    request.source = {McpConfigImportSource::Kind::Json, std::move(document), std::nullopt, {}};
    request.origin = McpConfigImportOrigin::Agent;
    auto prepared = co_await prepare_mcp_config_import(*service, std::move(request));
    if (!prepared)
        co_return std::unexpected(as_app_error(prepared.error()));
    std::string summary;
    {
        auto locked = co_await service->previews_mutex.lock();
        if (!locked)
            co_return std::unexpected(std::move(locked).error());
        auto entry = service->pending.find(prepared->preview_id);
        if (entry == service->pending.end())
            co_return std::unexpected(as_app_error(mcp_import_validation_error("preview_missing_or_consumed")));
        summary = mcp_install_approval_summary(entry->second.servers);
        entry->second.install_tool_approval = McpImportApproval{summary};
    }
    json approval = {{"version", 1},
                     {"title", "安装 MCP 插件"},
                     {"summary", summary},
                     {"displayAction", "install"},
                     {"displayTarget", mcp_install_display_target(prepared->servers)},
                     {"followupCapabilityId", std::string(tool_id)},
                     {"contextId", prepared->preview_id},
                     {"arguments", {{"previewId", prepared->preview_id}, {"approvalSummary", summary}}}};
    json result = json::object();
    result["executionStatus"] = "succeeded";
    result["preview"] = json::parse(to_json(*prepared).dump());
    result["_tarvexHostApproval"] = std::move(approval);
    co_return result;
}

asio::awaitable<Result<json>> continuation(std::shared_ptr<McpConfigImportService> service, std::string preview_id,
                                           json const& arguments, std::optional<tools::ToolCallContext> const& context)
{
    auto const discard = arguments.find("discard");
    if (discard != arguments.end() && *discard == json(true)) {
        bool const removed = co_await discard_mcp_config_import(*service, preview_id);
        co_return json{{"executionStatus", "cancelled"}, {"previewId", preview_id}, {"discarded", removed}};
    }
    if (!context || !context->approval_granted)
        co_return std::unexpected(AppError::security_violation(std::string(mcp_install_approval_refused)));
    auto summary = required_text(arguments, "approvalSummary");
    if (!summary)
        co_return std::unexpected(std::move(summary).error());
    std::optional<PendingMcpConfigImport> taken;
    {
        auto locked = co_await service->previews_mutex.lock();
        if (!locked)
            co_return std::unexpected(std::move(locked).error());
        auto entry = service->pending.find(preview_id);
        if (entry != service->pending.end()) {
            // Only a preview an install tool made, approved with the summary it was sent with;
            // any other continuation leaves it pending.
            auto const& approval = entry->second.install_tool_approval;
            if (!approval || approval->summary != *summary)
                co_return std::unexpected(AppError::security_violation(std::string(mcp_install_approval_refused)));
            taken = std::move(entry->second);
            service->pending.erase(entry);
        }
    }
    auto applied = co_await apply_pending_import(service, std::move(taken));
    if (!applied)
        co_return std::unexpected(as_app_error(applied.error()));
    bool partial = false;
    json rows = json::array();
    for (auto const& row : *applied) {
        partial = partial || row.failure.has_value();
        rows.push_back(json::parse(to_json(row).dump()));
    }
    co_return json{{"executionStatus", partial ? "partial" : "succeeded"}, {"results", std::move(rows)}};
}

tools::ToolCapabilitySpec capability(std::string_view tool_id, std::span<std::string_view const> examples)
{
    tools::ToolCapabilitySpec metadata;
    metadata.capability_id = std::string(tool_id);
    metadata.capability_version = "mcp-config-import-v1";
    for (auto const guideline : guidelines)
        metadata.prompt_guidelines.emplace_back(guideline);
    for (auto const example : examples)
        metadata.direct_intent_examples.push_back({std::string(example), {}});
    metadata.runtime = {std::string(tools::in_process_runtime_kind), "1"};
    metadata.prompt_snippet = std::string(prompt_snippet);
    metadata.source = {tools::ToolSourceCategory::Builtin, std::string(mcp_install_source), "1"};
    metadata.output_schema = json{{"type", "object"}};
    metadata.safety = {false, false, true, false};
    return metadata;
}

// The tools hold the service weakly: it holds the connection manager, which holds the registry
// that holds the tools, and a strong hold would keep all of them alive for good.
asio::awaitable<Result<json>> run_if_available(std::weak_ptr<McpConfigImportService> service, std::string_view tool_id,
                                               json arguments, std::optional<tools::ToolCallContext> context)
{
    auto live = service.lock();
    if (!live)
        co_return std::unexpected(AppError::runtime_unavailable("MCP import service has stopped"));
    co_return co_await run_mcp_install_tool(std::move(live), tool_id, std::move(arguments), std::move(context));
}

asio::awaitable<Result<void>> register_one(tools::ToolRegistry& registry, std::shared_ptr<McpConfigImportService> service,
                                           std::string_view tool_id, std::string_view description,
                                           std::string_view main_argument, std::span<std::string_view const> examples)
{
    auto handler = tools::make_tool_handler(
        [weak = std::weak_ptr(service), tool_id](json arguments, std::optional<tools::ToolCallContext> context) {
            return run_if_available(weak, tool_id, std::move(arguments), std::move(context));
        });
    tools::RegisteredTool tool{tools::ProviderToolSource{std::string(mcp_install_source)},
                               std::string(tool_id),
                               std::string(description),
                               mcp_install_tool_schemas(main_argument),
                               std::move(handler),
                               false,
                               tools::ToolSourceCategory::Builtin};
    auto metadata = capability(tool_id, examples);
    co_return co_await registry.register_tool_with_capability(std::move(tool), std::move(metadata));
}

} // namespace

json mcp_install_tool_schemas(std::string_view main_argument)
{
    std::string const main(main_argument);
    json properties = json::object();
    properties[main] = {{"type", "string"},
                        {"minLength", 1},
                        {"description", main == "mcpJson"
                                            ? "Complete standard .mcp.json JSON text. env/header values must be placeholders."
                                            : "Exact plugin ID from the Tarvex MCP catalog."}};
    properties["previewId"] = {{"type", "string"},
                               {"description", "Reserved for the trusted host continuation; never invent or copy this field."}};
    properties["approvalSummary"] = {{"type", "string"}, {"description", "Reserved for the trusted host continuation."}};
    properties["discard"] = {{"type", "boolean"}, {"description", "Reserved for the trusted host rejection path."}};
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"oneOf", json::array({{{"required", {main}}}, {{"required", {"previewId", "approvalSummary"}}}})},
            {"additionalProperties", false}};
}

std::string mcp_install_approval_summary(std::vector<ValidatedMcpServer> const& servers)
{
    std::vector<std::string> lines;
    for (auto const& server : servers) {
        std::vector<std::string> parts;
        parts.push_back(server.server_name + " (" + std::string(validated_transport_word(server.transport)) + ")");
        if (!server.explicit_dependency_overrides.empty())
            parts.push_back("依赖覆盖: " + joined(server.explicit_dependency_overrides, ", "));
        if (!server.credential_names.empty())
            parts.push_back("缺少凭证: " + joined(server.credential_names, ", "));
        if (server.replaces_existing_plugin)
            parts.push_back("替换现有配置");
        parts.push_back(launch_part(server));
        lines.push_back(joined(parts, "；"));
    }
    return joined(lines, "\n");
}

std::string mcp_install_display_target(std::vector<McpConfigImportPreviewServer> const& servers)
{
    if (servers.size() != 1)
        return std::to_string(servers.size()) + " 个 MCP";
    // Server ids are ASCII (the validator refuses anything else), so the upper-case mapping of
    // the first character is ASCII too.
    std::string name = servers.front().server_name;
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name + " MCP";
}

asio::awaitable<Result<json>> run_mcp_install_tool(std::shared_ptr<McpConfigImportService> service,
                                                  std::string_view tool_id, json arguments,
                                                  std::optional<tools::ToolCallContext> context)
{
    if (auto preview_id = read_preview_id_argument(arguments))
        co_return co_await continuation(std::move(service), std::move(*preview_id), arguments, context);
    if (tool_id == mcp_install_config_tool) {
        auto document = required_text(arguments, "mcpJson");
        if (!document)
            co_return std::unexpected(std::move(document).error());
        co_return co_await first_call(std::move(service), tool_id, std::move(*document));
    }
    auto plugin_id = required_text(arguments, "pluginId");
    if (!plugin_id)
        co_return std::unexpected(std::move(plugin_id).error());
    auto draft = co_await build_mcp_config_draft(*service, std::move(*plugin_id));
    if (!draft)
        co_return std::unexpected(as_app_error(mcp_import_validation_error("catalog_entry_unavailable")));
    co_return co_await first_call(std::move(service), tool_id, std::move(*draft));
}

asio::awaitable<Result<std::string>> build_mcp_config_draft(McpConfigImportService& service, std::string plugin_id)
{
    struct Row {
        std::string transport;
        std::optional<std::string> command;
        std::string args_json;
        std::string non_secret_inputs_json;
    };
    std::function<Result<std::optional<Row>>(storage::Connection&)> query =
        [plugin_id](storage::Connection& connection) -> Result<std::optional<Row>> {
        storage::json const params[] = {plugin_id};
        auto found = TRY(connection.query_row("SELECT transport, command, args_json, non_secret_inputs_json FROM "
                                              "mcp_plugin_configs WHERE plugin_id = ?",
                                              params));
        if (!found)
            return std::optional<Row>();
        return std::optional<Row>(Row{TRY(found->text("transport")), TRY(found->optional_text("command")),
                                      TRY(found->text("args_json")), TRY(found->text("non_secret_inputs_json"))});
    };
    auto read = co_await service.storage()->read<std::optional<Row>>(std::move(query));
    auto row = CO_TRY(std::move(read));
    if (!row)
        co_return std::unexpected(AppError::validation("MCP catalog entry not found"));
    auto inputs = parse_json_text(row->non_secret_inputs_json);
    json entry = json::object();
    if (row->transport == "stdio") {
        auto args = parse_json_text(row->args_json);
        if (!row->command || !args || !args->is_array())
            co_return std::unexpected(AppError::validation("MCP catalog entry has no launch command"));
        entry["command"] = *row->command;
        entry["args"] = *args;
        if (inputs && inputs->is_object() && inputs->contains("cwd") && inputs->at("cwd").is_string())
            entry["cwd"] = inputs->at("cwd");
    } else {
        if (!inputs || !inputs->is_object() || !inputs->contains("remote_url") || !inputs->at("remote_url").is_string())
            co_return std::unexpected(AppError::validation("MCP catalog entry has no address"));
        entry["url"] = inputs->at("remote_url");
        entry["type"] = row->transport;
        entry["headers"] = {{"Authorization", "${MCP_AUTHORIZATION}"}};
    }
    json document = {{"mcpServers", {{plugin_id, std::move(entry)}}}};
    co_return document.dump(2);
}

asio::awaitable<Result<void>> register_mcp_install_tools(tools::ToolRegistry& registry,
                                                        std::shared_ptr<McpConfigImportService> service)
{
    auto config = co_await register_one(registry, service, mcp_install_config_tool, config_description, "mcpJson",
                                        config_examples);
    CO_TRY(config);
    co_return co_await register_one(registry, service, mcp_install_catalog_tool, catalog_description, "pluginId",
                                    catalog_examples);
}

} // namespace tarvex::mcp
