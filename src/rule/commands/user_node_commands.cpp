/*
 * Binds the rule area's command names to handlers and implements those that validate, save, run or
 * change user nodes. A handler reads its arguments first and returns at the first bad one, so
 * nothing is written for a malformed call. Simple changes are packed into a write job and go
 * through submit_write, while saving and executing call their own functions with the engine. The
 * query handlers in the table come from query_commands.cpp.
 */
#include "rule/commands/user_node_commands.hpp"

#include "rule/commands/query_commands.hpp"
#include "rule/node_runs.hpp"
#include "rule/node_saving.hpp"
#include "rule/node_validation.hpp"
#include "rule/node_writes.hpp"
#include "rule/user_node.hpp"
#include "storage/storage.hpp"

namespace tarvex::rule::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::CommandResult;
using dispatch::Outcome;
using nlohmann::json;

CommandResult<std::shared_ptr<storage::StorageEngine>> storage_state(CommandContext& context)
{
    return context.state<storage::StorageEngine>("state");
}

// A closed enumeration argument: exactly one of its texts, case-sensitive.
template <class Enum>
CommandResult<Enum> enum_arg(CommandContext& context, std::string_view key, std::optional<Enum> (*parse)(std::string_view),
                             std::string_view expected)
{
    // A missing or non-text argument fails here, before its value is compared.
    auto text = TRY(context.arg<std::string>(key));
    if (auto value = parse(text))
        return *value;
    // The message quotes the text as it was given: "done" as a decision answers "unknown variant
    // `done`, expected one of `pending`, ...". The expected list is written by hand at each call
    // and has to be kept in step with the parse function.
    return std::unexpected(context.invalid_arg(key, "unknown variant `" + text + "`, expected one of " + std::string(expected)));
}

// Runs a write job of this area and answers null.
template <class Write>
asio::awaitable<Outcome> submit_write(CommandContext& context, Write write)
{
    // The write job is a template parameter taken by value, so it owns its strings and can be
    // moved into the writer's submission. Whatever a successful job returns is dropped; the caller
    // sees null.
    auto engine = CO_TRY(storage_state(context));
    auto const writer = engine->writer();
    auto written = co_await writer.submit(std::move(write));
    CO_TRY(written);
    co_return nullptr;
}

// Runs the checks alone; never reads the database, so an id that exists already validates.
asio::awaitable<Outcome> handle_validate_user_node(CommandContext& context)
{
    auto manifest = CO_TRY(context.arg<UserNodeManifest>("manifest"));
    auto checked = validate_user_node_by_kind(manifest);
    CO_TRY(checked);
    dispatch::Answer answer;
    answer["ok"] = true;
    answer["kind"] = user_node_kind_text(manifest.kind);
    // An empty array is sent with each successful answer, so a client can read the key without
    // testing for it.
    answer["warnings"] = dispatch::Answer::array();
    co_return answer;
}

asio::awaitable<Outcome> handle_save_user_node(CommandContext& context)
{
    auto manifest = CO_TRY(context.arg<UserNodeManifest>("manifest"));
    // Left out, allowOverwrite counts as false: replacing a node has to be asked for.
    auto allow_overwrite = CO_TRY(context.optional_arg<bool>("allowOverwrite"));
    auto engine = CO_TRY(storage_state(context));
    auto saved = co_await save_user_node(*engine, std::move(manifest), allow_overwrite.value_or(false));
    CO_TRY(saved);
    co_return nullptr;
}

asio::awaitable<Outcome> handle_execute_user_node(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    auto input = CO_TRY(context.arg<json>("input"));
    auto engine = CO_TRY(storage_state(context));
    // Lives in the coroutine's frame and so outlasts the awaited run that is given it.
    scripts::QuickJsExecutor const executor;
    auto executed = co_await execute_user_node(*engine, executor, std::move(node_id), std::move(input));
    // A failed run returns here, so the answer below is built only from a completed one.
    auto result = CO_TRY(executed);
    dispatch::Answer answer;
    answer["node_id"] = std::move(result.node_id);
    answer["audit_id"] = std::move(result.audit_id);
    answer["review_id"] = std::move(result.review_id);
    answer["executor"] = std::move(result.executor);
    // A fixed text, not taken from the result: every successful run is answered as awaiting
    // review.
    answer["status"] = "pending_review";
    // Converts the output to the answer's own JSON type by writing it as text and parsing it
    // again, so a large output exists in several copies for a moment.
    answer["output"] = dispatch::Answer::parse(result.output.dump());
    co_return answer;
}

