#include "agent_runtime/model_canary.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/supervisor.hpp"
#include "chat/session_store.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "storage/storage.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The managed provider's id in routes.
constexpr std::string_view managed_provider = "tarvex";

bool settled(ActiveRun const& run) { return run.summary.status != "running" && run.summary.status != "queued"; }

std::uint64_t elapsed_ms(RunClock::time_point since)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(RunClock::now() - since).count());
}

// Removes the session's binding and stops its process under the bound-session table's write
// lock (1); the control server goes after the lock is released.
asio::awaitable<Result<void>> release_canary_session(AgentRuntimeService& service, std::string const& chat_session_id)
{
    {
        auto locked = co_await service.sessions_lock().lock();
        auto guard = CO_TRY(std::move(locked));
        auto& sessions = service.sessions_unlocked();
        auto found = sessions.find(chat_session_id);
        if (found != sessions.end()) {
            auto key = found->second.process_key;
            sessions.erase(found);
            auto stopped = co_await stop_runtime_process(*service.supervisor(), key);
            CO_TRY(std::move(stopped));
        }
    }
    auto dropped = co_await service.drop_control_channel(chat_session_id);
    CO_TRY(std::move(dropped));
    co_return Result<void>{};
}

// The settled run's answer: its stored assistant message (a settled record keeps no text).
asio::awaitable<Result<std::string>> stored_answer(storage::StorageEngine& storage, std::string assistant_message_id)
{
    std::function<Result<std::string>(storage::Connection&)> query =
        [id = std::move(assistant_message_id)](storage::Connection& connection) -> Result<std::string> {
        auto row = TRY(connection.query_row("SELECT content FROM chat_messages WHERE id = ?", std::vector<json>{id}));
        return row ? row->text_or_empty("content") : std::string();
    };
    co_return co_await storage.read<std::string>(std::move(query));
}

} // namespace

json canary_check_json(ManagedModelCanaryCheck const& check)
{
    return json{{"nonEmptyAnswer", check.non_empty_answer},
                {"usagePresent", check.usage_present},
                {"reasoningEventPresent", check.reasoning_event_present},
                {"durationMs", check.duration_ms}};
}

llm::provider::ModelRoute managed_model_route(std::string model_id)
{
    return {llm::provider::LlmAccessMode::Managed, std::string(managed_provider), std::nullopt, std::move(model_id)};
}

Result<ManagedModelCanaryCheck> judge_canary_run(ActiveRun const& run, bool require_reasoning)
{
    ManagedModelCanaryCheck check;
    check.non_empty_answer = !trim_unicode_whitespace(run.assistant_text).empty();
    check.usage_present = run.summary.usage && run.summary.usage->total_tokens != 0;
    check.reasoning_event_present = run.thinking_delta_count > 0;
    bool const holds = run.summary.status == "completed" && check.non_empty_answer && check.usage_present &&
                       (check.reasoning_event_present || !require_reasoning);
    if (!holds)
        return std::unexpected(
            AppError::runtime_unavailable("managed model release canary did not satisfy the response contract"));
    return check;
}

asio::awaitable<std::optional<ActiveRun>> await_settled_run(CanaryRunLookup const& lookup,
                                                            RunClock::time_point deadline,
                                                            std::chrono::milliseconds poll)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto found = co_await lookup();
        if (found && settled(*found))
            co_return found;
        if (RunClock::now() >= deadline)
            co_return std::nullopt;
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<ManagedModelCanaryCheck>> run_model_canary(AgentRuntimeService& service, std::string model_id,
                                                                  std::string thinking_level, bool require_reasoning)
{
    if (!service.parts().storage)
        co_return std::unexpected(AppError::storage("storage is unavailable"));
    chat::NewChatSession fresh;
    fresh.adapter_kind = "agent";
    auto writer = service.parts().storage->writer();
    auto created = co_await chat::create_chat_session(std::move(writer), std::move(fresh));
    auto session = CO_TRY(std::move(created));
    auto route = managed_model_route(std::move(model_id));

    SessionBindRequest bind;
    bind.session_id = session.id;
    bind.model_route = route;
    bind.response_locale = "en-US";
    bind.permission_mode = ChatPermissionMode::FullAccess;
    auto bound = co_await ensure_session_bound(service, std::move(bind));
    CO_TRY(std::move(bound));

    auto const started_at = RunClock::now();
    AgentRunRequest request;
    request.session_id = session.id;
    request.prompt = std::string(require_reasoning ? canary_reasoning_prompt : canary_plain_prompt);
    request.model_route = route;
    request.client_user_message_id = new_uuid_v4();
    request.client_assistant_message_id = new_uuid_v4();
    request.thinking_level = std::move(thinking_level);
    request.permission_mode = ChatPermissionMode::FullAccess;
    auto start = co_await start_run(service, std::move(request));
    auto summary = CO_TRY(std::move(start));
    auto const execution_id = summary.execution_id;
    auto const deadline = RunClock::now() + canary_deadline;

    auto& runs = service.runs();
    CanaryRunLookup lookup = [&runs, &execution_id]() { return runs.find(execution_id); };
    auto copied = co_await await_settled_run(lookup, deadline, canary_poll_interval);
    if (!copied) {
        // The cancel's own outcome does not change the verdict.
        (void)co_await cancel_run(service, execution_id);
        co_return std::unexpected(AppError::runtime_unavailable("managed model release canary timed out"));
    }
    auto const chat_session_id = session.id;
    auto released = co_await release_canary_session(service, chat_session_id);
    CO_TRY(std::move(released));
    auto answer = co_await stored_answer(*service.parts().storage, copied->assistant_message_id);
    copied->assistant_text = CO_TRY(std::move(answer));
    auto check = CO_TRY(judge_canary_run(*copied, require_reasoning));
    check.duration_ms = elapsed_ms(started_at);
    co_return check;
}

} // namespace tarvex::agent_runtime
