// The bridge's listener: the core loopback server on 127.0.0.1 with one request per connection,
// each read whole (at most 2 MiB of body, within 30 seconds) and answered with the JSON envelope.
//
// (1) Both consumers are subscribed before the listener accepts, so no event of a run that a
//     first prompt starts can pass them by.
// (2) The token is only ever compared (bridge_router.cpp), never logged.

#include "im_runtime/bridge/im_agent_bridge.hpp"

#include <boost/asio/io_context.hpp>

#include "agent_runtime/agent_runtime_service.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/loopback_server.hpp"
#include "core/runtime.hpp"
#include "im_runtime/bridge/bridge_feed.hpp"
#include "im_runtime/bridge/bridge_router.hpp"
#include "im_runtime/bridge/bridge_state.hpp"

namespace tarvex::im_runtime {

namespace {

constexpr std::string_view server_target = "tarvex::im_runtime::bridge";
constexpr std::chrono::seconds request_read_bound{30};
constexpr std::size_t max_request_body_bytes = 2 << 20;
// The connector keeps one long poll open per chat, beside its other requests; a request being
// answered is never cut for a newcomer. Connections still idle or sent in part are held to the
// first bound, all of them together to the second, past which a newcomer is answered 503.
constexpr std::size_t max_waiting_bridge_connections = 256;
constexpr std::size_t max_bridge_connections = 4096;

std::string new_capability_token()
{
    auto uuid = new_uuid_v4();
    std::erase(uuid, '-');
    return "im_" + uuid;
}

void log_unanswered(AppError const& why)
{
    log::warn(server_target, "本地 IM ACP bridge 请求失败",
              {{"operation", "im.acp.bridge_request"}, {"source_kind", std::string(app_error_kind_name(why))}});
}

http::LoopbackResponse reply_of(Result<json> const& outcome)
{
    unsigned status = 200;
    if (!outcome)
        status = bridge_error_status(bridge_error_code(outcome.error()));
    return http::LoopbackResponse{status,
                                  {{"content-type", "application/json; charset=utf-8"}, {"connection", "close"}},
                                  bridge_reply_body(outcome)};
}

// A peer that ended its sending before the request was whole gets the router's answer to a
// request without its blank line.
http::LoopbackResponse answer_incomplete()
{
    auto refused = AppError::invalid_input("invalid_http_request");
    log_unanswered(refused);
    return reply_of(std::unexpected(std::move(refused)));
}

// The handler holds the state weakly: the handle owns it, and with it the agent runtime service,
// which must not outlive the program's orderly end inside a connection the runtime tears down.
asio::awaitable<http::LoopbackResponse> answer(std::weak_ptr<ImBridgeState> weak, std::string token,
                                               http::LoopbackRequest request)
{
    BridgeRequest bridge{std::move(request.method), std::move(request.target), request.header("authorization"),
                         std::move(request.body)};
    Result<json> outcome = std::unexpected(AppError::runtime_unavailable("IM bridge has stopped"));
    if (auto state = weak.lock())
        outcome = co_await route_bridge_request(*state, std::move(token), std::move(bridge));
    co_return reply_of(outcome);
}

} // namespace

struct ImAgentBridge::Listener {
    std::unique_ptr<http::LoopbackServer> server;
};

ImAgentBridge::ImAgentBridge(std::string base_url_text, std::string token, std::shared_ptr<ImBridgeState> state)
    : base_url(std::move(base_url_text)), capability_token(std::move(token)),
      authorization_window_open(state->authorization_window_open), state_(std::move(state))
{
}

ImAgentBridge::~ImAgentBridge() { stop(); }

void ImAgentBridge::attach_listener(std::unique_ptr<Listener> listener)
{
    std::lock_guard lock(stop_mutex_);
    listener_ = std::move(listener);
}

void ImAgentBridge::stop()
{
    std::unique_ptr<Listener> taken;
    {
        std::lock_guard lock(stop_mutex_);
        taken = std::move(listener_);
    }
    if (taken)
        taken->server->stop();
}

bool ImAgentBridge::stopped() const
{
    std::lock_guard lock(stop_mutex_);
    return !listener_;
}

Result<std::shared_ptr<ImAgentBridge>> start_im_agent_bridge(Runtime& runtime, ImBridgeParts parts)
{
    if (!parts.agent || !parts.storage)
        return std::unexpected(AppError::internal("IM bridge started without the agent runtime or the storage"));
    auto state = std::make_shared<ImBridgeState>(runtime, std::move(parts));
    auto agent_events = state->parts.agent->agent_events().subscribe(); // (1)
    auto permission_requests = state->parts.agent->extension_ui_events().subscribe();
    auto token = new_capability_token();

    http::LoopbackOptions options;
    options.read_timeout = request_read_bound;
    options.body_limit = max_request_body_bytes;
    options.max_waiting_connections = max_waiting_bridge_connections;
    options.max_connections = max_bridge_connections;
    options.content_length = http::LoopbackContentLength::Required;
    options.on_unanswered = &log_unanswered;
    options.incomplete_answer = &answer_incomplete;
    // A request that carries the token is the connector's: its body may still be arriving when a
    // flood of other local connections comes in, and it is never cut for them.
    options.head_proves_sender = [token](http::LoopbackRequest const& head) {
        return head.method == "POST" && authorize_bridge_request(head.header("authorization"), token).has_value();
    };
    http::LoopbackHandler handler = [weak = std::weak_ptr<ImBridgeState>(state), token](http::LoopbackRequest request) {
        return answer(weak, token, std::move(request));
    };
    auto started = http::LoopbackServer::start(runtime.io(), std::move(options), std::move(handler));
    auto server = TRY(std::move(started));
    start_bridge_consumers(state, std::move(agent_events), std::move(permission_requests));

    auto base_url = "http://127.0.0.1:" + std::to_string(server->port());
    auto bridge = std::make_shared<ImAgentBridge>(std::move(base_url), std::move(token), state);
    bridge->attach_listener(std::make_unique<ImAgentBridge::Listener>(ImAgentBridge::Listener{std::move(server)}));
    return bridge;
}

void stop_im_agent_bridge(ImAgentBridge& bridge) { bridge.stop(); }

} // namespace tarvex::im_runtime
