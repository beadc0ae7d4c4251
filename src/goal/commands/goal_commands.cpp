#include "goal/commands/goal_commands.hpp"

#include <chrono>

#include "dispatch/text_outcome.hpp"
#include "chat/session_store.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "goal/approvals.hpp"
#include "goal/confirmations.hpp"
#include "goal/cowork.hpp"
#include "goal/goal_store.hpp"
#include "goal/inquiry_drafts.hpp"
#include "goal/kanban.hpp"
#include "goal/message_feedback.hpp"
#include "goal/reviews.hpp"
#include "storage/storage.hpp"

namespace tarvex::goal::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;
using nlohmann::json;

dispatch::CommandResult<std::shared_ptr<storage::StorageEngine>> storage_state(CommandContext& context)
{
    return context.state<storage::StorageEngine>("state");
}

dispatch::CommandResult<std::optional<std::string>> current_owner(CommandContext& context)
{
    auto settings = TRY(context.state<config::SettingsStore>("cfg"));
    return chat::current_owner_user_id(settings->read_app_settings().user_id);
}

// ---- Goals ----

asio::awaitable<Outcome> handle_goal_create(CommandContext& context)
{
    auto value = CO_TRY(context.arg<json>("input"));
    auto input = goal::read_goal_create_input(value);
    if (!input)
        co_return std::unexpected(context.invalid_arg("input", input.error()));
    auto engine = CO_TRY(storage_state(context));
    auto created = co_await goal::create_goal(*engine, std::move(*input));
    co_return goal::to_ordered_json(CO_TRY(std::move(created)));
}

asio::awaitable<Outcome> handle_goal_list(CommandContext& context)
{
    auto engine = CO_TRY(storage_state(context));
    auto listed = co_await goal::list_goals(*engine);
    Answer goals = Answer::array();
    for (auto const& item : CO_TRY(std::move(listed)))
        goals.push_back(goal::to_ordered_json(item));
    co_return goals;
}

asio::awaitable<Outcome> handle_goal_get_active(CommandContext& context)
{
    auto engine = CO_TRY(storage_state(context));
    auto read = co_await goal::get_active_goal(*engine);
    auto active = CO_TRY(std::move(read));
    if (!active)
        co_return Answer(nullptr);
    co_return goal::to_ordered_json(*active);
}

asio::awaitable<Outcome> handle_goal_update_progress(CommandContext& context)
{
    auto id = CO_TRY(context.arg<std::string>("id"));
    auto index = CO_TRY(context.arg<std::int64_t>("currentStepIndex"));
    auto engine = CO_TRY(storage_state(context));
    auto updated = co_await goal::update_goal_progress(*engine, std::move(id), index);
    co_return goal::to_ordered_json(CO_TRY(std::move(updated)));
}

using GoalChange = asio::awaitable<Result<goal::AgentGoal>> (*)(storage::StorageEngine const&, std::string);

asio::awaitable<Outcome> change_goal(CommandContext& context, GoalChange change)
{
    auto id = CO_TRY(context.arg<std::string>("id"));
    auto engine = CO_TRY(storage_state(context));
    auto changed = co_await change(*engine, std::move(id));
    co_return goal::to_ordered_json(CO_TRY(std::move(changed)));
}

asio::awaitable<Outcome> handle_goal_resume(CommandContext& context) { return change_goal(context, &goal::resume_goal); }
asio::awaitable<Outcome> handle_goal_cancel(CommandContext& context) { return change_goal(context, &goal::cancel_goal); }
asio::awaitable<Outcome> handle_goal_complete(CommandContext& context)
{
    return change_goal(context, &goal::complete_goal);
}

asio::awaitable<Outcome> handle_goal_block(CommandContext& context)
{
    auto id = CO_TRY(context.arg<std::string>("id"));
    auto reason = CO_TRY(context.arg<std::string>("reason"));
    auto engine = CO_TRY(storage_state(context));
    auto blocked = co_await goal::block_goal(*engine, std::move(id), std::move(reason));
    co_return goal::to_ordered_json(CO_TRY(std::move(blocked)));
}

// ---- Approval answers ----

