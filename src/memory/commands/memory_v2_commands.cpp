/*
 * Binds the memory commands to their handlers and carries out those that concern profiles,
 * candidates, journey, review runs, search, backup, settings and Hermes. A handler decodes its
 * arguments, obtains a scope, overwrites the ids in the decoded input or passes the scope's ids
 * on, and turns the result into JSON. The profile handlers use profile_scope and shape their own
 * failures; the others await memory_scope and pass failures on through CO_TRY. The table near the
 * end ties a command name to its handler and to the operation name under which its failures are
 * recorded.
 */
#include <filesystem>

#include "core/file_io.hpp"
#include "memory/commands/memory_command_frame.hpp"
#include "memory/commands/memory_entry_commands.hpp"
#include "memory/memory_backup.hpp"
#include "memory/memory_core.hpp"
#include "memory/memory_hermes.hpp"
#include "memory/memory_journey.hpp"
#include "memory/memory_profile.hpp"
#include "memory/memory_settings.hpp"
#include "memory/memory_writes.hpp"
#include "memory/session_search.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::Outcome;
using json = nlohmann::json;

// The action names of the memory commands: they name a failure in the log and nothing else.
constexpr std::string_view list_profiles_operation = "memory.profile.list";
constexpr std::string_view create_profile_operation = "memory.profile.create";
constexpr std::string_view switch_profile_operation = "memory.profile.switch";
// The entry handlers live in memory_entry_commands.cpp and spell these three names as literals in
// their memory_scope calls. A change here has to be made there too, or the scope and the fault
// record of one command will carry different names.
constexpr std::string_view list_entries_operation = "memory.entry.list";
constexpr std::string_view update_entry_operation = "memory.entry.update";
constexpr std::string_view delete_entry_operation = "memory.entry.delete";
constexpr std::string_view list_candidates_operation = "memory.candidate.list";
constexpr std::string_view approve_operation = "memory.candidate.approve";
constexpr std::string_view reject_operation = "memory.candidate.reject";
constexpr std::string_view journey_operation = "memory.journey.list";
constexpr std::string_view review_runs_operation = "memory.review_run.list";
constexpr std::string_view search_operation = "memory.session.search";
constexpr std::string_view create_backup_operation = "memory.backup.create";
constexpr std::string_view restore_backup_operation = "memory.backup.restore";
constexpr std::string_view get_settings_operation = "memory.settings.get";
constexpr std::string_view update_settings_operation = "memory.settings.update";
constexpr std::string_view export_hermes_operation = "memory.hermes.export";
constexpr std::string_view import_hermes_operation = "memory.hermes.import";

// Needs only storage and an account, so it takes profile_scope, which is not awaited, instead of a
// full memory scope. The error of the listing is a text fault and has to go through
// memory_text_fault with the operation name before it can be an Outcome.
asio::awaitable<Outcome> handle_list_profiles(CommandContext& context)
{
    auto scope = CO_TRY(profile_scope(context));
    auto listed = co_await memory::list_memory_profiles(*scope.storage, std::move(scope.account_id));
    if (!listed)
        co_return std::unexpected(memory_text_fault(std::move(listed).error(), list_profiles_operation));
    // Starting from an explicit array makes an account without profiles answer [] rather than
    // null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& profile : *listed)
        out.push_back(memory::memory_profile_json(profile));
    co_return out;
}

// The name is decoded before the scope is asked for, so a call without one never reaches storage.
// The answer is the created profile as storage returned it, not an echo of the input.
asio::awaitable<Outcome> handle_create_profile(CommandContext& context)
{
    auto name = CO_TRY(context.arg<std::string>("name"));
    auto scope = CO_TRY(profile_scope(context));
    auto created = co_await memory::create_memory_profile(*scope.storage, std::move(scope.account_id), std::move(name));
    if (!created)
        co_return std::unexpected(memory_text_fault(std::move(created).error(), create_profile_operation));
    co_return memory::memory_profile_json(*created);
}

// Works on the account of the scope, so the caller chooses a profile id but not whose profile it
// is. Success carries no data and is answered with null.
asio::awaitable<Outcome> handle_switch_profile(CommandContext& context)
{
    auto profile_id = CO_TRY(context.arg<std::string>("profileId"));
    auto scope = CO_TRY(profile_scope(context));
    auto switched = co_await memory::switch_memory_profile(*scope.storage, std::move(scope.account_id),
                                                           std::move(profile_id));
    if (!switched)
        co_return std::unexpected(memory_text_fault(std::move(switched).error(), switch_profile_operation));
    co_return nullptr;
}

