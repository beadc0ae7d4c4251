// Dispatch of one bridge request and the session, permission and event routes. The run routes
// are in bridge_runs.cpp, the feed's intake in bridge_feed.cpp.
//
// (1) A route changes nothing before its checks pass, except that load_bridge_session may leave
//     a default mode entry behind when a later step of set-mode or prompt fails.
// (2) No lock of the state is held while a route waits for storage, the agent runtime or events.

#include "im_runtime/bridge/bridge_router.hpp"

#include <array>

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/run_control.hpp"
#include "chat/session_store.hpp"
#include "core/crypto.hpp"
#include "core/time_text.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::im_runtime {

namespace {

constexpr std::string_view bridge_session_title = "社媒会话";
constexpr std::string_view bridge_adapter_kind = "cc-connect-acp";
constexpr std::string_view bearer_prefix = "Bearer ";

AppError not_found() { return AppError::invalid_input("not_found"); }

// ---- session routes ----

asio::awaitable<Result<json>> new_session(ImBridgeState& state, std::string const& body)
{
    auto request = read_session_request(body);
    CO_TRY(request);
    chat::NewChatSession fresh;
    fresh.adapter_kind = bridge_adapter_kind;
    fresh.title = std::string(bridge_session_title);
    auto created = co_await chat::create_chat_session(state.parts.storage->writer(), std::move(fresh));
    auto session = CO_TRY(created);
    state.modes.set(session.id, config::ChatPermissionMode::Default);
    co_return bridge_session_reply(session.id);
}

Result<std::string> require_session_id(std::optional<std::string> session_id)
{
    if (!session_id)
        return std::unexpected(AppError::invalid_input("session_id_required"));
    return std::move(*session_id);
}

asio::awaitable<Result<json>> load_session(ImBridgeState& state, std::string const& body)
{
    auto request = read_session_request(body);
    auto read = CO_TRY(request);
    auto session_id = require_session_id(std::move(read.session_id));
    CO_TRY(session_id);
    co_return co_await load_bridge_session(state, std::move(*session_id));
}

asio::awaitable<Result<json>> list_sessions(ImBridgeState& state, std::string const&)
{
    auto listed = co_await chat::list_chat_sessions(*state.parts.storage, "active", std::nullopt);
    auto sessions = CO_TRY(listed);
    json items = json::array();
    for (auto const& session : sessions) {
        if (session.adapter_kind != bridge_adapter_kind)
            continue;
        items.push_back({{"sessionId", session.id},
                         {"cwd", session.project_path.value_or("")},
                         {"title", session.title.value_or(std::string(bridge_session_title))},
                         {"updatedAt", format_rfc3339_utc(session.updated_at, UtcDesignator::ZeroOffset)}});
    }
    co_return json{{"sessions", std::move(items)}};
}

asio::awaitable<Result<json>> set_mode(ImBridgeState& state, std::string const& body)
{
    auto request = read_session_mode_request(body);
    auto read = CO_TRY(request);
    auto valid = validate_bridge_session_id(read.session_id);
    CO_TRY(valid);
    auto loaded = co_await load_bridge_session(state, read.session_id);
    CO_TRY(loaded);
    auto mode = bridge_mode_of(read.mode_id);
    CO_TRY(mode);
    state.modes.set(read.session_id, *mode);
    co_return json{{"modeId", read.mode_id}};
}

// ---- permission answers ----

asio::awaitable<Result<json>> respond_permission(ImBridgeState& state, std::string const& body)
{
    auto request = read_permission_response_request(body);
    auto read = CO_TRY(request);
    // Only a request the permission consumer saw for a bridge session: the connector answers
    // its own chats' prompts, never one shown on the desktop.
    if (!state.permission_ids.contains(read.id))
        co_return std::unexpected(AppError::invalid_input("extension UI request is no longer pending"));
    agent_runtime::ExtensionUiResponse response{
        .id = read.id, .value = read.value, .confirmed = read.allowed, .cancelled = !read.allowed};
    auto answered = co_await agent_runtime::respond_extension_ui(*state.parts.agent, std::move(response));
    if (!answered)
        co_return std::unexpected(pi_unavailable_error(std::move(answered).error()));
    state.permission_ids.remove(read.id);
    co_return json{{"accepted", true}};
}

// ---- the cursor ----

asio::awaitable<Result<json>> events_cursor(ImBridgeState& state, std::string const& body)
{
    auto request = read_session_request(body);
    auto read = CO_TRY(request);
    auto session_id = require_session_id(std::move(read.session_id));
    CO_TRY(session_id);
    co_return bridge_cursor_reply(state, *session_id);
}

// A route whose body is one record, read and handed to its operation.
template <class Request, Result<Request> (*read)(std::string_view),
          asio::awaitable<Result<json>> (*operation)(ImBridgeState&, Request)>
asio::awaitable<Result<json>> with_record(ImBridgeState& state, std::string const& body)
{
    auto request = read(body);
    auto record = CO_TRY(request);
    co_return co_await operation(state, std::move(record));
}

struct Route {
    std::string_view path;
    asio::awaitable<Result<json>> (*run)(ImBridgeState& state, std::string const& body);
};

constexpr std::array<Route, 10> routes{{
    {"/v1/acp/session/new", &new_session},
    {"/v1/acp/session/load", &load_session},
    {"/v1/acp/session/list", &list_sessions},
    {"/v1/acp/session/set-mode", &set_mode},
    {"/v1/acp/session/prompt", &with_record<SessionPromptRequest, &read_session_prompt_request, &prompt_bridge_session>},
    {"/v1/acp/session/cancel", &with_record<SessionCancelRequest, &read_session_cancel_request, &cancel_bridge_run>},
    {"/v1/acp/session/abort-start",
     &with_record<SessionCancelRequest, &read_session_cancel_request, &abort_bridge_start>},
    {"/v1/acp/permission/respond", &respond_permission},
    {"/v1/acp/events/cursor", &events_cursor},
    {"/v1/acp/events", &with_record<EventsRequest, &read_events_request, &poll_bridge_events>},
}};

} // namespace

