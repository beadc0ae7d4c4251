#pragma once
// The records of a session binding: the request the front end and the other callers send, the
// permission mode it carries, the identity of one runtime process and the binding's result.

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "llm/provider/route.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::agent_runtime {

enum class ChatPermissionMode : std::uint8_t { Default, AutoReview, FullAccess, Custom };

// "default", "auto_review", "full_access", "custom".
[[nodiscard]] std::string_view permission_mode_text(ChatPermissionMode mode);
// Exactly one of the four texts; any other (other letter case, empty) is none.
[[nodiscard]] std::optional<ChatPermissionMode> parse_permission_mode(std::string_view text);

struct SessionBindRequest {
    std::string session_id;
    llm::provider::ModelRoute model_route;
    std::vector<std::string> preferred_plugin_ids;
    ChatPermissionMode permission_mode = ChatPermissionMode::FullAccess;
    std::string response_locale;

    bool operator==(SessionBindRequest const&) const = default;
};

// What one runtime process serves. Built only by new_runtime_process_key.
struct RuntimeProcessKey {
    std::string chat_session_id;
    std::string working_directory;
    std::string provider_id; // the runtime's own provider id
    std::string snapshot_hash;
    std::optional<std::string> account_id;

    bool operator==(RuntimeProcessKey const&) const = default;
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
// Session id, working directory and provider id not blank (stored untrimmed) and a hash of 64
// lower-case hexadecimal digits; else validation "process key fields must be non-empty and
// include a valid snapshot hash". The account id is not checked.
[[nodiscard]] Result<RuntimeProcessKey> new_runtime_process_key(std::string chat_session_id,
                                                                std::string working_directory,
                                                                std::string provider_id,
                                                                std::optional<std::string> account_id,
                                                                std::string snapshot_hash);
[[nodiscard]] bool is_lower_hex_sha256(std::string_view text);

// The provider id the runtime knows: gemini -> google and the like; every other id unchanged.
[[nodiscard]] std::string to_pi_provider_id(std::string_view provider_id);

// The current UTC time as RFC 3339 with "+00:00" and a fraction only when it is not zero.
[[nodiscard]] std::string binding_time_now();

} // namespace tarvex::agent_runtime

namespace tarvex {

// Exactly the four texts of the table.
template <>
struct JsonRead<agent_runtime::ChatPermissionMode> {
    static std::expected<agent_runtime::ChatPermissionMode, std::string> read(json const& value);
};

// The five keys only (another key refuses the whole request); null is refused everywhere;
// preferredPluginIds defaults to empty, permissionMode to full access.
template <>
struct JsonRead<agent_runtime::SessionBindRequest> {
    static std::expected<agent_runtime::SessionBindRequest, std::string> read(json const& value);
};

} // namespace tarvex
