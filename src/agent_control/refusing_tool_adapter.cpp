/*
 * Answers host-tool requests without touching any tool: an empty catalog, a security violation
 * carrying refusal_ for each execution, and false for each cancel.
 */
#include "agent_control/refusing_tool_adapter.hpp"

namespace tarvex::agent_control {

Task<std::vector<HostToolEntry>> RefusingToolAdapter::list_host_tool_catalog()
{
    co_return std::vector<HostToolEntry>{};
}

Task<json> RefusingToolAdapter::execute_host_tool(std::string, std::string, json, bool)
{
    co_return std::unexpected(AppError::security_violation(refusal_));
}

Task<bool> RefusingToolAdapter::cancel_host_tool_call(std::string)
{
    co_return false;
}

} // namespace tarvex::agent_control
