#pragma once
// The tool registry as the composer and the action worker use it: the capability list, the
// look-ups, the binding check and the tool run. The program's registry stands behind it; tests
// put one of chosen capabilities, failures and tools in its place.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::generative_ui {

class UiCapabilityRegistry {
public:
    virtual ~UiCapabilityRegistry() = default;

    // Every capability the registry offers, unavailable ones included.
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<tools::ExecutableToolNodeV1>>>
    list_tool_capabilities() = 0;
    // None when no such capability is registered or its source is withheld.
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<tools::ExecutableToolNodeV1>>>
    find_available_capability(std::string capability_id) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<tools::ResolvedCapabilityBinding>>
    resolve_capability_binding(tools::CapabilityBinding binding) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<tools::RegisteredTool>>>
    find_registered_tool(std::string name) = 0;
    // Dropping the operation before it ends abandons the run.
    [[nodiscard]] virtual boost::asio::awaitable<Result<tools::ToolExecutionResult>>
    execute_registered_tool(std::string name, std::string call_id, nlohmann::json input) = 0;
};

[[nodiscard]] std::shared_ptr<UiCapabilityRegistry> registry_capabilities(std::shared_ptr<tools::ToolRegistry> registry);

} // namespace tarvex::generative_ui
