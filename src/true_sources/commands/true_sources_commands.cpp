/*
 * Binds the source citation commands to their handlers. Each handler takes its arguments and
 * shared state from the context, awaits one domain function and turns the result into an Answer.
 * CO_TRY ends a handler with the error of whichever step fails, so the lines after it can rely on
 * the value. The table at the end pairs each command name with its handler and fault record.
 */
#include "true_sources/commands/true_sources_commands.hpp"

#include "core/async.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage.hpp"
#include "true_sources/bundle.hpp"
#include "true_sources/feedback.hpp"
#include "true_sources/resolution.hpp"

namespace tarvex::true_sources::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_get_bundle(CommandContext& context)
{
    auto message_id = CO_TRY(context.arg<std::string>("messageId"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto read = co_await true_sources::get_true_source_bundle(*storage, std::move(message_id));
    auto bundle = CO_TRY(std::move(read));
    // A message that no run names answers null, so the caller can tell it from a failure.
    if (!bundle)
        co_return Answer(nullptr);
    co_return true_sources::to_json(*bundle);
}

asio::awaitable<Outcome> handle_record_feedback(CommandContext& context)
{
    auto claim_id = CO_TRY(context.arg<std::string>("claimId"));
    auto reason = CO_TRY(context.arg<std::string>("reason"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto recorded = co_await true_sources::record_true_source_feedback(*storage, std::move(claim_id), std::move(reason));
    // There is no value to keep; this line exists to pass on a failed write, which would otherwise
    // be answered as success.
    CO_TRY(std::move(recorded));
    co_return Answer(nullptr);
}

asio::awaitable<Outcome> handle_resolve_reference(CommandContext& context)
{
    auto reference_id = CO_TRY(context.arg<std::string>("referenceId"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto projects = CO_TRY(context.state<project_context::LocalProjectPermissionState>("manager"));
    auto resolved = co_await true_sources::resolve_true_source_reference(context.app(), *storage, *projects,
                                                                         std::move(reference_id));
    co_return true_sources::to_json(CO_TRY(std::move(resolved)));
}

// The array has static storage, so the span returned below stays valid for the life of the
// program.
constexpr dispatch::CommandEntry entries[] = {
    {"true_sources_get_bundle", &handle_get_bundle, dispatch::fault_record("true_sources.bundle.get")},
    {"true_sources_record_feedback", &handle_record_feedback, dispatch::fault_record("true_sources.feedback.record")},
    {"true_sources_resolve_reference", &handle_resolve_reference,
     dispatch::fault_record("true_sources.reference.resolve")},
};

} // namespace

std::span<dispatch::CommandEntry const> true_sources_commands() { return entries; }

} // namespace tarvex::true_sources::commands
