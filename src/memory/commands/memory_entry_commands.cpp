#include "memory/commands/memory_entry_commands.hpp"

#include "config/settings_store.hpp"
#include "memory/memory_core.hpp"
#include "memory/memory_profile.hpp"
#include "memory/memory_writes.hpp"
#include "storage/storage.hpp"

namespace tarvex::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::CommandResult;
using dispatch::Outcome;

constexpr std::string_view list_operation = "memory.entry.list";
constexpr std::string_view update_operation = "memory.entry.update";
constexpr std::string_view delete_operation = "memory.entry.delete";

// Every memory failure answers TVX-CORE-9001; its display text goes only to the log.
ClientFaultV1 memory_fault(AppError error, std::string_view operation)
{
    return command_error_from_message(format_app_error(error), operation);
}

// Where a memory command works: the current account and its active profile.
struct MemoryScope {
    std::shared_ptr<memory::MemoryCore> core;
    std::string account_id;
    std::string profile_id;
};

asio::awaitable<CommandResult<MemoryScope>> memory_scope(CommandContext& context, std::string_view operation)
{
    auto core = CO_TRY(context.state<memory::MemoryCore>("memoryCore"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = CO_TRY(context.state<config::SettingsStore>("config"));
    auto account = memory::current_memory_account_id(*settings);
    auto resolved = co_await memory::resolve_active_memory_profile(*storage, account);
    if (!resolved)
        co_return std::unexpected(CommandError(command_error_from_message(std::move(resolved).error(), operation)));
    co_return MemoryScope{std::move(core), std::move(account), std::move(*resolved)};
}

asio::awaitable<Outcome> handle_list_entries(CommandContext& context)
{
    auto filter = CO_TRY(context.optional_arg<memory::MemoryEntryFilter>("filter")).value_or(memory::MemoryEntryFilter{});
    auto scoped = co_await memory_scope(context, list_operation);
    auto scope = CO_TRY(std::move(scoped));
    // The scope is always the caller's own, whatever the filter names.
    filter.account_id = scope.account_id;
    filter.profile_id = scope.profile_id;
    auto listed = co_await memory::list_memory_entries(*scope.core, std::move(filter));
    co_return memory::memory_entries_json(CO_TRY(std::move(listed)));
}

asio::awaitable<Outcome> handle_update_entry(CommandContext& context)
{
    auto input = CO_TRY(context.arg<memory::MemoryEntryUpdate>("input"));
    auto scoped = co_await memory_scope(context, update_operation);
    auto scope = CO_TRY(std::move(scoped));
    auto updated = co_await memory::update_memory_entry(*scope.core, std::move(scope.account_id),
                                                        std::move(scope.profile_id), std::move(input));
    co_return memory::memory_entry_json(CO_TRY(std::move(updated)));
}

asio::awaitable<Outcome> handle_delete_entry(CommandContext& context)
{
    auto id = CO_TRY(context.arg<std::string>("id"));
    auto permanent = CO_TRY(context.optional_arg<bool>("permanent")).value_or(false);
    auto expected_revision = CO_TRY(context.arg<std::int64_t>("expectedRevision"));
    auto scoped = co_await memory_scope(context, delete_operation);
    auto scope = CO_TRY(std::move(scoped));
    auto deleted = co_await memory::delete_memory_entry(*scope.core, std::move(scope.account_id),
                                                        std::move(scope.profile_id), std::move(id), permanent,
                                                        expected_revision);
    CO_TRY(std::move(deleted));
    co_return nullptr;
}

using dispatch::TaskHandler;

constexpr dispatch::CommandEntry entries[] = {
    {"memory_v2_list_entries", TaskHandler{&handle_list_entries}, dispatch::fault_record(list_operation, &memory_fault)},
    {"memory_v2_update_entry", TaskHandler{&handle_update_entry},
     dispatch::fault_record(update_operation, &memory_fault)},
    {"memory_v2_delete_entry", TaskHandler{&handle_delete_entry},
     dispatch::fault_record(delete_operation, &memory_fault)},
};

} // namespace

std::span<dispatch::CommandEntry const> memory_entry_commands() { return entries; }

} // namespace tarvex::commands
