#include "mcp/oauth/mcp_oauth_record.hpp"

#include <functional>

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "core/json_read.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view record_query =
    "SELECT authorization_server_url, client_id, granted_scopes_json, has_client_secret, metadata_json "
    "FROM mcp_oauth_credentials WHERE plugin_id = ?1 LIMIT 1";

std::vector<std::string> parse_scopes(std::string const& text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<std::string> scopes;
    for (auto const& scope : *parsed) {
        if (!scope.is_string())
            return {};
        scopes.push_back(scope.get<std::string>());
    }
    return scopes;
}

Result<std::optional<McpOAuthRecord>> read_record(storage::Connection& connection, std::string const& plugin_id)
{
    std::vector<json> params{plugin_id};
    auto row = TRY(connection.query_row(record_query, params));
    if (!row)
        return std::optional<McpOAuthRecord>();
    McpOAuthRecord record;
    record.granted_scopes = parse_scopes(TRY(row->text("granted_scopes_json")));
    record.authorization_server_url = TRY(row->text("authorization_server_url"));
    record.client_id = TRY(row->text("client_id"));
    record.has_client_secret = TRY(row->integer("has_client_secret")) != 0;
    auto metadata = row->text("metadata_json");
    record.metadata_json = metadata ? std::move(*metadata) : std::string("{}");
    return std::optional<McpOAuthRecord>(std::move(record));
}

} // namespace

nlohmann::ordered_json mcp_oauth_status_json(McpOAuthStatus const& status)
{
    nlohmann::ordered_json out;
    out["pluginId"] = status.plugin_id;
    out["status"] = status.status;
    out["scopes"] = status.scopes;
    return out;
}

boost::asio::awaitable<Result<std::optional<McpOAuthRecord>>>
load_mcp_oauth_record(storage::StorageEngine const& storage, std::string plugin_id)
{
    std::function<Result<std::optional<McpOAuthRecord>>(storage::Connection&)> query =
        [plugin_id](storage::Connection& connection) { return read_record(connection, plugin_id); };
    auto read = co_await storage.read<std::optional<McpOAuthRecord>>(std::move(query));
    if (!read)
        co_return std::unexpected(with_display_message(read.error()));
    co_return std::move(*read);
}

boost::asio::awaitable<Result<void>>
execute_mcp_oauth_write(storage::StorageEngine const& storage, std::string sql, std::vector<json> params)
{
    auto written = co_await storage.writer().exec_raw_with_params(std::move(sql), std::move(params));
    if (!written)
        co_return std::unexpected(with_display_message(written.error()));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<McpOAuthStatus>>
compute_mcp_oauth_status(Runtime& runtime, storage::StorageEngine const& storage, std::shared_ptr<SecretStore> store,
                         std::string plugin_id)
{
    auto record = co_await load_mcp_oauth_record(storage, plugin_id);
    if (!record)
        co_return std::unexpected(std::move(record).error());
    if (!*record)
        co_return McpOAuthStatus{plugin_id, "none", {}};
    auto tokens = new_mcp_oauth_token_store(std::move(store), plugin_id);
    auto load = [&tokens] { return tokens.load(); };
    auto loaded = co_await run_blocking(runtime, std::move(load));
    if (!loaded)
        // The protocol client shows a token-store failure as its internal error.
        co_return std::unexpected(with_message_prefix("读取 OAuth 凭证失败: Internal error: ", loaded.error()));
    bool const usable = loaded->has_value() && mcp_oauth_tokens_usable(**loaded);
    co_return McpOAuthStatus{plugin_id, usable ? "authorized" : "expired_needs_reauth",
                             std::move((*record)->granted_scopes)};
}

boost::asio::awaitable<Result<McpOAuthStatus>>
revoke_mcp_oauth(Runtime& runtime, storage::StorageEngine const& storage, std::shared_ptr<SecretStore> store,
                 McpOAuthDisconnect disconnect, std::string plugin_id)
{
    auto disconnected = co_await disconnect(plugin_id);
    if (!disconnected)
        co_return std::unexpected(with_message_prefix("取消授权前断开插件失败，请重试: ", disconnected.error()));
    auto tokens = new_mcp_oauth_token_store(store, plugin_id);
    auto account = mcp_oauth_secret_account(plugin_id);
    auto clear = [&tokens, &store, &account]() -> Result<void> {
        TRY(tokens.clear());
        // A stale client secret is harmless without tokens; its removal may fail.
        (void)store->delete_secret(account);
        return {};
    };
    auto cleared = co_await run_blocking(runtime, std::move(clear));
    if (!cleared)
        co_return std::unexpected(with_message_prefix("清除 OAuth 凭证失败: Internal error: ", cleared.error()));
    // Named locals: g++ 12 cannot keep a literal or a braced list alive across the co_await.
    std::string delete_row = "DELETE FROM mcp_oauth_credentials WHERE plugin_id = ?1";
    std::vector<json> row_params{plugin_id};
    auto row_deleted = co_await execute_mcp_oauth_write(storage, std::move(delete_row), std::move(row_params));
    if (!row_deleted)
        co_return std::unexpected(std::move(row_deleted).error());
    // After a revoke the plugin is no longer installed either.
    std::string delete_config = "DELETE FROM mcp_plugin_configs WHERE plugin_id = ?1";
    std::vector<json> config_params{plugin_id};
    auto config_deleted = co_await execute_mcp_oauth_write(storage, std::move(delete_config), std::move(config_params));
    if (!config_deleted)
        co_return std::unexpected(std::move(config_deleted).error());
    co_return McpOAuthStatus{std::move(plugin_id), "none", {}};
}

} // namespace tarvex::mcp