std::string_view bridge_error_code(AppError const& error)
{
    auto const& text = error.message();
    switch (error.kind()) {
    case AppErrorKind::RuntimeUnavailable:
        return "im_acp_pi_unavailable";
    case AppErrorKind::Config:
        return "im_acp_model_route_unavailable";
    case AppErrorKind::InvalidInput:
        if (text == "im_acp_no_active_run" || text == "not_found")
            return text;
        if (text.find("attachment") != std::string::npos)
            return "im_acp_attachment_invalid";
        return "im_acp_invalid_request";
    case AppErrorKind::Validation:
        if (text == "im_acp_session_start_aborted" || text == "im_acp_session_busy")
            return text;
        return "im_acp_invalid_request";
    case AppErrorKind::Timeout:
        return "im_acp_timeout";
    case AppErrorKind::SecurityViolation:
        return "unauthorized";
    default:
        return "im_acp_internal";
    }
}

unsigned bridge_error_status(std::string_view code)
{
    if (code == "not_found")
        return 404;
    if (code == "unauthorized")
        return 401;
    return 400;
}

std::string bridge_reply_body(Result<json> const& outcome)
{
    json envelope;
    if (outcome) {
        envelope = {{"ok", true}, {"result", *outcome}};
    } else {
        std::string code(bridge_error_code(outcome.error()));
        envelope = {{"ok", false}, {"error", {{"code", code}, {"message", code}}}};
    }
    // nlohmann's objects keep their members sorted, which is the envelope's documented order.
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<void> authorize_bridge_request(std::optional<std::string> const& authorization, std::string_view token)
{
    auto refused = [] { return std::unexpected(AppError::security_violation("unauthorized")); };
    if (!authorization)
        return refused();
    std::string_view value = *authorization;
    // The length is checked here, once; the compare then covers exactly the token's bytes.
    if (!value.starts_with(bearer_prefix) || value.size() != bearer_prefix.size() + token.size())
        return refused();
    if (!constant_time_equal(value.substr(bearer_prefix.size(), token.size()), token))
        return refused();
    return {};
}

json bridge_session_reply(std::string const& session_id)
{
    json modes = json::array({
        {{"id", "default"}, {"name", "默认"}, {"description", "使用桌面当前 Agent 配置；敏感操作仍在原聊天确认"}},
        {{"id", "plan"}, {"name", "计划"}, {"description", "先规划，不执行会修改电脑的操作"}},
    });
    return {{"sessionId", session_id}, {"modes", {{"currentModeId", "default"}, {"availableModes", std::move(modes)}}}};
}

AppError pi_unavailable_error(AppError error)
{
    if (error.kind() == AppErrorKind::RuntimeUnavailable)
        return AppError::runtime_unavailable("im_acp_pi_unavailable");
    return error;
}

asio::awaitable<Result<json>> load_bridge_session(ImBridgeState& state, std::string session_id)
{
    auto valid = validate_bridge_session_id(session_id);
    CO_TRY(valid);
    std::function<Result<std::int64_t>(storage::Connection&)> count = [session_id](storage::Connection& connection) {
        std::vector<json> params{session_id, std::string(bridge_adapter_kind)};
        return connection.query_integer(
            "SELECT COUNT(*) FROM chat_sessions WHERE id = ?1 AND status = 'active' AND adapter_kind = ?2", params);
    };
    auto counted = co_await state.parts.storage->read<std::int64_t>(std::move(count));
    auto found = CO_TRY(counted);
    if (found == 0)
        co_return std::unexpected(AppError::invalid_input("im_acp_session_not_found"));
    state.modes.insert_default(session_id); // (1)
    co_return bridge_session_reply(session_id);
}

Result<void> check_bridge_head(std::string_view method, std::optional<std::string> const& authorization,
                               std::string_view token)
{
    // The method comes before the token, so a GET learns nothing of it.
    if (method != "POST")
        return std::unexpected(not_found());
    return authorize_bridge_request(authorization, token);
}

asio::awaitable<Result<json>> route_bridge_request(ImBridgeState& state, std::string token, BridgeRequest request)
{
    auto authorized = check_bridge_head(request.method, request.authorization, token);
    CO_TRY(authorized);
    for (auto const& route : routes)
        if (route.path == request.target)
            co_return co_await route.run(state, request.body);
    co_return std::unexpected(not_found());
}

} // namespace tarvex::im_runtime
