#include "agent_runtime/session_operations.hpp"

#include "agent_runtime/binding_session_rows.hpp"
#include "agent_runtime/run_json.hpp"
#include "agent_runtime/supervisor.hpp"
#include "core/async_mutex.hpp"
#include "core/ids.hpp"
#include "storage/storage.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

asio::awaitable<Result<json>> ask_bound_session(AgentRuntimeService& service, std::string chat_session_id,
                                                std::string command_type, json parameters)
{
    auto found = co_await find_bound_session(service, std::move(chat_session_id));
    auto session = CO_TRY(std::move(found));
    co_return co_await send_checked_official_command(service, session.process_key, std::move(command_type),
                                                     std::move(parameters), std::nullopt);
}

// Sends a command that moves the bound session onto another runtime session, then follows it.
asio::awaitable<Result<AgentSessionBinding>> move_session(AgentRuntimeService& service, std::string chat_session_id,
                                                         std::string command_type, json parameters)
{
    auto answered = co_await ask_bound_session(service, chat_session_id, std::move(command_type), std::move(parameters));
    CO_TRY(std::move(answered));
    co_return co_await refresh_session_identity(service, std::move(chat_session_id));
}

Result<std::string> identity_text(json const& reply, std::string_view key, std::string_view missing)
{
    auto text = string_at(reply, {"data", key});
    if (!text)
        return std::unexpected(AppError::runtime_unavailable(std::string(missing)));
    return std::move(*text);
}

} // namespace

asio::awaitable<Result<json>> send_checked_official_command(AgentRuntimeService& service, RuntimeProcessKey const& key,
                                                            std::string command_type, json parameters,
                                                            std::optional<std::string> run_id)
{
    auto answered = co_await call_official_command(*service.supervisor(), key, std::move(run_id),
                                                   std::move(command_type), std::move(parameters));
    auto reply = CO_TRY(std::move(answered));
    CO_TRY(check_official_rpc_response(reply));
    co_return reply;
}

asio::awaitable<Result<std::vector<AgentSessionTreeNode>>> get_session_tree(AgentRuntimeService& service,
                                                                           std::string chat_session_id)
{
    auto answered = co_await ask_bound_session(service, std::move(chat_session_id), "get_tree", json::object());
    auto reply = CO_TRY(std::move(answered));
    co_return session_tree_of_reply(reply);
}

asio::awaitable<Result<std::vector<AgentSessionEntryView>>> get_session_entries(AgentRuntimeService& service,
                                                                               std::string chat_session_id)
{
    auto answered = co_await ask_bound_session(service, std::move(chat_session_id), "get_entries", json::object());
    auto reply = CO_TRY(std::move(answered));
    co_return session_entries_of_reply(reply);
}

asio::awaitable<Result<AgentSessionBinding>> refresh_session_identity(AgentRuntimeService& service,
                                                                     std::string chat_session_id)
{
    if (!service.parts().storage)
        co_return std::unexpected(AppError::internal("agent runtime service has no storage"));
    // (1) An unbind waits for this lock, so the record cannot go while the refresh runs.
    auto session_lock = service.run_lock(chat_session_id);
    auto locked = co_await session_lock->lock();
    auto held = CO_TRY(std::move(locked));

    auto found = co_await find_bound_session(service, chat_session_id);
    auto session = CO_TRY(std::move(found));
    RuntimeRpcCommand command{RuntimeRpcCommandKind::GetState, "identity-" + new_uuid_v4(), {}};
    auto answered =
        co_await send_runtime_rpc(*service.supervisor(), session.process_key, command, binding_rpc_timeout, std::nullopt);
    auto reply = CO_TRY(std::move(answered));
    CO_TRY(check_official_rpc_response(reply));
    auto runtime_session_id = CO_TRY(identity_text(reply, "sessionId", "Pi returned no session identity"));
    auto session_file = CO_TRY(identity_text(reply, "sessionFile", "Pi returned no session file"));
    session.binding.runtime_session_id = runtime_session_id;
    session.binding.last_used_at = binding_time_now();

    // Refuses blank texts before anything outside the copy changes.
    CO_TRY(update_runtime_session_identity(*service.supervisor(), session.process_key, runtime_session_id,
                                           session_file));
    UpsertAgentSession row{session.agent_session_id, std::move(runtime_session_id), std::move(session_file),
                           session.process_key};
    auto upserted = co_await service.parts().storage->writer().submit(std::move(row));
    CO_TRY(std::move(upserted));
    auto replaced = co_await service.replace_session(session);
    auto still_bound = CO_TRY(std::move(replaced));
    if (!still_bound)
        co_return std::unexpected(AppError::runtime_unavailable("agent session is not bound"));
    co_return session.binding;
}

asio::awaitable<Result<AgentSessionBinding>> fork_session(AgentRuntimeService& service, AgentSessionEntryRequest request)
{
    json parameters = {{"entryId", std::move(request.entry_id)}};
    co_return co_await move_session(service, std::move(request.session_id), "fork", std::move(parameters));
}

asio::awaitable<Result<AgentSessionBinding>> clone_session(AgentRuntimeService& service, AgentSessionCloneRequest request)
{
    if (request.entry_id) {
        json parameters = {{"entryId", std::move(*request.entry_id)}};
        co_return co_await move_session(service, std::move(request.session_id), "fork", std::move(parameters));
    }
    co_return co_await move_session(service, std::move(request.session_id), "clone", json::object());
}

asio::awaitable<Result<AgentSessionBinding>> new_session(AgentRuntimeService& service, SessionBindRequest request)
{
    auto found = co_await service.find_session(request.session_id);
    auto existing = CO_TRY(std::move(found));
    if (!existing)
        co_return co_await ensure_session_bound(service, std::move(request));
    co_return co_await move_session(service, std::move(request.session_id), "new_session", json::object());
}

asio::awaitable<Result<AgentSessionState>> set_session_name(AgentRuntimeService& service, AgentSessionNameRequest request)
{
    json parameters = {{"name", std::move(request.name)}};
    auto answered = co_await ask_bound_session(service, request.session_id, "set_session_name", std::move(parameters));
    CO_TRY(std::move(answered));
    co_return co_await read_session_runtime_state(service, std::move(request.session_id));
}

asio::awaitable<Result<AgentSessionState>> switch_session(AgentRuntimeService& service,
                                                         AgentSessionSwitchRequest request)
{
    CO_TRY(validate_chat_session_id(request.session_id));
    CO_TRY(validate_chat_session_id(request.target_session_id));
    auto found = co_await find_bound_session(service, request.target_session_id);
    CO_TRY(std::move(found));
    co_return co_await read_session_runtime_state(service, std::move(request.target_session_id));
}

asio::awaitable<Result<void>> compact_session(AgentRuntimeService& service, AgentCompactionRequest request)
{
    json parameters = {{"customInstructions", request.instructions ? json(*request.instructions) : json(nullptr)}};
    auto answered = co_await ask_bound_session(service, std::move(request.session_id), "compact", std::move(parameters));
    CO_TRY(std::move(answered));
    co_return Result<void>{};
}

asio::awaitable<Result<AgentSessionState>> set_session_auto_retry(AgentRuntimeService& service,
                                                                 AgentAutoRetryRequest request)
{
    json parameters = {{"enabled", request.enabled}};
    auto answered = co_await ask_bound_session(service, request.session_id, "set_auto_retry", std::move(parameters));
    CO_TRY(std::move(answered));
    service.set_auto_retry_enabled(request.session_id, request.enabled);
    co_return co_await read_session_runtime_state(service, std::move(request.session_id));
}

} // namespace tarvex::agent_runtime
