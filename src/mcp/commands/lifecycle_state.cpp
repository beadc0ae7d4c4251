#include "mcp/commands/lifecycle_state.hpp"

#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp::commands {

dispatch::CommandResult<McpLifecycleServices> lifecycle_services(dispatch::CommandContext& context)
{
    auto storage = TRY(context.state<storage::StorageEngine>("storage"));
    auto secrets = TRY(context.state<SecretStore>("secretStore"));
    auto manager = TRY(context.state<McpConnectionManager>("manager"));
    auto lock = TRY(context.state<McpLifecycleLock>("lifecycleLock"));
    return McpLifecycleServices{&lock->mutex, std::move(storage), std::move(secrets), std::move(manager)};
}

} // namespace tarvex::mcp::commands
