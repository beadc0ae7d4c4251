#pragma once
// An MCP plugin's connector credentials: the secret in the credential store, its locator (never
// the secret) in connector_credentials.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"

namespace tarvex::storage {
class StorageEngine;
} // namespace tarvex::storage

namespace tarvex::mcp {

// "mcp:" + plugin id + ":" + input key.
[[nodiscard]] std::string mcp_connector_credential_id(std::string_view plugin_id, std::string_view input_key);
// The secret into the credential store, its locator into connector_credentials; the id.
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
store_mcp_connector_credential(std::shared_ptr<SecretStore> secrets, std::string plugin_id, std::string input_key,
                               std::string secret, storage::StorageEngine const& storage);

} // namespace tarvex::mcp
