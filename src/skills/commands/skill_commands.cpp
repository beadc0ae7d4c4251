/*
 * Answers the client's skill commands: listing, deciding on candidates, installing, creating,
 * importing and removing. A handler reads its arguments, works out the folders it needs, hands the
 * disk work to run_blocking or to a task, and turns the result into JSON. Failures leave in one of
 * two forms, a fault record or a bare message, and the form a handler uses has to agree with its
 * row in the table at the end. The blocking jobs borrow locals of the handler by reference, so a
 * handler must await its job before it returns.
 */
#include "skills/commands/skill_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "config/market_settings.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/fault.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "skills/catalog/official_catalog.hpp"
#include "skills/catalog/official_install.hpp"
#include "skills/catalog/skill_authoring.hpp"
#include "skills/catalog/skill_import.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/procedural/skill_store_gate.hpp"
#include "skills/procedural/skill_store_tasks.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_offer.hpp"
#include "storage/storage.hpp"

namespace tarvex::skills::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;
using dispatch::TaskHandler;
using Answer = dispatch::Answer;

// The action names of the commands that answer the client fault record; they name a failure in
// the fault log only.
constexpr std::string_view list_candidates_operation = "skill.candidate.list";
constexpr std::string_view approve_operation = "skill.candidate.approve";
constexpr std::string_view reject_operation = "skill.candidate.reject";
constexpr std::string_view revert_operation = "skill.candidate.revert";
constexpr std::string_view uninstall_operation = "skill.uninstall";

// The table's fault_record rows point here, each with the same operation name its handler gives to
// `failure`.
ClientFaultV1 skill_fault(AppError error, std::string_view operation)
{
    return command_error_as_other(std::move(error), operation);
}

// A failure as a command's error: the fault record for the operation, or its message itself.
CommandError failure(AppError const& error, std::optional<std::string_view> operation)
{
    // The operation doubles as the switch between the two forms: handlers whose row says
    // display_text pass nullopt and get the plain message, those with a fault_record row pass
    // their operation name.
    if (operation)
        return CommandError(command_error_as_message(error, *operation));
    return CommandError::text(error.message());
}

// The answer carries no folder or path, so a client knows a skill by its name. handle_skill_list
// adds the offer fields to this same record.
Answer skill_info_json(SkillInfo const& info)
{
    Answer out;
    out["name"] = info.name;
    out["description"] = info.description;
    return out;
}

