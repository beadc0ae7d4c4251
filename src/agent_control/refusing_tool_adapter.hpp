#pragma once
// The host-tool handler of a helper that runs outside code (a package operation, a provider
// sign-in): it offers no tools and refuses every call, so nothing it starts reaches the host's
// tools.

#include <string>

#include "agent_control/handlers.hpp"

namespace tarvex::agent_control {

class RefusingToolAdapter : public HostToolAdapter {
public:
    RefusingToolAdapter() = default;
    // The refusal's own text, for the helper's logs; the channel answers only "forbidden".
    explicit RefusingToolAdapter(std::string refusal) : refusal_(std::move(refusal)) {}
    Task<std::vector<HostToolEntry>> list_host_tool_catalog() override;
    std::optional<std::uint64_t> catalog_generation() const override { return 0; }
    // securityViolation, which the channel answers as "forbidden".
    Task<json> execute_host_tool(std::string name, std::string call_id, json arguments, bool approval_granted) override;
    Task<bool> cancel_host_tool_call(std::string call_id) override;

private:
    std::string refusal_ = "host tools are not available to this helper";
};

} // namespace tarvex::agent_control