// Shares list_memory_entries and the JSON form with the entry listing. Kind and other filter
// fields sent by the caller stay in force, while account, profile and status are overwritten
// below.
asio::awaitable<Outcome> handle_list_candidates(CommandContext& context)
{
    auto filter = CO_TRY(context.optional_arg<memory::MemoryEntryFilter>("filter")).value_or(memory::MemoryEntryFilter{});
    auto scoped = co_await memory_scope(context, list_candidates_operation);
    auto scope = CO_TRY(std::move(scoped));
    filter.account_id = scope.account_id;
    filter.profile_id = scope.profile_id;
    // Candidates are the pending entries, whatever status the filter names.
    filter.status = memory::MemoryStatus::Pending;
    auto listed = co_await memory::list_memory_entries(*scope.core, std::move(filter));
    co_return memory::memory_entries_json(CO_TRY(std::move(listed)));
}

// The common body of approval and rejection. The decision selects what happens to the ids, and the
// operation name is passed separately so that the two commands stay apart in the log. The answer
// holds the entries that decide_memory_candidates returns.
asio::awaitable<Outcome> decide_candidates(CommandContext& context, memory::CandidateDecision decision,
                                           std::string_view operation)
{
    auto ids = CO_TRY(context.arg<std::vector<std::string>>("ids"));
    std::optional<std::string> reason;
    // Only a rejection looks at the reason. An approval ignores one that was sent, even if it has
    // the wrong type, and passes an empty optional on.
    if (decision == memory::CandidateDecision::Reject)
        reason = CO_TRY(context.optional_arg<std::string>("reason"));
    auto scoped = co_await memory_scope(context, operation);
    auto scope = CO_TRY(std::move(scoped));
    auto decided = co_await memory::decide_memory_candidates(*scope.core, std::move(scope.account_id),
                                                             std::move(scope.profile_id), std::move(ids), decision,
                                                             std::move(reason));
    co_return memory::memory_entries_json(CO_TRY(std::move(decided)));
}

asio::awaitable<Outcome> handle_approve_candidates(CommandContext& context)
{
    co_return co_await decide_candidates(context, memory::CandidateDecision::Approve, approve_operation);
}

asio::awaitable<Outcome> handle_reject_candidates(CommandContext& context)
{
    co_return co_await decide_candidates(context, memory::CandidateDecision::Reject, reject_operation);
}

// Reads through the core's storage rather than the core itself. A missing filter becomes a default
// one, and the scope's ids are set after decoding so that they replace those the caller sent.
asio::awaitable<Outcome> handle_list_journey(CommandContext& context)
{
    auto filter = CO_TRY(context.optional_arg<memory::JourneyFilter>("filter")).value_or(memory::JourneyFilter{});
    auto scoped = co_await memory_scope(context, journey_operation);
    auto scope = CO_TRY(std::move(scoped));
    filter.account_id = scope.account_id;
    filter.profile_id = scope.profile_id;
    auto listed = co_await memory::list_memory_journey(scope.core->storage(), std::move(filter));
    auto events = CO_TRY(std::move(listed));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& event : events)
        out.push_back(memory::memory_journey_event_json(event));
    co_return out;
}

// The one handler here that carries its own SQL: it binds the scope's ids, reads the rows through
// storage and decodes them into runs before building the JSON.
asio::awaitable<Outcome> handle_list_review_runs(CommandContext& context)
{
    auto scoped = co_await memory_scope(context, review_runs_operation);
    auto scope = CO_TRY(std::move(scoped));
    // The order must match the placeholders of the query, account first and profile second.
    // Swapping them would still run, but would look for rows under the wrong ids. Both ids go
    // through the same defaulting helpers that backup and restore use.
    std::vector<json> params{memory::account_id_or_local(scope.account_id),
                             memory::profile_id_or_default(scope.profile_id)};
    // The query takes ownership of the parameters, so it does not lean on this coroutine's locals
    // when storage calls it.
    std::function<Result<std::vector<memory::MemoryReviewRun>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::vector<memory::MemoryReviewRun>> {
            // Newest runs come first and at most 100 are returned: with 130 runs stored, the 30
            // oldest are left out. Runs with the same created_at have no fixed order among
            // themselves.
            auto rows = TRY(connection.query("SELECT * FROM memory_v2_review_runs WHERE account_id = ? AND "
                                             "profile_id = ? ORDER BY created_at DESC LIMIT 100",
                                             params));
            return storage::map_rows(std::span<storage::Row const>(rows), &memory::decode_memory_review_run_row);
        };
    auto listed = co_await scope.core->storage().read<std::vector<memory::MemoryReviewRun>>(std::move(query));
    auto runs = CO_TRY(std::move(listed));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& run : runs)
        out.push_back(memory::memory_review_run_json(run));
    co_return out;
}

