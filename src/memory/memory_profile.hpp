#pragma once
// The scope every memory command works on: the signed-in account (else "__local__") and that
// account's active memory profile, created as "default" on first use. A failure's message is the
// text which the command frame hands to its fault conversion.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "memory/memory_entry.hpp"

namespace tarvex::config {
class SettingsStore;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::memory {

// The signed-in user's id as stored when it is not blank, else "__local__". Never fails.
[[nodiscard]] std::string current_memory_account_id(config::SettingsStore const& settings);

// The account's active profile; without one, "default" (named "Default") is created and made
// active. Nothing is cached, so a switch is seen by the very next call.
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
resolve_active_memory_profile(storage::StorageEngine const& storage, std::string account_id);

// One profile of an account as the profile commands answer it.
struct MemoryProfile {
    std::string id;
    std::string name;
    bool active = false;
    std::string created_at;
    std::string updated_at;
};
[[nodiscard]] nlohmann::ordered_json memory_profile_json(MemoryProfile const& profile);

inline constexpr std::size_t max_memory_profile_name_chars = 80;

// The account's profiles, the active one first, then by creation; "default" is created first
// when the account has no active profile.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<MemoryProfile>>>
list_memory_profiles(storage::StorageEngine const& storage, std::string account_id);
// A new inactive profile under a random id; the name is trimmed and must keep 1 to 80 characters.
[[nodiscard]] boost::asio::awaitable<Result<MemoryProfile>>
create_memory_profile(storage::StorageEngine const& storage, std::string account_id, std::string name);
// Makes an existing profile of the account (id compared exactly) its active one.
[[nodiscard]] boost::asio::awaitable<Result<void>>
switch_memory_profile(storage::StorageEngine const& storage, std::string account_id, std::string profile_id);

// Profile statements as one transaction; the failure's message is the error's display text.
[[nodiscard]] boost::asio::awaitable<Result<void>>
run_memory_profile_transaction(storage::StorageEngine const& storage, std::vector<WriteStatement> statements);

} // namespace tarvex::memory