// `operation` shapes only a failure to resolve the paths. A state that cannot be looked up ends
// the coroutine through CO_TRY with the lookup's own error, whichever form the command uses.
asio::awaitable<dispatch::CommandResult<ProfileSkillPaths>> profile_paths(CommandContext& context,
                                                                          std::optional<std::string_view> operation)
{
    auto settings = CO_TRY(context.state<config::SettingsStore>("config"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto profiles = CO_TRY(context.state<ActiveSkillProfile>("memory"));
    auto resolved = co_await resolve_active_profile_skill_paths(context.app(), *profiles, *settings, *storage);
    if (!resolved)
        co_return std::unexpected(failure(std::move(resolved).error(), operation));
    co_return std::move(*resolved);
}

// Only composes the path, so a data directory of "/data" gives "/data/skills"; whether the folder
// exists is not looked at here. Installing and importing work in this folder, while created skills
// go to the profile's own.
dispatch::CommandResult<fs::path> shared_skills_root(CommandContext& context, std::optional<std::string_view> operation)
{
    auto data_dir = context.app().app_data_dir();
    if (!data_dir)
        return std::unexpected(failure(AppError::config("技能目录不可用: " + std::string(app_data_dir_unavailable)), operation));
    return *data_dir / "skills";
}

asio::awaitable<Outcome> handle_skill_list(CommandContext& context)
{
    auto resolved = co_await profile_paths(context, std::nullopt);
    auto paths = CO_TRY(std::move(resolved));
    // The job borrows `paths` from this coroutine's frame, which is why it is awaited here and not
    // left to run on its own.
    auto work = [&paths] { return list_installed_skill_summaries(paths.roots); };
    auto listed = co_await run_blocking(context.app().runtime(), std::move(work));
    Answer out = Answer::array();
    for (auto const& info : listed) {
        auto entry = skill_info_json(info);
        // A skill that is not offered stays in the list; the reason goes into its entry instead of
        // filtering it out.
        add_offer_fields(entry, skill_not_offered_reason(info));
        out.push_back(std::move(entry));
    }
    co_return out;
}

asio::awaitable<Outcome> handle_candidate_list(CommandContext& context)
{
    // Without a status all candidates are listed. A text that matches none of the four is refused
    // before any folder is resolved.
    auto status = CO_TRY(context.optional_arg<std::string>("status"));
    std::optional<SkillCandidateStatus> wanted;
    if (status) {
        // The match is on the exact text of each status. A new status has to be added to this list
        // and to the message below, which spells the accepted words out by hand.
        for (auto value : {SkillCandidateStatus::Pending, SkillCandidateStatus::Approved, SkillCandidateStatus::Rejected,
                           SkillCandidateStatus::Reverted})
            if (skill_candidate_status_text(value) == *status)
                wanted = value;
        if (!wanted)
            co_return std::unexpected(context.invalid_arg(
                "status", "unknown variant `" + *status + "`, expected one of `pending`, `approved`, `rejected`, `reverted`"));
    }
    auto resolved = co_await profile_paths(context, list_candidates_operation);
    auto paths = CO_TRY(std::move(resolved));
    // Each candidate becomes its answer record as it is read, on the blocking thread: the store's
    // texts are held once, in the answer, and what reading them took goes back when the job ends.
    auto work = [&paths, &wanted]() -> Result<Answer> {
        // The creation time is kept beside the record because the candidate itself is gone once it
        // has become JSON. Only that time is compared in the sort: records a, b, c made at 30, 10,
        // 30 come out as b, a, c.
        std::vector<std::pair<std::int64_t, Answer>> listed;
        auto visited = visit_skill_candidates(paths.review_dir, UnreadableRecord::Fail, [&](SkillCandidate&& candidate) {
            if (!wanted || candidate.status == *wanted)
                listed.emplace_back(candidate.created_at_ms, skill_candidate_json(candidate));
        });
        // A failed visit fails the whole command; the records gathered up to then are dropped, not
        // answered as a partial list.
        if (!visited)
            return std::unexpected(std::move(visited).error());
        // By creation time, stable over the listing order, as load_skill_candidates gives them.
        std::ranges::stable_sort(listed, {}, &std::pair<std::int64_t, Answer>::first);
        // Made an array up front, so that a filter matching nothing is answered with an empty
        // array and not with null.
        Answer out = Answer::array();
        for (auto& [created, record] : listed)
            out.push_back(std::move(record));
        return out;
    };
    auto listed = co_await run_blocking(context.app().runtime(), std::move(work));
    if (!listed)
        co_return std::unexpected(failure(std::move(listed).error(), list_candidates_operation));
    co_return std::move(*listed);
}

using CandidateTask = SkillTask (*)(Runtime&, ProceduralSkillStore, std::string);

// The common course of approve, reject and revert, which differ only in the task and the operation
// name. The answer is the candidate as the task returns it, in the same record form the candidate
// list uses.
asio::awaitable<Outcome> decide(CommandContext& context, CandidateTask task, std::string_view operation)
{
    auto candidate_id = CO_TRY(context.arg<std::string>("candidateId"));
    auto resolved = co_await profile_paths(context, operation);
    auto paths = CO_TRY(std::move(resolved));
    // The task takes the paths and the id by value, so both are moved into it and must not be used
    // below.
    auto pending = task(context.app().runtime(), std::move(paths), std::move(candidate_id));
    auto decided = co_await std::move(pending);
    if (!decided)
        co_return std::unexpected(failure(std::move(decided).error(), operation));
    co_return skill_candidate_json(*decided);
}

// Not a coroutine itself: it passes on the awaitable of `decide`, which keeps the reference to
// `context`, so the context must live until that has finished. Reject and revert work the same
// way.
asio::awaitable<Outcome> handle_candidate_approve(CommandContext& context)
{
    return decide(context, &approve_skill_candidate_task, approve_operation);
}
asio::awaitable<Outcome> handle_candidate_reject(CommandContext& context)
{
    return decide(context, &reject_skill_candidate_task, reject_operation);
}
asio::awaitable<Outcome> handle_candidate_revert(CommandContext& context)
{
    return decide(context, &revert_skill_candidate_task, revert_operation);
}

asio::awaitable<Outcome> handle_catalog_list(CommandContext& context)
{
    auto root = CO_TRY(shared_skills_root(context, std::nullopt));
    auto work = [&root] { return list_official_skill_catalog(official_skill_catalog(), root); };
    // The job's value is the answer as it stands; the one failure this handler reports itself is a
    // shared folder that cannot be worked out.
    co_return co_await run_blocking(context.app().runtime(), std::move(work));
}

asio::awaitable<Outcome> handle_install_official(CommandContext& context)
{
    auto request = CO_TRY(context.arg<nlohmann::json>("request"));
    // Checked before the reader is made, so a request that is a string or an array is reported by
    // its type and not as a missing member.
    if (!request.is_object())
        co_return std::unexpected(context.invalid_arg("request", invalid_type_text(request, "struct OfficialSkillInstallRequest")));
    JsonRecordReader reader(request, {.record = "OfficialSkillInstallRequest", .member_text = member_reason_only});
    // `required` hands back a string even when the member is missing or of the wrong type; the
    // reader keeps the error, so reader.error() has to be asked before `skill_id` is used.
    auto skill_id = reader.required<std::string>("skillId", exact_member<std::string>);
    // Inside this branch `failure` is the reader's text and hides the function of that name.
    if (auto failure = reader.error())
        co_return std::unexpected(context.invalid_arg("request", std::move(*failure)));
    // Settled before the settings are read and the download starts, so an unavailable data
    // directory costs neither.
    auto root = CO_TRY(shared_skills_root(context, std::nullopt));
    // The archives come from the code-hosting service the markets' addresses name.
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto markets = co_await config::read_market_settings(*storage);
    if (!markets)
        co_return std::unexpected(CommandError::text(markets.error().message()));
    auto& runtime = context.app().runtime();
    // An asio awaitable does not start until it is awaited, so the folder, id, catalogue and
    // address are moved in as values for it to own; only the runtime is held by reference.
    auto pending = install_official_skill(runtime, std::move(root), std::move(skill_id), official_skill_catalog(),
                                          std::move(markets->code_hosting_api_base));
    auto installed = co_await std::move(pending);
    if (!installed)
        co_return std::unexpected(CommandError::text(installed.error().message()));
    co_return skill_info_json(*installed);
}

asio::awaitable<Outcome> handle_uninstall(CommandContext& context)
{
    auto skill_id = CO_TRY(context.arg<std::string>("skillId"));
    // The shared folder is needed even for a skill in the profile's own folder, so without a data
    // directory nothing can be uninstalled.
    auto root = CO_TRY(shared_skills_root(context, uninstall_operation));
    // The skill is removed where the listing found it: a skill made from a template lives in the
    // active profile's own folder, not in the shared one.
    auto resolved = co_await profile_paths(context, uninstall_operation);
    auto paths = CO_TRY(std::move(resolved));
    // The profile's folder is the skill store's: its writers are kept apart by the store's gate.
    auto& runtime = context.app().runtime();
    // The gate is chosen by the review folder. `entered` is not read after the check, but it has
    // to stay in a scope that covers the removal below, so do not move it into a narrower block.
    auto entered = co_await enter_skill_store_gate(runtime, paths.review_dir);
    if (!entered)
        co_return std::unexpected(failure(std::move(entered).error(), uninstall_operation));
    // uninstall_skill takes an optional for callers without a profile folder; here it is always
    // filled. It is a named local because the job refers to it while it runs.
    std::optional<fs::path> const profile_skills = paths.skills_dir;
    // The listing's own folders, so that the copy removed is the one skill_list shows.
    auto work = [&root, &profile_skills, &paths, &skill_id] {
        // `paths.roots` settles which copy is meant, while `root` and `profile_skills` say where a
        // copy may be removed from.
        return uninstall_skill(root, profile_skills, paths.roots, official_skill_catalog(), skill_id);
    };
    auto removed = co_await run_blocking(runtime, std::move(work));
    if (!removed)
        co_return std::unexpected(failure(std::move(removed).error(), uninstall_operation));
    co_return skill_info_json(*removed);
}

// Holds the three texts in the frame of `create` while the blocking job reads them.
struct SkillDraft {
    std::string name;
    std::string description;
    std::string instructions;
};

// Serves both creating commands. The texts come by value since a coroutine may outlive its
// caller's temporaries: handle_create_template passes two, which a reference parameter would tie
// to the caller's expression.
asio::awaitable<Outcome> create(CommandContext& context, std::string name, std::string description,
                                std::string instructions)
{
    auto resolved = co_await profile_paths(context, std::nullopt);
    auto paths = CO_TRY(std::move(resolved));
    SkillDraft const draft{std::move(name), std::move(description), std::move(instructions)};
    auto work = [&paths, &draft] {
        // The texts go in as the client sent them. create_skill_from_template normalizes the name,
        // cuts the description to 240 characters and the instructions to 8000, and refuses a
        // folder that exists.
        return create_skill_from_template(paths.skills_dir, draft.name, draft.description, draft.instructions);
    };
    auto created = co_await run_blocking(context.app().runtime(), std::move(work));
    if (!created)
        co_return std::unexpected(CommandError::text(created.error().message()));
    co_return skill_info_json(*created);
}

asio::awaitable<Outcome> handle_create_template(CommandContext& context)
{
    auto name = CO_TRY(context.arg<std::string>("name"));
    auto description = CO_TRY(context.optional_arg<std::string>("description"));
    // A missing description is treated as an empty one. The empty instructions make
    // build_authored_skill_md fall back to its generic body.
    auto outcome = co_await create(context, std::move(name), description.value_or(""), "");
    co_return outcome;
}

// Nothing is generated here: the client sends the finished instructions, and all three arguments
// must be present. Instructions of blanks alone are accepted and end in the generic body, as with
// the template command.
asio::awaitable<Outcome> handle_generate_from_description(CommandContext& context)
{
    auto name = CO_TRY(context.arg<std::string>("name"));
    auto description = CO_TRY(context.arg<std::string>("description"));
    auto instructions = CO_TRY(context.arg<std::string>("instructions"));
    auto outcome = co_await create(context, std::move(name), std::move(description), std::move(instructions));
    co_return outcome;
}

asio::awaitable<Outcome> handle_import_from_path(CommandContext& context)
{
    auto source = CO_TRY(context.arg<fs::path>("sourcePath"));
    auto root = CO_TRY(shared_skills_root(context, std::nullopt));
    // import_skill_folder makes the source canonical, so a relative path would be taken from the
    // process's working directory. A taken folder name gets a number, "notes" becoming "notes-1",
    // but the answer gives the skill's name and not that folder.
    auto work = [&source, &root] { return import_skill_folder(source, root); };
    auto imported = co_await run_blocking(context.app().runtime(), std::move(work));
    if (!imported)
        co_return std::unexpected(CommandError::text(imported.error().message()));
    co_return skill_info_json(*imported);
}

// The last column must match how the handler reports errors: fault_record where it passes an
// operation name to `failure`, display_text where it answers the bare message. Changing one side
// alone would give a client two forms of error from one command.
constexpr dispatch::CommandEntry entries[] = {
    {"skill_list", TaskHandler{&handle_skill_list}, dispatch::display_text()},
    {"skill_candidate_list", TaskHandler{&handle_candidate_list},
     dispatch::fault_record(list_candidates_operation, &skill_fault)},
    {"skill_candidate_approve", TaskHandler{&handle_candidate_approve},
     dispatch::fault_record(approve_operation, &skill_fault)},
    {"skill_candidate_reject", TaskHandler{&handle_candidate_reject},
     dispatch::fault_record(reject_operation, &skill_fault)},
    {"skill_candidate_revert", TaskHandler{&handle_candidate_revert},
     dispatch::fault_record(revert_operation, &skill_fault)},
    {"skill_catalog_list", TaskHandler{&handle_catalog_list}, dispatch::display_text()},
    {"skill_install_official", TaskHandler{&handle_install_official}, dispatch::display_text()},
    {"skill_uninstall", TaskHandler{&handle_uninstall}, dispatch::fault_record(uninstall_operation, &skill_fault)},
    {"skill_create_template", TaskHandler{&handle_create_template}, dispatch::display_text()},
    {"skill_generate_from_description", TaskHandler{&handle_generate_from_description}, dispatch::display_text()},
    {"skill_import_from_path", TaskHandler{&handle_import_from_path}, dispatch::display_text()},
};

} // namespace

// Asks for the active profile on each call and keeps nothing, so a handler that uses several of
// the folders should resolve once and work from that one result. The arguments are references held
// across the await and must outlive it.
asio::awaitable<Result<ProfileSkillPaths>>
resolve_active_profile_skill_paths(shell::AppHandle const& app, ActiveSkillProfile const& profiles,
                                   config::SettingsStore const& settings, storage::StorageEngine const& storage)
{
    auto scope = co_await profiles.resolve(settings, storage);
    if (!scope)
        co_return std::unexpected(std::move(scope).error());
    co_return resolve_profile_skills_dir(app, scope->account_id, scope->profile_id);
}

// The span points into the constant table above, which lives as long as the program, so callers
// may keep it.
std::span<dispatch::CommandEntry const> skill_commands() { return entries; }

} // namespace tarvex::skills::commands
