/*
 * Brings the MCP servers declared by a bundle into service and takes them out again, keeping the
 * stored row, the secrets and the live connection in step. activate_bundle_mcp removes the servers
 * that are no longer declared, then handles each remaining one in turn: secrets first, then the
 * row, then for a ready server a connection staged, recorded as enabled and made live by
 * run_bundle_mcp_activation. A server that cannot connect is left marked as needing configuration
 * and the others go on, while a failure to read or write storage ends the whole pass. The
 * manager's mutex is shared by all steps that touch live connections, so no caller may hold it
 * while starting an activation.
 */
#include "mcp/lifecycle/bundle_mcp.hpp"

// (1) A bundle row becomes 'enabled' only through the guarded statement: while it is still the
//     'draft' this activation wrote, under its own name and for the same owner. A row another
//     bundle took over, or one removed or changed since, is never marked by this activation.
// (2) run_bundle_mcp_activation holds the manager's mutex from discovery to its return, so its
//     staging, durable step and activation never interleave with another manager operation.
//     activate_bundle_mcp takes that mutex only briefly and never while a task runs.
// (3) A rollback failure never hides the first failure: its text follows a fixed joiner.

#include <algorithm>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/error_retell.hpp"
#include "core/runtime.hpp"
#include "mcp/lifecycle/mcp_connector_credentials.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

using nlohmann::json;
using installed_plugins::BundleMcpServer;

