#pragma once
// Short machine-readable categories for the free-text failures that the runtime reports: the
// error message of a failed model call and the text of a failed tool execution.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvex::agent_runtime {

// "authentication", "rate_limited", "context_length", "timeout", "model_unavailable", "network"
// or "provider_error": the first rule that matches the ASCII-lower-cased text by substring.
[[nodiscard]] std::string_view classify_provider_error(std::string_view error_message);

// "invalid_arguments", "cancelled" or "execution_failed" for a tool event whose "isError" is
// the boolean true, judged by the first text part of its result content; none otherwise.
[[nodiscard]] std::optional<std::string_view> classify_tool_error(nlohmann::json const& event);

} // namespace tarvex::agent_runtime
