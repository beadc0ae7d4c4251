#pragma once
// The records of a session binding: the request the front end and the other callers send, the
// permission mode it carries, the identity of one runtime process and the binding's result.

#include "agent_runtime/process_key.hpp"
#include "agent_runtime/launch_config.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "llm/provider/route.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::agent_runtime {

struct SessionBindRequest {
    std::string session_id;
    llm::provider::ModelRoute model_route;
    std::vector<std::string> preferred_plugin_ids;
    ChatPermissionMode permission_mode = ChatPermissionMode::FullAccess;
    std::string response_locale;

    bool operator==(SessionBindRequest const&) const = default;
};

struct AgentSessionBinding {
    std::string session_id;
    std::string runtime_session_id;
    std::string snapshot_id;
    std::string snapshot_sha256;
    llm::provider::ModelRoute model_route;
    std::string status; // always "ready" when built by the binding
    std::string bound_at;
    std::optional<std::string> last_used_at;

    bool operator==(AgentSessionBinding const&) const = default;
};

// {sessionId, runtimeSessionId, snapshotId, snapshotSha256, modelRoute, status, boundAt,
// lastUsedAt (null when absent)} in this order.
[[nodiscard]] nlohmann::ordered_json agent_session_binding_json(AgentSessionBinding const& binding);

inline constexpr std::size_t max_chat_session_id_bytes = 128;

// Not blank after trimming and at most 128 bytes untrimmed; else invalidInput
// "invalid chat session id".
[[nodiscard]] Result<void> validate_chat_session_id(std::string_view session_id);
// "zh-CN" or "en-US" exactly; else invalidInput "agent response locale must be zh-CN or en-US".
[[nodiscard]] Result<std::string> validate_response_locale(std::string_view locale);
// The current UTC time as RFC 3339 with "+00:00" and a fraction only when it is not zero.
[[nodiscard]] std::string binding_time_now();

// The reading rules of every agent runtime request record: the members are visited in the byte
// order of their keys (a parsed object keeps them so) and the first wrong or unknown one is
// reported, else the first missing field in declared order; a member's fault reads as its
// reader's own text.
[[nodiscard]] inline JsonRecordRules agent_request_rules(std::string_view record,
                                                         std::span<std::string_view const> keys)
{
    return {.record = record,
            .order = JsonRecordRules::Order::FirstFaultInWrittenOrder,
            .member_text = member_reason_only,
            .unknown_keys = JsonRecordRules::UnknownKeys::Refuse,
            .known_keys = keys};
}

} // namespace tarvex::agent_runtime

namespace tarvex {

// The five keys only (another key refuses the whole request); null is refused everywhere;
// preferredPluginIds defaults to empty, permissionMode to full access.
// JsonRead's failure is the reader's text, quoted whole in the command's invalid-argument answer.
template <>
struct JsonRead<agent_runtime::SessionBindRequest> {
    static TextResult<agent_runtime::SessionBindRequest> read(json const& value);
};

} // namespace tarvex
