#pragma once
// The short reason of a failed chat-client call, from its display text alone: "authentication",
// "rate_limited", "context_length", "model_unavailable", "timeout" or "provider_error".

#include <string_view>

#include "core/result.hpp"

namespace tarvex::llm {

[[nodiscard]] std::string_view classify_llm_http_error_text(std::string_view display_text);
[[nodiscard]] std::string_view classify_llm_http_error(AppError const& error);

} // namespace tarvex::llm
