#pragma once
// The managed gateway's configuration: read once at start-up from the settings and the
// environment (LLM_TIMEOUT_SECS, LLM_MAX_RETRIES), and taken afresh from the live settings for
// every request (the address and the device token change as the user signs in and out).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarvex::config {
struct AppSettings;
}

namespace tarvex::llm {

inline constexpr std::uint64_t default_llm_timeout_secs = 180;
inline constexpr std::uint32_t default_llm_max_retries = 2;

struct LlmClientConfig {
    std::string base_url;
    std::string default_model = "deepseek-v4-flash";
    std::string device_token;
    std::uint64_t timeout_secs = default_llm_timeout_secs;
    std::uint32_t max_retries = default_llm_max_retries;
};

// The bound of one whole exchange, managed or through the user's own account. libcurl reads zero
// as no bound, so an exchange under a time-out of zero seconds is not started: it fails at once
// with zero_timeout_error().
[[nodiscard]] std::chrono::milliseconds request_timeout(LlmClientConfig const& config);
[[nodiscard]] AppError zero_timeout_error();

// The value of an environment variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(char const* name)>;
[[nodiscard]] std::optional<std::string> process_environment(char const* name);


// Never fails; warns when the device token is missing.
[[nodiscard]] LlmClientConfig load_llm_env_config(config::AppSettings const& settings,
                                                  EnvironmentLookup const& environment = process_environment);

// The start-up configuration with the live address and token.
[[nodiscard]] LlmClientConfig config_with_settings(LlmClientConfig const& startup, config::AppSettings const& settings);

} // namespace tarvex::llm
