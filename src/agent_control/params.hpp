#pragma once
// The parameter records of the control methods, their strict reader (map or array form) and
// the checks that run right after reading. Reader failures are serialization errors, failed
// checks validation errors with the texts below.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_control/handlers.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::agent_control {

struct ToolSearchParams {
    std::string query;
    std::uint64_t limit = 12;
};
struct ToolRouteParams {
    std::string prompt;
    std::vector<std::string> recent_user_prompts;
};
struct ToolCallParams {
    std::string name;
    std::string call_id;
    std::string capability_id;
    std::string schema_hash;
    bool approval_granted = false;
    json arguments;
};
struct ToolCancelParams {
    std::string call_id;
};
struct ToolApprovalDecisionParams {
    std::string name;
    std::string call_id;
    std::string capability_id;
    std::string schema_hash;
    bool approved = false;
    std::optional<std::string> context_id;
};
struct ListCredentialParams {
    std::vector<CredentialRoute> routes;
};
struct LeaseParams {
    std::string lease_id;
    std::optional<std::string> provider_id;
    std::optional<std::string> account_id;
};
struct CommitCredentialParams {
    std::string provider_id;
    std::string account_id;
    std::string lease_id;
    bool changed = false;
    std::optional<json> credential;
};

[[nodiscard]] Result<ToolSearchParams> read_tool_search_params(json const& params);
[[nodiscard]] Result<ToolRouteParams> read_tool_route_params(json const& params);
[[nodiscard]] Result<ToolCallParams> read_tool_call_params(json const& params);
[[nodiscard]] Result<ToolCancelParams> read_tool_cancel_params(json const& params);
[[nodiscard]] Result<ToolApprovalDecisionParams> read_tool_approval_decision_params(json const& params);
[[nodiscard]] Result<ProjectTrustUiPrompt> read_project_trust_prompt(json const& params);
[[nodiscard]] Result<ListCredentialParams> read_list_credential_params(json const& params);
[[nodiscard]] Result<CredentialRoute> read_route_params(json const& params);
[[nodiscard]] Result<LeaseParams> read_lease_params(json const& params);
[[nodiscard]] Result<CommitCredentialParams> read_commit_credential_params(json const& params);

// "tool search query is invalid"
[[nodiscard]] Result<void> check_tool_search_query(ToolSearchParams const& params);
// "tool route context is invalid"
[[nodiscard]] Result<void> validate_tool_route_context(ToolRouteParams const& params);
// "tool name and call id must not be empty"
[[nodiscard]] Result<void> check_tool_call_names(ToolCallParams const& params);
// "invalid host tool approval decision"
[[nodiscard]] Result<void> check_tool_approval_decision(ToolApprovalDecisionParams const& params);
// The cwd (an existing absolute directory), title, limits and UI method, in that order.
[[nodiscard]] Result<void> validate_project_trust_prompt(ProjectTrustUiPrompt const& prompt);
// "credential route must not be empty"
[[nodiscard]] Result<void> validate_credential_route(CredentialRoute const& route);
// "unsupported credential payload type" unless an object whose "type" is "api_key" or "oauth".
[[nodiscard]] Result<void> check_credential_payload_type(json const& credential);

// Blank: empty after trimming Unicode White_Space.
[[nodiscard]] bool is_blank(std::string_view text);

} // namespace tarvex::agent_control
