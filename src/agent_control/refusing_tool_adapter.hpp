#pragma once
// The host-tool handler of a helper that runs outside code (a package operation, a provider
// sign-in): it offers no tools and refuses every call, so nothing it starts reaches the host's
// tools.

#include "agent_control/handlers.hpp"

namespace tarvex::agent_control {

class RefusingToolAdapter final : public HostToolAdapter {
public:
    Task<std::vector<HostToolEntry>> list_host_tool_catalog() override;
    std::optional<std::uint64_t> catalog_generation() const override { return 0; }
    // securityViolation, which the channel answers as "forbidden".
    Task<json> execute_host_tool(std::string name, std::string call_id, json arguments, bool approval_granted) override;
    Task<bool> cancel_host_tool_call(std::string call_id) override;
};

} // namespace tarvex::agent_control
