#pragma once
// The bridge's request handling without its socket: the bearer check, the ten routes, the reply
// envelope and its codes, the prompt runs and the event feed's intake. The server hands each
// request here and writes what comes back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "im_runtime/bridge/bridge_records.hpp"

namespace tarvex::im_runtime {

using nlohmann::json;
struct ImBridgeState;

struct BridgeRequest {
    std::string method;
    std::string target; // compared whole: a query part is not a route
    std::optional<std::string> authorization; // the first Authorization header
    std::string body;
};

// ---- replies ----

// The reply code of a failed route, by the error's kind and text.
[[nodiscard]] std::string_view bridge_error_code(AppError const& error);
// 404 for "not_found", 401 for "unauthorized", 400 for every other code.
[[nodiscard]] unsigned bridge_error_status(std::string_view code);
// {"ok":true,"result":...} or {"ok":false,"error":{"code","message"}}, compact, keys sorted. The
// error's own text never leaves the program.
[[nodiscard]] std::string bridge_reply_body(Result<json> const& outcome);

// "Bearer " and exactly the token, compared in constant time; else securityViolation "unauthorized".
[[nodiscard]] Result<void> authorize_bridge_request(std::optional<std::string> const& authorization,
                                                    std::string_view token);
// What a request's head alone decides, before its body: the method, then the token.
[[nodiscard]] Result<void> check_bridge_head(std::string_view method, std::optional<std::string> const& authorization,
                                             std::string_view token);
// {"sessionId", "modes": {"currentModeId": "default", "availableModes": [default, plan]}}.
[[nodiscard]] json bridge_session_reply(std::string const& session_id);
// runtimeUnavailable becomes "im_acp_pi_unavailable"; anything else stays.
[[nodiscard]] AppError pi_unavailable_error(AppError error);

// ---- routes ----

[[nodiscard]] boost::asio::awaitable<Result<json>> route_bridge_request(ImBridgeState& state, std::string token,
                                                                        BridgeRequest request);

// The session checks of load, set-mode and prompt: an active bridge chat session, given its mode
// entry when it has none.
[[nodiscard]] boost::asio::awaitable<Result<json>> load_bridge_session(ImBridgeState& state, std::string session_id);

// Prompt, cancel and abort-start.
[[nodiscard]] boost::asio::awaitable<Result<json>> prompt_bridge_session(ImBridgeState& state,
                                                                         SessionPromptRequest request);
[[nodiscard]] boost::asio::awaitable<Result<json>> cancel_bridge_run(ImBridgeState& state, SessionCancelRequest request);
[[nodiscard]] boost::asio::awaitable<Result<json>> abort_bridge_start(ImBridgeState& state,
                                                                      SessionCancelRequest request);

// ---- the event feed ----

// One message of a consumer: kept when it names a bridge session of this process.
void record_bridge_event(ImBridgeState& state, json const& message, std::string_view source);
// After a consumer fell behind: one lag mark for every session with a prompt in progress.
void mark_bridge_lag(ImBridgeState& state);
// {"cursor": n} for a bridge session of this process.
[[nodiscard]] Result<json> bridge_cursor_reply(ImBridgeState& state, std::string const& session_id);
// The events of the session (of the execution, when given) above `after`, waiting for the next
// record when there is none yet.
[[nodiscard]] boost::asio::awaitable<Result<json>> poll_bridge_events(ImBridgeState& state, EventsRequest request);

} // namespace tarvex::im_runtime
