/*
 * Builds the gateway configuration in two steps: load_llm_env_config() makes the start-up value,
 * and config_with_settings() lays the current settings over a copy of it. Time-out and retry count
 * therefore stay as they were at start-up, while address and token follow the settings.
 */
#include "llm/client_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"

namespace tarvex::llm {

namespace {

// Far beyond any real setting; keeps the deadline arithmetic clear of overflow.
constexpr std::uint64_t longest_timeout_secs = 100ull * 365 * 24 * 3600;

} // namespace

std::chrono::milliseconds request_timeout(LlmClientConfig const& config)
{
    // The cap of 3,153,600,000 s is applied before the conversion to milliseconds, which
    // multiplies by 1000. Zero passes through as zero, so the caller has to test for it.
    return std::chrono::seconds(std::min(config.timeout_secs, longest_timeout_secs));
}

AppError zero_timeout_error() { return AppError::timeout("request timed out after 0 s"); }

std::optional<std::string> process_environment(char const* name)
{
    if (char const* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

LlmClientConfig load_llm_env_config(config::AppSettings const& settings, EnvironmentLookup const& environment)
{
    // Unset, badly encoded and unparsable values come back as nothing, so value_or() puts in the
    // default, 180 s or 2 retries.
    auto read = [&](char const* name, std::uint64_t limit) -> std::optional<std::uint64_t> {
        auto value = environment(name);
        if (!value || !is_valid_utf8(*value))
            return std::nullopt;
        return parse_plus_decimal(*value, limit);
    };
    LlmClientConfig config;
    config.timeout_secs =
        read("LLM_TIMEOUT_SECS", std::numeric_limits<std::uint64_t>::max()).value_or(default_llm_timeout_secs);
    // The limit is the uint32 maximum to suit the narrowing cast.
    config.max_retries = static_cast<std::uint32_t>(
        read("LLM_MAX_RETRIES", std::numeric_limits<std::uint32_t>::max()).value_or(default_llm_max_retries));
    config.base_url = settings.tarvex_proxy_url;
    config.device_token = settings.device_token.value_or("");
    if (config.device_token.empty())
        log::warn("tarvex::llm", "LLM 网关以 Proxy 模式启动，但 device_token 未配置——调用时会返回鉴权失败");
    return config;
}

LlmClientConfig config_with_settings(LlmClientConfig const& startup, config::AppSettings const& settings)
{
    LlmClientConfig config = startup;
    config.base_url = settings.tarvex_proxy_url;
    // Replaces whatever model the start-up configuration held.
    config.default_model = "deepseek-v4-flash";
    config.device_token = settings.device_token.value_or("");
    return config;
}

} // namespace tarvex::llm
