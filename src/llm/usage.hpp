#pragma once
// Token usage: the compact record of the managed gateway's vocabulary (Usage, in llm_client.hpp)
// and the provider's fuller report (chat_client::ProviderUsage), their JSON forms and the mapping
// from the one to the other.

#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/llm_client.hpp"

namespace tarvex::llm {

// All five keys; an absent cache count is null.
[[nodiscard]] nlohmann::json serialize_usage(Usage const& usage);
// An object (keys exact, unknown keys skipped, the three totals required, no key twice) or an
// array of the fields in order (three to five); counts are integers from 0 to 2^32 - 1.
[[nodiscard]] Result<Usage> read_usage(nlohmann::json const& value);
// The reported counts and detail blocks only; nothing reported gives {}.
[[nodiscard]] nlohmann::json serialize_provider_usage(chat_client::ProviderUsage const& usage);
// Present only when the prompt and completion counts are reported and not negative.
[[nodiscard]] std::optional<Usage> usage_from_provider(chat_client::ProviderUsage const& usage);

} // namespace tarvex::llm
