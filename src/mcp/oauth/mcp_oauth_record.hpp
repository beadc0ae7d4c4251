#pragma once
// The non-secret OAuth row of a remote MCP plugin (table mcp_oauth_credentials), its writes, and
// the status rule that combines it with the tokens in the secret store. Failures are plain texts:
// the OAuth commands hand them to the front-end as they are.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::mcp {

struct McpOAuthRecord {
    std::string authorization_server_url;
    std::string client_id;
    std::vector<std::string> granted_scopes; // empty when the stored list does not parse
    bool has_client_secret = false;
    std::string metadata_json; // "{}" when unreadable
};

// "none", "authorized" or "expired_needs_reauth".
struct McpOAuthStatus {
    std::string plugin_id;
    std::string status;
    std::vector<std::string> scopes;
};

// {"pluginId", "status", "scopes"} in this order.
[[nodiscard]] nlohmann::ordered_json mcp_oauth_status_json(McpOAuthStatus const& status);

[[nodiscard]] boost::asio::awaitable<Result<std::optional<McpOAuthRecord>>>
load_mcp_oauth_record(storage::StorageEngine const& storage, std::string plugin_id);

// One statement through the write actor.
[[nodiscard]] boost::asio::awaitable<Result<void>>
execute_mcp_oauth_write(storage::StorageEngine const& storage, std::string sql, std::vector<nlohmann::json> params);

// The row decides "none"; otherwise the stored tokens decide. Secret-store calls run on the
// runtime's blocking pool.
[[nodiscard]] boost::asio::awaitable<Result<McpOAuthStatus>>
compute_mcp_oauth_status(Runtime& runtime, storage::StorageEngine const& storage, std::shared_ptr<SecretStore> store,
                         std::string plugin_id);

// Ends the plugin's live connection before its credentials go; a failure text stops the revoke.
using McpOAuthDisconnect = std::function<boost::asio::awaitable<Result<void>>(std::string plugin_id)>;

// Disconnects, clears the tokens, drops the client secret (its failure ignored), deletes the
// OAuth row and the plugin's configuration row, in this order; the first failure ends it with
// what was done so far left done. Answers status "none".
[[nodiscard]] boost::asio::awaitable<Result<McpOAuthStatus>>
revoke_mcp_oauth(Runtime& runtime, storage::StorageEngine const& storage, std::shared_ptr<SecretStore> store,
                 McpOAuthDisconnect disconnect, std::string plugin_id);

} // namespace tarvex::mcp
