#include "mcp/lifecycle/mcp_connector_credentials.hpp"

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "mcp/lifecycle/mcp_plugin_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

using nlohmann::json;

std::string mcp_connector_credential_id(std::string_view plugin_id, std::string_view input_key)
{
    return fmt::format("mcp:{}:{}", plugin_id, input_key);
}

boost::asio::awaitable<Result<std::string>>
store_mcp_connector_credential(std::shared_ptr<SecretStore> secrets, std::string plugin_id, std::string input_key,
                               std::string secret, storage::StorageEngine const& storage)
{
    auto id = mcp_connector_credential_id(plugin_id, input_key);
    auto write = [&secrets, &id, &secret] { return secrets->set_secret(id, secret); };
    auto written = co_await run_blocking(storage.runtime(), std::move(write));
    if (!written)
        co_return std::unexpected(with_display_message(written.error()));
    nlohmann::ordered_json locator;
    locator["account"] = id;
    locator["key"] = input_key;
    locator["plugin_id"] = plugin_id;
    locator["provider"] = "system_keyring";
    locator["service"] = mcp_secret_service;
    std::string sql = "INSERT INTO connector_credentials (id, connector, encrypted_data, created_at, updated_at)\n"
                      "VALUES (?, ?, ?, datetime('now'), datetime('now'))\n"
                      "ON CONFLICT(id) DO UPDATE SET connector = excluded.connector, "
                      "encrypted_data = excluded.encrypted_data, updated_at = datetime('now')";
    std::vector<json> params = {id, "mcp:" + plugin_id, locator.dump()};
    auto stored = co_await execute_mcp_market_write(storage, std::move(sql), std::move(params));
    if (!stored)
        co_return std::unexpected(std::move(stored).error());
    co_return id;
}

} // namespace tarvex::mcp