asio::awaitable<Outcome> handle_confirm_user_node(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    // May be left out; the job then receives an empty optional, not an empty string, and can tell
    // the two apart.
    auto content_sha256 = CO_TRY(context.optional_arg<std::string>("contentSha256"));
    ConfirmUserNode write{std::move(node_id), std::move(content_sha256)};
    co_return co_await submit_write(context, std::move(write));
}

asio::awaitable<Outcome> handle_set_user_node_enabled(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    // Required, unlike allowOverwrite in saving: there is no default direction, so a call without
    // it fails instead of switching the node.
    auto enabled = CO_TRY(context.arg<bool>("enabled"));
    SetUserNodeEnabled write{std::move(node_id), enabled};
    co_return co_await submit_write(context, std::move(write));
}

asio::awaitable<Outcome> handle_deprecate_node(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    DeprecateNode write{std::move(node_id)};
    co_return co_await submit_write(context, std::move(write));
}

// The reason must be present, but an empty text is not turned away by this handler.
asio::awaitable<Outcome> handle_mark_node_broken(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    auto reason = CO_TRY(context.arg<std::string>("reason"));
    MarkNodeBroken write{std::move(node_id), std::move(reason)};
    co_return co_await submit_write(context, std::move(write));
}

// The decision text is turned into its enumeration value before the job is built, so an unknown
// one submits nothing. In the table this command keeps the "handle_" prefix in its public name,
// and callers have to use it that way.
asio::awaitable<Outcome> handle_promotion_decision(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    auto decision = CO_TRY(enum_arg<PromotionDecision>(context, "decision", &parse_promotion_decision,
                                                       "`pending`, `accepted`, `declined`, `blocked`"));
    RecordPromotionDecision write{std::move(node_id), decision};
    co_return co_await submit_write(context, std::move(write));
}

// Arguments are checked in the order nodeId, targetMaturity, reason; with several bad ones only
// the first is reported. The node's present maturity is not looked at here, the job just receives
// the target.
asio::awaitable<Outcome> handle_demote_node(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    auto target = CO_TRY(enum_arg<NodeMaturity>(context, "targetMaturity", &parse_node_maturity,
                                                "`experimental`, `beta`, `production`, `mandatory_human`"));
    auto reason = CO_TRY(context.arg<std::string>("reason"));
    SetNodeMaturity write{std::move(node_id), target, std::move(reason)};
    co_return co_await submit_write(context, std::move(write));
}

// Failures of these commands are plain texts: the error's display text.
constexpr dispatch::CommandEntry entries[] = {
    {"validate_user_node", dispatch::TaskHandler{&handle_validate_user_node}, dispatch::display_text()},
    {"save_user_node", dispatch::TaskHandler{&handle_save_user_node}, dispatch::display_text()},
    {"execute_user_node", dispatch::TaskHandler{&handle_execute_user_node}, dispatch::display_text()},
    {"confirm_user_node", dispatch::TaskHandler{&handle_confirm_user_node}, dispatch::display_text()},
    {"set_user_node_enabled", dispatch::TaskHandler{&handle_set_user_node_enabled}, dispatch::display_text()},
    {"deprecate_node", dispatch::TaskHandler{&handle_deprecate_node}, dispatch::display_text()},
    {"mark_node_broken", dispatch::TaskHandler{&handle_mark_node_broken}, dispatch::display_text()},
    {"handle_promotion_decision", dispatch::TaskHandler{&handle_promotion_decision}, dispatch::display_text()},
    {"demote_node", dispatch::TaskHandler{&handle_demote_node}, dispatch::display_text()},
    {"list_user_nodes", dispatch::TaskHandler{&handle_list_user_nodes}, dispatch::display_text()},
    {"review_get_data", dispatch::TaskHandler{&handle_review_get_data}, dispatch::display_text()},
    {"list_script_review_history", dispatch::TaskHandler{&handle_list_script_review_history}, dispatch::display_text()},
    {"overview_get_stats", dispatch::TaskHandler{&handle_overview_get_stats}, dispatch::display_text()},
    {"adapter_list", dispatch::TaskHandler{&handle_adapter_list}, dispatch::display_text()},
    {"adapter_get_detail", dispatch::TaskHandler{&handle_adapter_get_detail}, dispatch::display_text()},
};

} // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run of
// the program. A new command becomes reachable through it by adding a row to the array.
std::span<dispatch::CommandEntry const> user_node_commands() { return entries; }

} // namespace tarvex::rule::commands