asio::awaitable<Outcome> answer(CommandContext& context, std::string key, goal::ApprovalDecision decision)
{
    auto registry = CO_TRY(context.state<goal::ApprovalsRegistry>("approvals"));
    auto answered = co_await goal::answer_tool_approval(*registry, std::move(key), std::move(decision));
    CO_TRY(dispatch::text_outcome(std::move(answered)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_chat_approve_tool(CommandContext& context)
{
    auto key = CO_TRY(context.arg<std::string>("sessionId"));
    auto approved = CO_TRY(context.arg<bool>("approved"));
    auto reason = CO_TRY(context.optional_arg<std::string>("reason"));
    goal::ApprovalDecision decision{approved, std::move(reason)};
    co_return co_await answer(context, std::move(key), std::move(decision));
}

asio::awaitable<Outcome> handle_tool_approve(CommandContext& context)
{
    auto key = CO_TRY(context.arg<std::string>("sessionId"));
    goal::ApprovalDecision decision{true, std::nullopt};
    co_return co_await answer(context, std::move(key), std::move(decision));
}

asio::awaitable<Outcome> handle_tool_reject(CommandContext& context)
{
    auto key = CO_TRY(context.arg<std::string>("sessionId"));
    auto reason = CO_TRY(context.optional_arg<std::string>("reason"));
    goal::ApprovalDecision decision{false, std::move(reason)};
    co_return co_await answer(context, std::move(key), std::move(decision));
}

// ---- Review decisions ----

asio::awaitable<Outcome> handle_review_approve(CommandContext& context)
{
    auto ids = CO_TRY(context.arg<std::vector<std::string>>("ids"));
    auto engine = CO_TRY(storage_state(context));
    auto decided = co_await goal::approve_review_items(*engine, std::move(ids));
    CO_TRY(dispatch::text_outcome(std::move(decided)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_review_reject(CommandContext& context)
{
    auto ids = CO_TRY(context.arg<std::vector<std::string>>("ids"));
    auto reason = CO_TRY(context.optional_arg<std::string>("reason"));
    auto engine = CO_TRY(storage_state(context));
    auto decided = co_await goal::reject_review_items(*engine, std::move(ids), std::move(reason));
    CO_TRY(dispatch::text_outcome(std::move(decided)));
    co_return nullptr;
}

// ---- Confirmations ----

asio::awaitable<Outcome> handle_confirmation_create(CommandContext& context)
{
    auto value = CO_TRY(context.arg<json>("input"));
    auto input = goal::read_confirmation_input(value);
    if (!input)
        co_return std::unexpected(context.invalid_arg("input", input.error()));
    auto engine = CO_TRY(storage_state(context));
    auto created = co_await goal::create_confirmation(*engine, std::move(*input));
    co_return goal::to_ordered_json(CO_TRY(dispatch::text_outcome(std::move(created))));
}

asio::awaitable<Outcome> handle_confirmation_list_pending(CommandContext& context)
{
    auto engine = CO_TRY(storage_state(context));
    auto listed = co_await goal::list_pending_confirmations(*engine);
    Answer requests = Answer::array();
    for (auto const& request : CO_TRY(dispatch::text_outcome(std::move(listed))))
        requests.push_back(goal::to_ordered_json(request));
    co_return requests;
}

asio::awaitable<Outcome> handle_confirmation_resolve(CommandContext& context)
{
    auto id = CO_TRY(context.arg<std::string>("id"));
    auto word = CO_TRY(context.arg<json>("decision"));
    auto decision = goal::read_resolve_decision(word);
    if (!decision)
        co_return std::unexpected(context.invalid_arg("decision", decision.error()));
    auto reason = CO_TRY(context.optional_arg<std::string>("reason"));
    auto engine = CO_TRY(storage_state(context));
    auto resolved = co_await goal::resolve_confirmation(*engine, std::move(id), *decision, std::move(reason));
    co_return goal::to_ordered_json(CO_TRY(dispatch::text_outcome(std::move(resolved))));
}

// ---- Inquiry drafts ----

asio::awaitable<Outcome> handle_inquiry_draft_save(CommandContext& context)
{
    auto value = CO_TRY(context.arg<json>("input"));
    auto input = goal::read_inquiry_draft_input(value);
    if (!input)
        co_return std::unexpected(context.invalid_arg("input", input.error()));
    auto engine = CO_TRY(storage_state(context));
    auto saved = co_await goal::save_inquiry_draft(*engine, std::move(*input));
    co_return goal::to_ordered_json(CO_TRY(dispatch::text_outcome(std::move(saved))));
}

asio::awaitable<Outcome> handle_inquiry_draft_get(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto execution_id = CO_TRY(context.optional_arg<std::string>("executionId"));
    auto engine = CO_TRY(storage_state(context));
    auto loaded = co_await goal::load_inquiry_draft(*engine, std::move(session_id), std::move(execution_id));
    auto draft = CO_TRY(dispatch::text_outcome(std::move(loaded)));
    if (!draft)
        co_return Answer(nullptr);
    co_return goal::to_ordered_json(*draft);
}

asio::awaitable<Outcome> handle_inquiry_draft_delete(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto execution_id = CO_TRY(context.optional_arg<std::string>("executionId"));
    auto engine = CO_TRY(storage_state(context));
    auto deleted = co_await goal::delete_inquiry_draft(*engine, std::move(session_id), std::move(execution_id));
    CO_TRY(dispatch::text_outcome(std::move(deleted)));
    co_return nullptr;
}

// ---- Cowork sessions ----

UtcTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

asio::awaitable<Outcome> handle_mark_session_ephemeral(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto is_ephemeral = CO_TRY(context.arg<bool>("isEphemeral"));
    auto engine = CO_TRY(storage_state(context));
    auto owner = CO_TRY(current_owner(context));
    auto marked = co_await goal::mark_session_ephemeral(*engine, std::move(session_id), is_ephemeral, std::move(owner),
                                                        now());
    CO_TRY(dispatch::text_outcome(std::move(marked)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_finalize_ephemeral_session(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto word = CO_TRY(context.arg<std::string>("outcome"));
    auto outcome = goal::read_ephemeral_outcome(word);
    if (!outcome)
        co_return std::unexpected(context.invalid_arg("outcome", outcome.error()));
    auto selected = CO_TRY(context.arg<std::vector<std::string>>("selectedNodeIds"));
    auto engine = CO_TRY(storage_state(context));
    auto owner = CO_TRY(current_owner(context));
    auto closed = co_await goal::finalize_ephemeral_session(*engine, std::move(session_id), *outcome,
                                                            std::move(selected), std::move(owner), now());
    CO_TRY(dispatch::text_outcome(std::move(closed)));
    co_return nullptr;
}

// ---- Message feedback ----

// Every failure of a rating is the one storage write fault: no text of the cause travels.
ClientFaultV1 feedback_fault(AppError error, std::string_view operation)
{
    return command_fault(DesktopErrorCode::Storage4103, operation, "storage", std::nullopt,
                         app_error_sqlite_code(error), format_app_error_debug(error));
}

asio::awaitable<Outcome> handle_chat_set_message_feedback(CommandContext& context)
{
    auto message_id = CO_TRY(context.arg<std::string>("messageId"));
    auto rating = CO_TRY(context.optional_arg<std::string>("rating"));
    auto engine = CO_TRY(storage_state(context));
    auto owner = CO_TRY(current_owner(context));
    auto saved = co_await goal::set_message_feedback(*engine, std::move(message_id), std::move(rating), std::move(owner));
    CO_TRY(std::move(saved));
    co_return nullptr;
}

// ---- Kanban ----

asio::awaitable<Outcome> handle_kanban_get_columns(CommandContext& context)
{
    auto engine = CO_TRY(storage_state(context));
    auto board = co_await goal::get_kanban_columns(*engine);
    co_return goal::to_ordered_json(CO_TRY(dispatch::text_outcome(std::move(board))));
}

asio::awaitable<Outcome> handle_kanban_move_task(CommandContext& context)
{
    auto task_id = CO_TRY(context.arg<std::string>("taskId"));
    auto target = CO_TRY(context.arg<std::string>("targetColumn"));
    auto engine = CO_TRY(storage_state(context));
    auto moved = co_await goal::move_kanban_task(*engine, std::move(task_id), std::move(target));
    CO_TRY(dispatch::text_outcome(std::move(moved)));
    co_return nullptr;
}

using dispatch::display_text;
using dispatch::fault_record;
using dispatch::TaskHandler;

constexpr dispatch::CommandEntry entries[] = {
    {"goal_create", TaskHandler{&handle_goal_create}, display_text()},
    {"goal_list", TaskHandler{&handle_goal_list}, display_text()},
    {"goal_get_active", TaskHandler{&handle_goal_get_active}, display_text()},
    {"goal_update_progress", TaskHandler{&handle_goal_update_progress}, display_text()},
    {"goal_resume", TaskHandler{&handle_goal_resume}, display_text()},
    {"goal_cancel", TaskHandler{&handle_goal_cancel}, display_text()},
    {"goal_complete", TaskHandler{&handle_goal_complete}, display_text()},
    {"goal_block", TaskHandler{&handle_goal_block}, display_text()},
    {"chat_approve_tool", TaskHandler{&handle_chat_approve_tool}, display_text()},
    {"tool_approve", TaskHandler{&handle_tool_approve}, display_text()},
    {"tool_reject", TaskHandler{&handle_tool_reject}, display_text()},
    {"review_approve", TaskHandler{&handle_review_approve}, display_text()},
    {"review_reject", TaskHandler{&handle_review_reject}, display_text()},
    {"confirmation_create", TaskHandler{&handle_confirmation_create}, display_text()},
    {"confirmation_list_pending", TaskHandler{&handle_confirmation_list_pending}, display_text()},
    {"confirmation_resolve", TaskHandler{&handle_confirmation_resolve}, display_text()},
    {"inquiry_draft_save", TaskHandler{&handle_inquiry_draft_save}, display_text()},
    {"inquiry_draft_get", TaskHandler{&handle_inquiry_draft_get}, display_text()},
    {"inquiry_draft_delete", TaskHandler{&handle_inquiry_draft_delete}, display_text()},
    {"mark_session_ephemeral", TaskHandler{&handle_mark_session_ephemeral}, display_text()},
    {"finalize_ephemeral_session", TaskHandler{&handle_finalize_ephemeral_session}, display_text()},
    {"chat_set_message_feedback", TaskHandler{&handle_chat_set_message_feedback},
     fault_record("chat.feedback.save", &feedback_fault)},
    {"kanban_get_columns", TaskHandler{&handle_kanban_get_columns}, display_text()},
    {"kanban_move_task", TaskHandler{&handle_kanban_move_task}, display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> goal_commands() { return entries; }

} // namespace tarvex::goal::commands
