#pragma once
// The skill commands: the installed skills, the review of candidates the agents proposed, the
// official catalogue with its install and uninstall, authoring and the folder import.

#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"
#include "skills/active_profile.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::config {
class SettingsStore;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::skills::commands {

// The folders of the signed-in account's (else "__local__") active memory profile, which is
// created as "default" on first use.
[[nodiscard]] boost::asio::awaitable<Result<ProfileSkillPaths>>
resolve_active_profile_skill_paths(shell::AppHandle const& app, ActiveSkillProfile const& profiles,
                                   config::SettingsStore const& settings, storage::StorageEngine const& storage);

[[nodiscard]] std::span<dispatch::CommandEntry const> skill_commands();

} // namespace tarvex::skills::commands
