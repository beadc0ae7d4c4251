#pragma once
// A model route: the managed gateway or one of the user's provider accounts, and the model.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::llm::provider {

enum class LlmAccessMode { Byok, Managed };

struct ModelRoute {
    LlmAccessMode access_mode = LlmAccessMode::Managed;
    std::string provider_id;
    std::optional<std::string> account_id;
    std::string model_id;

    bool operator==(ModelRoute const&) const = default;
};

[[nodiscard]] std::string access_mode_text(LlmAccessMode mode);
// {"accessMode", "providerId", "accountId" (null when absent), "modelId"}.
[[nodiscard]] nlohmann::ordered_json model_route_json(ModelRoute const& route);

// Stored columns into a route: no access mode is no route; other faults are internal errors.
[[nodiscard]] Result<std::optional<ModelRoute>> resolve_llm_route(std::optional<std::string> access_mode,
                                                                  std::optional<std::string> provider_id,
                                                                  std::optional<std::string> account_id,
                                                                  std::optional<std::string> model_id);

} // namespace tarvex::llm::provider
