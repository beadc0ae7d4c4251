/*
 * Turns token counts into JSON and back, and reduces a provider's signed, partly optional report
 * to the compact record. Writing and reading the compact record mirror each other: the nulls
 * written for absent cache counts are accepted again on reading. The provider's report is only
 * written, and there an absent count drops its key instead. Reading fails with a serialization
 * error at the first bad field, while the reduction from a provider report gives an empty optional
 * rather than an error. The functions share no mutable state and can be called in any order.
 */
#include "llm/usage.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace tarvex::llm {

namespace {

using json = nlohmann::json;

// The order carries meaning: an index is the field's position in the array form and in the Usage
// built at the end of read_usage. Indexes 0 to 2 are required, 3 and 4 may be null or absent.
constexpr std::array<std::string_view, 5> usage_keys = {"prompt_tokens", "completion_tokens", "total_tokens",
                                                        "prompt_cache_hit_tokens", "prompt_cache_miss_tokens"};

Result<std::uint32_t> read_count(json const& value, std::string_view key)
{
    // JSON integers may be held as unsigned or signed, so both are tried. 4294967295 passes,
    // 4294967296 fails both range checks, and a float such as 5.0 is refused because it is not
    // stored as an integer.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return std::unexpected(AppError::serialization("Usage: invalid value for field `" + std::string(key) + "`"));
}

json optional_count(std::optional<std::uint32_t> count) { return count ? json(*count) : json(nullptr); }

// Negative counts are written as they stand; only absence is filtered.
void put(json& out, char const* key, std::optional<std::int32_t> count)
{
    if (count)
        out[key] = *count;
}

} // namespace

json serialize_usage(Usage const& usage)
{
    // Each inner pair starts with a string, so nlohmann builds an object here, not an array of
    // arrays.
    return {{"prompt_tokens", usage.prompt_tokens},
            {"completion_tokens", usage.completion_tokens},
            {"total_tokens", usage.total_tokens},
            {"prompt_cache_hit_tokens", optional_count(usage.prompt_cache_hit_tokens)},
            {"prompt_cache_miss_tokens", optional_count(usage.prompt_cache_miss_tokens)}};
}

Result<Usage> read_usage(json const& value)
{
    std::array<std::optional<std::uint32_t>, 5> fields;
    if (value.is_object()) {
        // Kept apart from the values because a null cache count is seen yet leaves its field
        // empty.
        std::array<bool, 5> seen{};
        // nlohmann keeps the last of duplicate keys, so a duplicate can no longer be seen here;
        // every key is still read exactly once.
        for (auto const& [key, member] : value.items()) {
            for (std::size_t i = 0; i < usage_keys.size(); ++i) {
                if (key != usage_keys[i])
                    continue;
                if (seen[i])
                    return std::unexpected(AppError::serialization("Usage: duplicate field `" + key + "`"));
                seen[i] = true;
                if (i >= 3 && member.is_null())
                    break;
                // A null in one of the three totals reaches this call and is refused as an invalid
                // value.
                fields[i] = TRY(read_count(member, usage_keys[i]));
            }
        }
        for (std::size_t i = 0; i < 3; ++i)
            if (!seen[i])
                return std::unexpected(AppError::serialization("Usage: missing field `" + std::string(usage_keys[i]) + "`"));
    } else if (value.is_array()) {
        if (value.size() < 3 || value.size() > 5)
            return std::unexpected(AppError::serialization("Usage: invalid length " + std::to_string(value.size()) +
                                                           ", expected 3 to 5 elements"));
        // With [10, 5, 15, null] the totals are set and both cache counts stay empty.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i >= 3 && value[i].is_null())
                continue;
            fields[i] = TRY(read_count(value[i], usage_keys[i]));
        }
    } else {
        return std::unexpected(AppError::serialization("Usage: invalid type, expected struct Usage"));
    }
    // Both branches return early unless the first three fields were read, so these dereferences
    // hold values.
    return Usage{*fields[0], *fields[1], *fields[2], fields[3], fields[4]};
}

json serialize_provider_usage(chat_client::ProviderUsage const& usage)
{
    // Starts as an object because a default json is null, and a report without counts must still
    // give {}.
    json out = json::object();
    put(out, "prompt_tokens", usage.prompt_tokens);
    // A block that is present but has no counts is still written, as {}.
    if (auto const& details = usage.prompt_tokens_details) {
        json prompt = json::object();
        put(prompt, "cache_creation_tokens", details->cache_creation_tokens);
        if (auto const& creation = details->cache_creation_details) {
            json nested = json::object();
            put(nested, "ephemeral_5m_tokens", creation->ephemeral_5m_tokens);
            put(nested, "ephemeral_1h_tokens", creation->ephemeral_1h_tokens);
            prompt["cache_creation_details"] = std::move(nested);
        }
        put(prompt, "cached_tokens", details->cached_tokens);
        put(prompt, "audio_tokens", details->audio_tokens);
        out["prompt_tokens_details"] = std::move(prompt);
    }
    put(out, "completion_tokens", usage.completion_tokens);
    if (auto const& details = usage.completion_tokens_details) {
        json completion = json::object();
        put(completion, "accepted_prediction_tokens", details->accepted_prediction_tokens);
        put(completion, "rejected_prediction_tokens", details->rejected_prediction_tokens);
        put(completion, "reasoning_tokens", details->reasoning_tokens);
        put(completion, "audio_tokens", details->audio_tokens);
        out["completion_tokens_details"] = std::move(completion);
    }
    put(out, "total_tokens", usage.total_tokens);
    return out;
}

std::optional<Usage> usage_from_provider(chat_client::ProviderUsage const& usage)
{
    if (!usage.prompt_tokens || *usage.prompt_tokens < 0 || !usage.completion_tokens || *usage.completion_tokens < 0)
        return std::nullopt;
    Usage out;
    out.prompt_tokens = static_cast<std::uint32_t>(*usage.prompt_tokens);
    out.completion_tokens = static_cast<std::uint32_t>(*usage.completion_tokens);
    // A reported total is kept even if it differs from the sum. With 120 and 30 and a total that
    // is absent or -1, the result is 150. Two non-negative 32-bit signed counts add up to at most
    // 4294967294, so the unsigned sum cannot wrap.
    out.total_tokens = usage.total_tokens && *usage.total_tokens >= 0
                           ? static_cast<std::uint32_t>(*usage.total_tokens)
                           : out.prompt_tokens + out.completion_tokens;
    // A negative cached count is treated as not reported and does not reject the record. No miss
    // count is derived from the prompt total.
    if (auto const& details = usage.prompt_tokens_details; details && details->cached_tokens && *details->cached_tokens >= 0)
        out.prompt_cache_hit_tokens = static_cast<std::uint32_t>(*details->cached_tokens);
    return out;
}

} // namespace tarvex::llm
