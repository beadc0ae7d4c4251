#include "agent_runtime/run_trust.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_runtime/run_side.hpp"
#include "core/async.hpp"
#include "core/ids.hpp"

namespace tarvex::agent_runtime {

using nlohmann::json;

namespace {

// Takes the prompt out when its time is up: dropping its sender ends the wait for a decision.
asio::awaitable<void> expire_prompt(std::shared_ptr<RunSide> side, std::string id,
                                    std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<std::atomic<bool>> expired)
{
    auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return;
    auto guard = co_await side->pending_trust.lock().lock();
    if (!guard)
        co_return;
    auto found = side->pending_trust.map().find(id);
    if (found == side->pending_trust.map().end())
        co_return;
    // Marked before the entry goes: dropping its sender wakes the waiting prompt at once. (1)
    expired->store(true);
    side->pending_trust.map().erase(found);
}

} // namespace

std::size_t cancel_session_project_trust_prompts(std::unordered_map<std::string, PendingProjectTrustPrompt>& prompts,
                                                 std::string const& chat_session_id)
{
    std::size_t cancelled = 0;
    for (auto it = prompts.begin(); it != prompts.end();) {
        if (it->second.chat_session_id != chat_session_id) {
            ++it;
            continue;
        }
        (void)it->second.decision.send(agent_control::ProjectTrustAnswer{.cancelled = true});
        it = prompts.erase(it);
        ++cancelled;
    }
    return cancelled;
}

asio::awaitable<Result<void>> answer_project_trust(RunSide& side, ExtensionUiResponse response)
{
    bool const decided = (response.cancelled && *response.cancelled) || response.value || response.confirmed;
    if (!decided)
        co_return std::unexpected(AppError::invalid_input("project trust response has no decision"));
    std::optional<PendingProjectTrustPrompt> taken;
    {
        auto guard = co_await side.pending_trust.lock().lock();
        auto trust_held = CO_TRY(std::move(guard));
        auto found = side.pending_trust.map().find(response.id);
        if (found != side.pending_trust.map().end()) {
            taken.emplace(std::move(found->second));
            side.pending_trust.map().erase(found);
        }
    }
    if (!taken)
        co_return std::unexpected(AppError::invalid_input("project trust request is no longer pending"));
    agent_control::ProjectTrustAnswer decision{
        .cancelled = response.cancelled.value_or(false), .value = response.value, .confirmed = response.confirmed};
    if (!taken->decision.send(std::move(decision)))
        co_return std::unexpected(AppError::invalid_input("project trust request is no longer pending"));
    co_return Result<void>{};
}

RunProjectTrustPrompter::RunProjectTrustPrompter(std::shared_ptr<RunSide> side, std::string chat_session_id,
                                                 std::chrono::milliseconds timeout)
    : side_(std::move(side)), chat_session_id_(std::move(chat_session_id)), timeout_(timeout)
{
}

agent_control::Task<agent_control::ProjectTrustAnswer>
RunProjectTrustPrompter::prompt_project_trust(agent_control::ProjectTrustUiPrompt prompt)
{
    auto const id = std::string(project_trust_prefix) + new_uuid_v4();
    json payload = {{"version", "agent.extension_ui.v1"},
                    {"type", "extension_ui_request"},
                    {"id", id},
                    {"executionId", std::string(project_trust_prefix) + new_uuid_v4()},
                    {"sessionId", chat_session_id_},
                    {"extensionId", "pi-project-trust"},
                    {"method", prompt.ui_method},
                    {"title", prompt.title}};
    auto const& method = prompt.ui_method;
    if (method == "confirm") {
        payload["message"] = prompt.message.value_or("");
    } else if (method == "select") {
        payload["options"] = prompt.options;
    } else if (method == "input") {
        if (prompt.placeholder)
            payload["placeholder"] = *prompt.placeholder;
        payload["inputType"] = "text";
    } else if (method == "notify") {
        payload["message"] = prompt.message.value_or("");
        payload["notifyType"] = prompt.notify_type.value_or("info");
        side_->events.emit_extension_ui_request_event(payload);
        co_return agent_control::ProjectTrustAnswer{};
    } else {
        co_return std::unexpected(AppError::validation("unsupported project trust UI method"));
    }
    payload["timeout"] = project_trust_timeout.count();

    auto channel = make_oneshot<agent_control::ProjectTrustAnswer>(
        AppError::runtime_unavailable("project trust prompt closed before a decision"));
    {
        auto guard = co_await side_->pending_trust.lock().lock();
        auto trust_held = CO_TRY(std::move(guard));
        side_->pending_trust.map().insert_or_assign(id, PendingProjectTrustPrompt{chat_session_id_,
                                                                                  std::move(channel.first)});
    }
    side_->events.emit_extension_ui_request_event(payload);

    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, timeout_);
    auto expired = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, expire_prompt(side_, id, timer, expired), asio::detached);
    auto decided = co_await channel.second.receive();
    timer->cancel();
    if (!decided && expired->load())
        co_return std::unexpected(AppError::timeout("project trust decision timed out"));
    co_return decided;
}

} // namespace tarvex::agent_runtime
