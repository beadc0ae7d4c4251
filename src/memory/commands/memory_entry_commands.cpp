/*
 * Lists, updates and deletes single memory entries for the caller of a command. The handlers
 * decode their arguments first, so a bad argument fails before memory_scope is awaited. Account,
 * profile and core then come from that scope and go to the call that does the work. CO_TRY ends a
 * handler with the error of the step that failed; otherwise the result is answered as JSON.
 */
#include "memory/commands/memory_entry_commands.hpp"

#include "memory/commands/memory_command_frame.hpp"

#include "memory/memory_core.hpp"
#include "memory/memory_writes.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory::commands {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_list_entries(CommandContext& context)
{
    auto filter = CO_TRY(context.optional_arg<memory::MemoryEntryFilter>("filter")).value_or(memory::MemoryEntryFilter{});
    auto scoped = co_await memory_scope(context, "memory.entry.list");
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
    auto scoped = co_await memory_scope(context, "memory.entry.update");
    auto scope = CO_TRY(std::move(scoped));
    auto updated = co_await memory::update_memory_entry(*scope.core, std::move(scope.account_id),
                                                        std::move(scope.profile_id), std::move(input));
    co_return memory::memory_entry_json(CO_TRY(std::move(updated)));
}

asio::awaitable<Outcome> handle_delete_entry(CommandContext& context)
{
    auto id = CO_TRY(context.arg<std::string>("id"));
    // An absent flag means false, whereas a missing expectedRevision fails the command: a caller
    // has to name the revision it expects to delete.
    auto permanent = CO_TRY(context.optional_arg<bool>("permanent")).value_or(false);
    auto expected_revision = CO_TRY(context.arg<std::int64_t>("expectedRevision"));
    auto scoped = co_await memory_scope(context, "memory.entry.delete");
    auto scope = CO_TRY(std::move(scoped));
    auto deleted = co_await memory::delete_memory_entry(*scope.core, std::move(scope.account_id),
                                                        std::move(scope.profile_id), std::move(id), permanent,
                                                        expected_revision);
    CO_TRY(std::move(deleted));
    // The delete's result is only checked for an error, and the command answers null.
    co_return nullptr;
}

} // namespace tarvex::memory::commands
