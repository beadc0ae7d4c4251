#pragma once
// What every memory command shares: its failures answer TVX-CORE-9001 (a full disk its storage
// code) with the display text only in the log, and it works on the current account and that account's active profile.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::memory {
class MemoryCore;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::memory::commands {

[[nodiscard]] ClientFaultV1 memory_fault(AppError error, std::string_view operation);
// A failure of the frame as the command's error: its message, as a fault record.
[[nodiscard]] dispatch::CommandError memory_text_fault(AppError const& error, std::string_view operation);

struct MemoryScope {
    std::shared_ptr<memory::MemoryCore> core;
    std::string account_id;
    std::string profile_id;
};

// The managed state in the order "memoryCore", "storage", "config", the current account and its
// active profile (created as "default" on first use).
[[nodiscard]] boost::asio::awaitable<dispatch::CommandResult<MemoryScope>>
memory_scope(dispatch::CommandContext& context, std::string_view operation);

// The profile commands' scope: "storage" and "config" only, and the current account.
struct ProfileScope {
    std::shared_ptr<storage::StorageEngine> storage;
    std::string account_id;
};
[[nodiscard]] dispatch::CommandResult<ProfileScope> profile_scope(dispatch::CommandContext& context);

} // namespace tarvex::memory::commands