// A call without a request searches with the default one, limited to the scope's account and
// profile. The hits keep the order in which run_session_search returns them.
asio::awaitable<Outcome> handle_session_search(CommandContext& context)
{
    auto request =
        CO_TRY(context.optional_arg<memory::SessionSearchRequest>("request")).value_or(memory::SessionSearchRequest{});
    auto scoped = co_await memory_scope(context, search_operation);
    auto scope = CO_TRY(std::move(scoped));
    // The caller's account and profile fields never widen the search.
    request.account_id = scope.account_id;
    request.profile_id = scope.profile_id;
    auto searched = co_await memory::run_session_search(scope.core->storage(), std::move(request));
    auto hits = CO_TRY(std::move(searched));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& hit : hits)
        out.push_back(memory::session_search_hit_json(hit));
    co_return out;
}

// The target path is checked for writing by user_path before the scope is opened, so a refused
// path costs no reading of memories. The command answers null once the backup is complete.
asio::awaitable<Outcome> handle_create_backup(CommandContext& context)
{
    auto given = CO_TRY(context.arg<PathToWrite>("path"));
    auto path = CO_TRY(user_path(given.given, PathUse::Write));
    auto scoped = co_await memory_scope(context, create_backup_operation);
    auto scope = CO_TRY(std::move(scoped));
    // The size limit is the same constant that restore_memory_backup reads with. If the two
    // differed, a backup could be written that is too large to be read back.
    auto created = co_await memory::create_memory_backup(*scope.core, std::move(scope.account_id),
                                                         std::move(scope.profile_id), std::move(path),
                                                         memory::max_memory_backup_bytes);
    CO_TRY(std::move(created));
    co_return nullptr;
}

// The path is only read from here, so it is decoded as a plain path without the write check of
// handle_create_backup. Where the backup goes is decided by the scope, not by the profile named in
// the backup.
asio::awaitable<Outcome> handle_restore_backup(CommandContext& context)
{
    auto path = CO_TRY(context.arg<std::filesystem::path>("path"));
    auto scoped = co_await memory_scope(context, restore_backup_operation);
    auto scope = CO_TRY(std::move(scoped));
    auto restored = co_await memory::restore_memory_backup(*scope.core, std::move(path),
                                                           std::move(scope.account_id), std::move(scope.profile_id));
    // The answer is a bare number, the count of restored entries and skills together. What was
    // left out appears in the audit log and not here.
    co_return nlohmann::ordered_json(CO_TRY(std::move(restored)));
}

asio::awaitable<Outcome> handle_get_settings(CommandContext& context)
{
    auto scoped = co_await memory_scope(context, get_settings_operation);
    auto scope = CO_TRY(std::move(scoped));
    auto loaded = co_await memory::load_memory_settings(scope.core->storage(), scope.account_id, scope.profile_id);
    co_return memory::memory_settings_json(CO_TRY(std::move(loaded)));
}

// Decodes the settings with read_memory_settings, the reader a backup's settings go through as
// well, so both inputs are held to the same rules. Its failure is a plain text, which invalid_arg
// turns into a fault about the "settings" argument.
asio::awaitable<Outcome> handle_update_settings(CommandContext& context)
{
    auto value = CO_TRY(context.arg<json>("settings"));
    // The reader asks for the document its value came from. This value arrives already parsed as a
    // command argument, so an empty document stands in its place, and the empty pointer marks the
    // value itself as the root.
    JsonDocument const parsed_elsewhere;
    auto read = memory::read_memory_settings(value, json::json_pointer(), parsed_elsewhere);
    if (!read)
        co_return std::unexpected(context.invalid_arg("settings", read.error()));
    auto settings = std::move(*read);
    auto scoped = co_await memory_scope(context, update_settings_operation);
    auto scope = CO_TRY(std::move(scoped));
    // Set after decoding and before saving: ids inside the sent settings are replaced, so a caller
    // cannot store settings under another account or profile by naming it.
    settings.account_id = scope.account_id;
    settings.profile_id = scope.profile_id;
    auto saved = co_await memory::save_memory_settings(*scope.core, std::move(settings));
    // The answer is built from what the save returned rather than from the input, so the caller
    // sees the settings as saved.
    co_return memory::memory_settings_json(CO_TRY(std::move(saved)));
}