namespace {

namespace asio = boost::asio;

// The fourteen placeholders are filled by position from the list in upsert_bundle_mcp_config, so a
// column added here needs its value at the same place there. On a conflict, permissions_json and
// source_urls_json are absent from the update list and keep what the row already holds, whereas
// tool_count goes back to 0 and the status and error are replaced.
constexpr std::string_view upsert_statement =
    "INSERT INTO mcp_plugin_configs (\n"
    "            plugin_id, server_name, display_name, description, category, provider,\n"
    "            official_status, auth_type, permissions_json, source_urls_json, install_notes,\n"
    "            transport, command, args_json, env_credential_refs, non_secret_inputs_json,\n"
    "            approval_policy, risk_level, status, auto_connect, tool_count, last_error,\n"
    "            source_kind, updated_at\n"
    "        ) VALUES (?, ?, ?, ?, 'bundle', ?, 'bundle', ?, '[]', '[]', ?, ?, ?, ?, ?, ?,\n"
    "                  'all_ask', 'high', ?, 1, 0, ?, 'bundle', datetime('now'))\n"
    "        ON CONFLICT(plugin_id) DO UPDATE SET\n"
    "            server_name = excluded.server_name,\n"
    "            display_name = excluded.display_name,\n"
    "            description = excluded.description,\n"
    "            category = excluded.category,\n"
    "            provider = excluded.provider,\n"
    "            official_status = excluded.official_status,\n"
    "            auth_type = excluded.auth_type,\n"
    "            install_notes = excluded.install_notes,\n"
    "            transport = excluded.transport,\n"
    "            command = excluded.command,\n"
    "            args_json = excluded.args_json,\n"
    "            env_credential_refs = excluded.env_credential_refs,\n"
    "            non_secret_inputs_json = excluded.non_secret_inputs_json,\n"
    "            approval_policy = excluded.approval_policy,\n"
    "            risk_level = excluded.risk_level,\n"
    "            status = excluded.status,\n"
    "            auto_connect = excluded.auto_connect,\n"
    "            tool_count = 0,\n"
    "            last_error = excluded.last_error,\n"
    "            source_kind = excluded.source_kind,\n"
    "            updated_at = datetime('now')";

// A row with no recorded owner never matches, because json_extract then gives NULL and NULL = ? is
// not true in SQL. The parameters are the tool count, the plugin id twice (it is also the server
// name) and the owner.
constexpr std::string_view guarded_enable_statement = // (1)
    "UPDATE mcp_plugin_configs\n"
    "                    SET status = 'enabled', last_error = NULL, tool_count = ?,\n"
    "                        enabled_at = datetime('now'), updated_at = datetime('now')\n"
    "                  WHERE plugin_id = ? AND server_name = ? AND status = 'draft'\n"
    "                    AND json_extract(\n"
    "                        non_secret_inputs_json,\n"
    "                        '$.bundle_owner_plugin_id'\n"
    "                    ) = ?";

constexpr std::string_view bundle_description =
    "由 Bundle 托管的 MCP 服务器；其配置和密钥只由 Tarvex 自身的 MCP 状态机保存。";
constexpr std::string_view bundle_install_notes = "由 Bundle 导入；停用或卸载 Bundle 时只清理该托管条目。";

std::string_view auth_type_text(installed_plugins::BundleMcpAuthKind kind)
{
    switch (kind) {
    case installed_plugins::BundleMcpAuthKind::ApiKey:
        return "api_key";
    case installed_plugins::BundleMcpAuthKind::OAuth:
        return "oauth";
    // Leaves the switch for the shared "none" below, which also covers a value outside the
    // enumeration.
    case installed_plugins::BundleMcpAuthKind::None:
        break;
    }
    return "none";
}

// Compact JSON; text that is not UTF-8 fails here rather than in the row.
Result<std::string> compact(json const& value)
{
    try {
        return value.dump();
    } catch (json::exception const& error) {
        return std::unexpected(AppError::serialization(fmt::format("序列化错误: {}", error.what())));
    }
}

bool is_managed_browser(BundleMcpServer const& server)
{
    return std::holds_alternative<installed_plugins::BundleMcpManagedBrowserConnector>(server.readiness);
}

// The owner recorded in a row's inputs, when it is a text.
std::optional<std::string> recorded_owner(McpLaunchConfig const& config)
{
    auto const& inputs = config.non_secret_inputs;
    if (!inputs.is_object())
        return std::nullopt;
    // An absent owner and one that is not a text both give an empty optional. It compares unequal
    // to every string, so the caller's ownership test refuses such a row without a separate check.
    auto found = inputs.find("bundle_owner_plugin_id");
    if (found == inputs.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Runs the activation task on the runtime as a task of its own and waits for its end, so that
// a fault inside it stays this server's failure.
asio::awaitable<Result<void>> run_activation_task(std::shared_ptr<storage::StorageEngine> storage,
                                                      std::shared_ptr<McpConnectionManager> manager,
                                                      McpServerConfig config, BundleMcpServer server)
{
    // Must be taken before the next line, which moves the storage pointer away.
    auto& io = storage->runtime().io();
    auto task = run_bundle_mcp_activation(std::move(storage), std::move(manager), std::move(config), std::move(server));
    // With as_tuple an exception thrown in the task arrives as the first element instead of being
    // rethrown here. The second element is then meaningless, so the exception is tested first. The
    // task takes its arguments by value and owns them for as long as it runs.
    auto ended = co_await asio::co_spawn(io, std::move(task), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(ended))
        co_return std::unexpected(AppError::internal("Bundle MCP activation task failed: " + exception_text(std::get<0>(ended))));
    co_return std::move(std::get<1>(ended));
}

// Unregisters a server that was live when the activation began: it now needs configuration.
asio::awaitable<Result<void>> take_out_of_service(McpConnectionManager& manager, std::string const& plugin_id,
                                                      std::vector<std::string> const& live_names)
{
    // live_names is the list taken at the start of the pass. A server not on it had nothing to
    // unregister, so the call succeeds without taking the mutex.
    if (std::find(live_names.begin(), live_names.end(), plugin_id) == live_names.end())
        co_return Result<void>{};
    auto locked = co_await take_mcp_lock(manager.mutex);
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    auto removed = co_await unregister_mcp_server(manager, plugin_id);
    if (!removed)
        co_return std::unexpected(with_display_message(removed.error()));
    co_return Result<void>{};
}

// One declared server other than the managed browser: its secrets, its row, and for a ready
// one the activation task. True when it is live afterwards; a failure ends the activation.
asio::awaitable<Result<bool>> activate_bundle_server(McpLifecycleServices const& services,
                                                         std::optional<ManagedNpxLaunch> const& launch,
                                                         std::vector<std::string> const& live_names,
                                                         BundleMcpServer const& server)
{
    auto& storage = *services.storage;
    auto const& plugin_id = server.mcp_plugin_id;
    auto existing = co_await load_mcp_launch_config(storage, plugin_id);
    if (!existing)
        co_return std::unexpected(std::move(existing).error());
    // Starts from the references already stored, so activating again does not lose a secret given
    // earlier. If the row refers to a secret for API_KEY and the bundle declares API_KEY with a
    // placeholder, the loop below skips it and the old reference stays; a real value replaces it.
    auto refs = *existing ? (*existing)->env_credential_refs : std::map<std::string, std::string>{};

    // Ascending by name, as the map holds them. A placeholder is a value still to be given.
    for (auto const& entry : server.env) {
        if (installed_plugins::is_placeholder_value(entry.second))
            continue;
        // The key depends only on the variable's name, so a later activation addresses the same
        // stored credential. refs itself is keyed by the plain name, which is what the launch
        // needs.
        auto key = bundle_env_credential_key(entry.first);
        auto stored = co_await store_mcp_connector_credential(services.secrets, plugin_id, std::move(key),
                                                              entry.second, storage);
        if (!stored)
            co_return std::unexpected(std::move(stored).error());
        refs[entry.first] = std::move(*stored);
    }
    if (server.bearer) {
        // Referenced as "AUTHORIZATION": the launch sends that secret as the bearer.
        std::string key = "bundle_bearer";
        auto stored = co_await store_mcp_connector_credential(services.secrets, plugin_id, std::move(key),
                                                              *server.bearer, storage);
        if (!stored)
            co_return std::unexpected(std::move(stored).error());
        refs["AUTHORIZATION"] = std::move(*stored);
    }

    json inputs = json::object();
    inputs["bundle_owner_plugin_id"] = server.owner_plugin_id;
    inputs["bundle_declared_name"] = server.declared_name;
    if (server.url)
        inputs["remote_url"] = *server.url;
    // A working directory has meaning only for a child process, so one declared on a remote server
    // is not recorded.
    if (server.working_dir && server.transport == installed_plugins::BundleMcpTransport::Stdio)
        inputs["cwd"] = *server.working_dir;

    McpLaunchConfig config;
    config.plugin_id = plugin_id;
    // The server name equals the plugin id. The guarded enable statement binds the id for both
    // columns, so a different name here would keep the row from ever being enabled.
    config.server_name = plugin_id;
    config.transport = server.transport == installed_plugins::BundleMcpTransport::StreamableHttp ? "http" : "stdio";
    config.args = server.args;
    config.status = "draft";
    config.command = server.command;
    config.env_credential_refs = std::move(refs);
    config.tool_count = 0;
    config.auto_connect = true;

    // Stays empty for a ready server. Otherwise it holds the text stored as the row's last_error,
    // and its presence alone decides which of the two paths below is taken.
    std::optional<std::string> not_ready;
    if (auto const* missing = std::get_if<installed_plugins::BundleMcpMissingInputs>(&server.readiness)) {
        inputs["bundle_missing_inputs"] = missing->names;
        not_ready = std::string(bundle_mcp_missing_inputs_text);
    } else if (auto const* needs = std::get_if<installed_plugins::BundleMcpNeedsConfiguration>(&server.readiness)) {
        not_ready = needs->reason;
    }
    // Only now are the inputs complete: the names of missing values are added just above, and
    // would be lost if the object were moved into the configuration earlier.
    config.non_secret_inputs = std::move(inputs);
    if (not_ready) {
        std::string status = "needs_config";
        auto written = co_await upsert_bundle_mcp_config(storage, server, config, std::move(status), not_ready);
        if (!written)
            co_return std::unexpected(std::move(written).error());
        // The row is written before the live server is unregistered, so if this step fails the row
        // already says that configuration is needed.
        auto removed = co_await take_out_of_service(*services.manager, plugin_id, live_names);
        if (!removed)
            co_return std::unexpected(std::move(removed).error());
        co_return false;
    }

    // The status has to be "draft" at this point, since the guarded enable statement matches no
    // other. Activating a server that is already enabled therefore passes through draft as well.
    std::string draft = "draft";
    std::optional<std::string> no_error;
    auto drafted = co_await upsert_bundle_mcp_config(storage, server, config, std::move(draft), std::move(no_error));
    if (!drafted)
        co_return std::unexpected(std::move(drafted).error());
    // The connection is built from the row as stored, not from the values in memory, so what gets
    // started is what was saved. The reading also shows whether the row was removed or given to
    // another owner since it was written.
    auto reread = co_await load_mcp_launch_config(storage, plugin_id);
    if (!reread)
        co_return std::unexpected(std::move(reread).error());
    if (!*reread)
        co_return std::unexpected(AppError::validation("Bundle MCP " + plugin_id + " 的持久化配置在激活前消失"));
    if (recorded_owner(**reread) != server.owner_plugin_id)
        co_return std::unexpected(AppError::validation("Bundle MCP " + plugin_id + " 的持久化所有权在激活前发生变化"));

    // Collects the failures that belong to this server alone, from building the connection or from
    // the task. They are written to its row below and reported as false, so one server that does
    // not start does not stop the rest.
    Result<void> outcome;
    auto server_config = co_await build_mcp_connection_spec(storage, services.secrets, **reread, launch);
    if (!server_config) {
        outcome = std::unexpected(std::move(server_config).error());
    } else {
        auto task = run_activation_task(services.storage, services.manager, std::move(*server_config), server);
        outcome = co_await std::move(task);
    }
    if (outcome)
        co_return true;
    // Runs after the task has ended and released the mutex. If going live failed,
    // run_bundle_mcp_activation has put the row back to draft, and this step replaces that with
    // needs_config and the reason.
    std::string status = "needs_config";
    std::optional<std::string> last_error = outcome.error().message();
    auto marked = co_await update_mcp_plugin_status(storage, plugin_id, std::move(status), std::move(last_error), 0);
    if (!marked)
        co_return std::unexpected(std::move(marked).error());
    co_return false;
}

} // namespace

bool is_bundle_mcp_plugin_id(std::string_view plugin_id)
{
    // The prefix is seven characters long, and "bundle-" with nothing after it is accepted.
    return plugin_id.size() >= 7 && plugin_id.starts_with("bundle-");
}

std::string bundle_env_credential_key(std::string_view name)
{
    // The digest gives a key of fixed length and plain characters whatever the variable is called:
    // 11 characters of prefix and the first 16 hex digits, 27 in all. The same name always gives
    // the same key, so changing the scheme would part existing rows from their stored secrets.
    auto const digest = sha256(name);
    return "bundle_env_" + hex_lower(digest).substr(0, 16);
}

asio::awaitable<Result<void>> upsert_bundle_mcp_config(storage::StorageEngine const& storage,
                                                           BundleMcpServer const& server,
                                                           McpLaunchConfig const& config, std::string status,
                                                           std::optional<std::string> last_error)
{
    // All the JSON is encoded before the statement is built, so a value that cannot be encoded
    // leaves the row as it was.
    auto inputs = compact(config.non_secret_inputs);
    if (!inputs)
        co_return std::unexpected(std::move(inputs).error());
    auto args = compact(json(config.args));
    if (!args)
        co_return std::unexpected(std::move(args).error());
    json refs_object = json::object();
    for (auto const& ref : config.env_credential_refs)
        refs_object[ref.first] = ref.second;
    auto refs = compact(refs_object);
    if (!refs)
        co_return std::unexpected(std::move(refs).error());

    // The order follows the placeholders of upsert_statement. The status comes from the argument,
    // not from config.status, and auto_connect and tool_count are fixed in the SQL, so those three
    // fields of the configuration have no effect here. An absent command or error is stored as
    // NULL.
    std::vector<json> params = {
        config.plugin_id,
        config.server_name,
        server.owner_plugin_id + " / " + server.declared_name,
        bundle_description,
        "bundle:" + server.owner_plugin_id,
        auth_type_text(server.auth_kind),
        bundle_install_notes,
        config.transport,
        config.command ? json(*config.command) : json(nullptr),
        std::move(*args),
        std::move(*refs),
        std::move(*inputs),
        std::move(status),
        last_error ? json(std::move(*last_error)) : json(nullptr),
    };
    std::string sql(upsert_statement);
    co_return co_await execute_mcp_market_write(storage, std::move(sql), std::move(params));
}

asio::awaitable<Result<void>> run_bundle_mcp_activation(std::shared_ptr<storage::StorageEngine> storage,
                                                            std::shared_ptr<McpConnectionManager> manager,
                                                            McpServerConfig config, BundleMcpServer server)
{
    auto locked = co_await take_mcp_lock(manager->mutex); // (2)
    if (!locked)
        co_return std::unexpected(std::move(locked).error());

    auto staged = co_await prepare_mcp_replacement(*manager, std::move(config));
    if (!staged)
        co_return std::unexpected(with_display_message(staged.error()));
    // Checked before the durable step, so a server that offers no tools never has its row marked
    // enabled.
    if (staged->tool_count == 0) {
        auto rolled_back = co_await rollback_mcp_replacement(*manager, std::move(*staged));
        if (!rolled_back)
            co_return std::unexpected(with_display_message(rolled_back.error()));
        co_return std::unexpected(AppError::validation(std::string(mcp_zero_tools_text)));
    }

    // Refers into this coroutine's own copy of the server, so it stays valid across the
    // suspensions below.
    auto const& plugin_id = server.mcp_plugin_id;
    std::vector<storage::SqlStatement> statements = {
        {std::string(guarded_enable_statement), {staged->tool_count, plugin_id, plugin_id, server.owner_plugin_id}}};
    // Index 0 is the guarded update above. An update that matches no row is no SQL error, so it
    // has to be named here for a failed guard to count as a failure and lead to the rollback.
    std::vector<std::size_t> must_change = {0};
    auto writer = storage->writer();
    auto written = co_await writer.exec_transaction_checked(std::move(statements), std::move(must_change)); // (1)
    if (!written) {
        // The text is taken first so that the rollback's own failure can be appended to it; the
        // returned error is still built from the write's error.
        auto text = format_app_error(written.error());
        auto rolled_back = co_await rollback_mcp_replacement(*manager, std::move(*staged));
        if (!rolled_back)
            text += "; MCP runtime rollback failed: " + format_app_error(rolled_back.error()); // (3)
        co_return std::unexpected(with_message(written.error(), std::move(text)));
    }

    // The row is already enabled at this point. The staged connection is handed over to the call,
    // so on failure there is nothing left here to roll back but the row, which returns to draft
    // with no error and a tool count of 0.
    auto activated = co_await activate_mcp_connection(*manager, std::move(*staged));
    if (!activated) {
        auto text = format_app_error(activated.error());
        std::string draft = "draft";
        std::optional<std::string> no_error;
        auto reset = co_await update_mcp_plugin_status(*storage, plugin_id, std::move(draft), std::move(no_error), 0);
        if (!reset)
            text += "; Bundle MCP durable rollback failed: " + reset.error().message(); // (3)
        co_return std::unexpected(with_message(activated.error(), std::move(text)));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::string>>>
activate_bundle_mcp(McpLifecycleServices services, McpLaunchResolver resolve_launch,
                    std::vector<BundleMcpServer> servers, std::vector<std::string> previous_ids)
{
    // The row, secrets and live server of an id outside "bundle-" belong to another plugin; the
    // installation never hands one, and nothing is touched when it does.
    for (auto const& server : servers)
        if (!is_managed_browser(server) && !is_bundle_mcp_plugin_id(server.mcp_plugin_id))
            co_return std::unexpected(AppError::invalid_input("Bundle MCP 插件 ID 必须以 bundle- 开头: " + server.mcp_plugin_id));

    // Ids still declared, which the loop below must not remove. With previous ids bundle-a and
    // bundle-b and only bundle-b declared now, bundle-a is removed and bundle-b keeps its row and
    // secrets until it is activated again. The removals come before any activation, so a failure
    // here starts nothing new.
    std::set<std::string, std::less<>> current;
    for (auto const& server : servers)
        if (is_bundle_mcp_plugin_id(server.mcp_plugin_id))
            current.insert(server.mcp_plugin_id);
    for (auto const& id : previous_ids) {
        if (current.contains(id))
            continue;
        auto removed = co_await remove_mcp_plugin(services, id);
        if (!removed)
            co_return std::unexpected(std::move(removed).error());
    }

    // Resolved once and shared by all servers of the pass. It stays empty when no resolver was
    // given or when the resolver has nothing to offer.
    std::optional<ManagedNpxLaunch> launch;
    if (resolve_launch)
        launch = co_await resolve_launch();

    std::vector<std::string> live_names;
    {
        // The inner block releases the mutex before the loop. The activation task and
        // take_out_of_service take the same mutex, so holding it any longer would make them wait
        // for their own caller.
        auto locked = co_await take_mcp_lock(services.manager->mutex);
        if (!locked)
            co_return std::unexpected(std::move(locked).error());
        live_names = co_await list_mcp_server_names(*services.manager);
    }

    std::vector<std::string> result;
    for (auto const& server : servers) {
        if (is_managed_browser(server)) {
            // The managed browser gets no row, secret or task here; its source key is simply
            // listed.
            result.emplace_back("mcp:playwright");
            continue;
        }
        auto handled = co_await activate_bundle_server(services, launch, live_names, server);
        // Servers handled before this point keep their rows and connections: the pass ends without
        // undoing them.
        if (!handled)
            co_return std::unexpected(std::move(handled).error());
        if (*handled)
            result.push_back(mcp_tool_source_key(server.mcp_plugin_id));
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. Two browser
    // entries, for example, end up as a single "mcp:playwright", and the result no longer follows
    // the order of declaration.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    co_return result;
}

asio::awaitable<Result<void>> remove_bundle_mcp(McpLifecycleServices services, std::vector<std::string> plugin_ids)
{
    // Removes in the given order and stops at the first failure, leaving the later ids untouched
    // and the earlier ones removed. An empty list succeeds at once.
    for (auto const& id : plugin_ids) {
        auto removed = co_await remove_mcp_plugin(services, id);
        if (!removed)
            co_return removed;
    }
    co_return Result<void>{};
}

} // namespace tarvex::mcp
