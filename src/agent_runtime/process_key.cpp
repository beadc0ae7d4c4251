#include "agent_runtime/process_key.hpp"

#include <algorithm>
#include <functional>

#include "core/text.hpp"

namespace tarvex::agent_runtime {

std::size_t RuntimeProcessKeyHash::operator()(RuntimeProcessKey const& key) const
{
    std::hash<std::string_view> hash;
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(hash(key.chat_session_id));
    mix(hash(key.working_directory));
    mix(hash(key.provider_id));
    mix(key.provider_account_id ? hash(*key.provider_account_id) + 1 : 0);
    mix(hash(key.snapshot_hash));
    return seed;
}

Result<RuntimeProcessKey> new_runtime_process_key(std::string chat_session_id, std::string working_directory,
                                                  std::string provider_id,
                                                  std::optional<std::string> provider_account_id,
                                                  std::string snapshot_hash)
{
    auto blank = [](std::string const& text) { return trim_unicode_whitespace(text).empty(); };
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (blank(chat_session_id) || blank(working_directory) || blank(provider_id) || snapshot_hash.size() != 64 ||
        !std::ranges::all_of(snapshot_hash, hex))
        return std::unexpected(AppError::validation("process key fields must be non-empty and include a valid snapshot hash"));
    return RuntimeProcessKey{std::move(chat_session_id), std::move(working_directory), std::move(provider_id),
                             std::move(provider_account_id), std::move(snapshot_hash)};
}

} // namespace tarvex::agent_runtime