// Follows the order of handle_create_backup, with the path checked for writing before the scope is
// opened, but answers with a result object instead of null.
asio::awaitable<Outcome> handle_export_hermes(CommandContext& context)
{
    auto given = CO_TRY(context.arg<PathToWrite>("path"));
    auto path = CO_TRY(user_path(given.given, PathUse::Write));
    auto scoped = co_await memory_scope(context, export_hermes_operation);
    auto scope = CO_TRY(std::move(scoped));
    auto exported = co_await memory::export_hermes_memory(*scope.core, std::move(scope.account_id),
                                                          std::move(scope.profile_id), std::move(path));
    co_return memory::hermes_export_result_json(CO_TRY(std::move(exported)));
}

// The counterpart of the export: the path is only read, so it needs no write check, and the scope
// decides which account and profile receive the memories.
asio::awaitable<Outcome> handle_import_hermes(CommandContext& context)
{
    auto path = CO_TRY(context.arg<std::filesystem::path>("path"));
    auto scoped = co_await memory_scope(context, import_hermes_operation);
    auto scope = CO_TRY(std::move(scoped));
    auto imported = co_await memory::import_hermes_memory(*scope.core, std::move(scope.account_id),
                                                          std::move(scope.profile_id), std::move(path));
    co_return memory::hermes_import_result_json(CO_TRY(std::move(imported)));
}

using dispatch::TaskHandler;

// A new command needs a row here, since this table is what memory_commands() hands out; a handler
// without a row is not reachable through it. The operation constant in a row should be the one its
// handler uses, so that both name the same action.
constexpr dispatch::CommandEntry entries[] = {
    {"memory_v2_list_profiles", TaskHandler{&handle_list_profiles},
     dispatch::fault_record(list_profiles_operation, &memory_fault)},
    {"memory_v2_create_profile", TaskHandler{&handle_create_profile},
     dispatch::fault_record(create_profile_operation, &memory_fault)},
    {"memory_v2_switch_profile", TaskHandler{&handle_switch_profile},
     dispatch::fault_record(switch_profile_operation, &memory_fault)},
    {"memory_v2_list_entries", TaskHandler{&handle_list_entries},
     dispatch::fault_record(list_entries_operation, &memory_fault)},
    {"memory_v2_update_entry", TaskHandler{&handle_update_entry},
     dispatch::fault_record(update_entry_operation, &memory_fault)},
    {"memory_v2_delete_entry", TaskHandler{&handle_delete_entry},
     dispatch::fault_record(delete_entry_operation, &memory_fault)},
    {"memory_v2_list_candidates", TaskHandler{&handle_list_candidates},
     dispatch::fault_record(list_candidates_operation, &memory_fault)},
    {"memory_v2_approve_candidates", TaskHandler{&handle_approve_candidates},
     dispatch::fault_record(approve_operation, &memory_fault)},
    {"memory_v2_reject_candidates", TaskHandler{&handle_reject_candidates},
     dispatch::fault_record(reject_operation, &memory_fault)},
    {"memory_v2_list_journey", TaskHandler{&handle_list_journey},
     dispatch::fault_record(journey_operation, &memory_fault)},
    {"memory_v2_list_review_runs", TaskHandler{&handle_list_review_runs},
     dispatch::fault_record(review_runs_operation, &memory_fault)},
    {"memory_v2_session_search", TaskHandler{&handle_session_search},
     dispatch::fault_record(search_operation, &memory_fault)},
    {"memory_v2_create_backup", TaskHandler{&handle_create_backup},
     dispatch::fault_record(create_backup_operation, &memory_fault)},
    {"memory_v2_restore_backup", TaskHandler{&handle_restore_backup},
     dispatch::fault_record(restore_backup_operation, &memory_fault)},
    {"memory_v2_get_settings", TaskHandler{&handle_get_settings},
     dispatch::fault_record(get_settings_operation, &memory_fault)},
    {"memory_v2_update_settings", TaskHandler{&handle_update_settings},
     dispatch::fault_record(update_settings_operation, &memory_fault)},
    {"memory_v2_export_hermes", TaskHandler{&handle_export_hermes},
     dispatch::fault_record(export_hermes_operation, &memory_fault)},
    {"memory_v2_import_hermes", TaskHandler{&handle_import_hermes},
     dispatch::fault_record(import_hermes_operation, &memory_fault)},
};

} // namespace

// The span refers to an array with static storage, so it stays valid for the whole run and callers
// need not copy it.
std::span<dispatch::CommandEntry const> memory_commands() { return entries; }

} // namespace tarvex::memory::commands
