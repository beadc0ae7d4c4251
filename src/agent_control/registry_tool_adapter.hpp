#pragma once
// The host-tool adapter over the tool registry: the catalog the runtime sees (one entry per
// capability node, plus the supplied entries), checked execution under the session's
// permission mode with its audit row, cancellation, and the audit row of approval decisions.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_control/handlers.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::storage {
class WriteActorHandle;
}

namespace tarvex::agent_control {

struct RegistryToolAdapterOptions {
    std::vector<HostToolEntry> supplied_entries;
    std::optional<std::string> session_id; // none for package operations
    std::set<std::string> preferred_sources;
    std::shared_ptr<storage::WriteActorHandle const> audit_sink; // none: no audit rows
    config::ChatPermissionMode permission_mode = config::ChatPermissionMode::FullAccess;
};

// Sources "mcp:chrome", "mcp:playwright", any "chrome:..." and names "browser_..." are browser tools.
[[nodiscard]] bool is_browser_tool(std::string_view source, std::string_view name);
// One catalog entry of a node; none when no source id can be found for it.
[[nodiscard]] std::optional<HostToolEntry> classify_host_tool_capability(
    tools::ExecutableToolNodeV1 const& node, std::map<std::string, tools::RegisteredTool, std::less<>> const& registered,
    std::set<std::string> const& preferred_sources);
// The tool's result as the runtime reads it: {"result": {"content", "details", "isError"}}.
[[nodiscard]] json host_tool_result(tools::ToolExecutionResult const& outcome);

class RegistryToolAdapter final : public HostToolAdapter, public std::enable_shared_from_this<RegistryToolAdapter> {
public:
    RegistryToolAdapter(Runtime& runtime, std::shared_ptr<tools::ToolRegistry> registry, RegistryToolAdapterOptions options);

    Task<std::vector<HostToolEntry>> list_host_tool_catalog() override;
    // The registry's: the supplied entries and the options never change.
    std::optional<std::uint64_t> catalog_generation() const override;
    Task<json> execute_host_tool(std::string name, std::string call_id, json arguments, bool approval_granted) override;
    Task<bool> record_tool_approval_decision(std::string name, std::string call_id, std::string capability_id,
                                             std::string schema_hash, std::optional<std::string> context_id,
                                             bool approved) override;
    Task<bool> cancel_host_tool_call(std::string call_id) override;

private:
    struct RunningCall;
    Runtime& runtime_;
    std::shared_ptr<tools::ToolRegistry> registry_;
    RegistryToolAdapterOptions options_;
    std::mutex running_mutex_; // held only to enter, find or remove one call
    std::map<std::string, std::shared_ptr<RunningCall>> running_;
};

} // namespace tarvex::agent_control
