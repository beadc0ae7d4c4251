#pragma once
// The bodies the connector posts to the bridge, read strictly (exact types, a repeated member
// refused, unknown members skipped, the array form in field order), the checks the routes put
// on their fields, and the prompt's file references turned into the run's attachments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/run_control.hpp"
#include "core/result.hpp"

namespace tarvex::im_runtime {

inline constexpr std::size_t max_bridge_session_id_bytes = 128;
inline constexpr std::size_t max_bridge_prompt_bytes = 512 << 10;
inline constexpr std::size_t max_prompt_attachments = 32;
inline constexpr std::uintmax_t max_prompt_attachment_bytes = 100ull << 20;

struct SessionRequest {
    std::optional<std::string> session_id;
};

struct SessionPromptRequest {
    std::string session_id;
    std::string prompt;
    std::vector<std::string> file_references;
};

struct SessionCancelRequest {
    std::string session_id;
};

struct SessionModeRequest {
    std::string session_id;
    std::string mode_id;
};

struct PermissionResponseRequest {
    std::string id;
    bool allowed = false;
    std::optional<std::string> value;
};

struct EventsRequest {
    std::string session_id;
    std::optional<std::string> execution_id;
    std::uint64_t after = 0;
};

// Each reads one body; a failure is `serialization` with the reader's text.
[[nodiscard]] Result<SessionRequest> read_session_request(std::string_view body);
[[nodiscard]] Result<SessionPromptRequest> read_session_prompt_request(std::string_view body);
[[nodiscard]] Result<SessionCancelRequest> read_session_cancel_request(std::string_view body);
[[nodiscard]] Result<SessionModeRequest> read_session_mode_request(std::string_view body);
[[nodiscard]] Result<PermissionResponseRequest> read_permission_response_request(std::string_view body);
[[nodiscard]] Result<EventsRequest> read_events_request(std::string_view body);

// At most 128 bytes as received and not blank once trimmed; invalidInput "im_acp_session_invalid".
[[nodiscard]] Result<void> validate_bridge_session_id(std::string_view session_id);
// The prompt trimmed, 1 to 524,288 bytes; invalidInput "im_acp_prompt_invalid".
[[nodiscard]] Result<std::string> validate_bridge_prompt(std::string_view prompt);
// "default", "full_access" or "plan", exactly; invalidInput "im_acp_mode_unsupported".
[[nodiscard]] Result<config::ChatPermissionMode> bridge_mode_of(std::string_view mode_id);

// The MIME type by the last component's extension, ASCII case ignored.
[[nodiscard]] std::string bridge_attachment_mime_type(std::filesystem::path const& path);
// One reference: an absolute path of a regular file (links followed) that resolves inside
// `attachment_root`, at most 100 MiB. invalidInput "im_acp_attachment_invalid" or
// "im_acp_attachment_too_large"; io when its metadata cannot be read.
[[nodiscard]] Result<agent_runtime::AgentFileReference> prompt_attachment_reference(std::string const& reference,
                                                                                    std::filesystem::path const& attachment_root);
// At most 32 references ("im_acp_attachment_limit"), converted in order; the first failure ends it.
[[nodiscard]] Result<std::vector<agent_runtime::AgentFileReference>>
collect_prompt_attachments(std::vector<std::string> const& references, std::filesystem::path const& attachment_root);

} // namespace tarvex::im_runtime
