#include "memory/commands/memory_command_frame.hpp"

#include "config/settings_store.hpp"
#include "memory/memory_core.hpp"
#include "memory/memory_profile.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory::commands {

ClientFaultV1 memory_fault(AppError error, std::string_view operation)
{
    return command_error_as_other(std::move(error), operation);
}

dispatch::CommandError memory_text_fault(AppError const& error, std::string_view operation)
{
    return dispatch::CommandError(command_error_as_message(error, operation));
}

boost::asio::awaitable<dispatch::CommandResult<MemoryScope>> memory_scope(dispatch::CommandContext& context,
                                                                         std::string_view operation)
{
    auto core = CO_TRY(context.state<memory::MemoryCore>("memoryCore"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = CO_TRY(context.state<config::SettingsStore>("config"));
    auto account = memory::current_memory_account_id(*settings);
    auto resolved = co_await memory::resolve_active_memory_profile(*storage, account);
    if (!resolved)
        co_return std::unexpected(memory_text_fault(std::move(resolved).error(), operation));
    co_return MemoryScope{std::move(core), std::move(account), std::move(*resolved)};
}

dispatch::CommandResult<ProfileScope> profile_scope(dispatch::CommandContext& context)
{
    auto storage = TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = TRY(context.state<config::SettingsStore>("config"));
    return ProfileScope{std::move(storage), memory::current_memory_account_id(*settings)};
}

} // namespace tarvex::memory::commands
