#pragma once
// The memory profile whose skill folders the skill commands work on. Profiles belong to the
// memory area, which lies above this one: it implements this and manages it at start-up.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::config {
class SettingsStore;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::skills {

struct ActiveProfileScope {
    std::string account_id;
    std::string profile_id;
};

class ActiveSkillProfile {
public:
    virtual ~ActiveSkillProfile() = default;
    // The signed-in account (else "__local__") and its active memory profile, created as
    // "default" on first use; the failure's message is the text the commands answer.
    [[nodiscard]] virtual boost::asio::awaitable<Result<ActiveProfileScope>>
    resolve(config::SettingsStore const& settings, storage::StorageEngine const& storage) const = 0;
};

} // namespace tarvex::skills
