// The bridge's listener: the core loopback server on 127.0.0.1 with one request per connection,
// each read whole (at most 2 MiB of body, within 30 seconds) and answered with the JSON envelope.
//
// (1) Both consumers are subscribed before the listener accepts, so no event of a run that a
//     first prompt starts can pass them by.
// (2) The token is only ever compared (bridge_router.cpp), never logged.
// (3) Every request routed holds the state, and with it the agent runtime service, for as long as
//     its route runs: a long poll for up to 25 seconds. The stop refuses new ones, wakes the
//     polls (they answer with what they have) and waits until every request has left its route,
//     so none holds the service past the program's orderly end and none is left for the
//     runtime's teardown to destroy.

#include "im_runtime/bridge/im_agent_bridge.hpp"

#include <condition_variable>

#include <boost/asio/io_context.hpp>

#include "agent_runtime/agent_runtime_service.hpp"
#include "core/broadcast.hpp"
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
// How long the stop waits for requests still in their routes: a woken poll leaves at once, a
// prompt once its run has started.
constexpr std::chrono::seconds stop_drain_bound{10};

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

// The requests in their routes (3). Shared by the handler and the handle, apart from the state,
// so that a request leaves only after it let go of the state.
class RoutedRequests {
public:
    // A request's place; empty once the bridge stopped.
    class Pass {
    public:
        Pass() = default;
        explicit Pass(std::shared_ptr<RoutedRequests> owner) : owner_(std::move(owner)) {}
        Pass(Pass&&) noexcept = default;
        Pass& operator=(Pass&&) noexcept = default;
        ~Pass()
        {
            if (owner_)
                owner_->leave();
        }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        std::shared_ptr<RoutedRequests> owner_;
    };

    [[nodiscard]] static Pass enter(std::shared_ptr<RoutedRequests> const& self)
    {
        std::lock_guard lock(self->mutex_);
        if (self->closed_)
            return {};
        ++self->inside_;
        return Pass(self);
    }

    // Refuses every later request.
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    // Whether every request left its route within the bound.
    [[nodiscard]] bool wait_until_empty(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(mutex_);
        return left_.wait_for(lock, bound, [this] { return inside_ == 0; });
    }

private:
    void leave()
    {
        std::lock_guard lock(mutex_);
        if (--inside_ == 0)
            left_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable left_;
    std::size_t inside_ = 0;
    bool closed_ = false;
};

// The handler holds the state weakly: the handle owns it, and with it the agent runtime service,
// which must not outlive the program's orderly end inside a connection the runtime tears down.
asio::awaitable<http::LoopbackResponse> answer(std::weak_ptr<ImBridgeState> weak, std::shared_ptr<RoutedRequests> routed,
                                               std::string token, http::LoopbackRequest request)
{
    BridgeRequest bridge{std::move(request.method), std::move(request.target), request.header("authorization"),
                         std::move(request.body)};
    Result<json> outcome = std::unexpected(AppError::runtime_unavailable("IM bridge has stopped"));
    // The pass outlives the state's hold: it is left only once the state was let go (3).
    auto pass = RoutedRequests::enter(routed);
    if (pass)
        if (auto state = weak.lock())
            outcome = co_await route_bridge_request(*state, std::move(token), std::move(bridge));
    co_return reply_of(outcome);
}

} // namespace

struct ImAgentBridge::Listener {
    std::unique_ptr<http::LoopbackServer> server;
    std::shared_ptr<RoutedRequests> routed;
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
    if (!taken)
        return;
    taken->server->stop();
    taken->routed->close(); // (3)
    state_->waiter->close();
    // On one of the runtime's own threads the requests could not go on while it waits.
    if (state_->runtime.io().get_executor().running_in_this_thread())
        return;
    if (!taken->routed->wait_until_empty(stop_drain_bound))
        log::warn(server_target, "本地 IM ACP bridge 停止时仍有请求未结束", {{"operation", "im.acp.bridge_stop"}});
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
    // Every route needs the token. A request that carries it is the connector's: its body may
    // still be arriving when a flood of other local connections comes in, and it is never cut for
    // them. Any other is answered from its head, before a byte of its body is held.
    options.check_head = [token](http::LoopbackRequest const& head) {
        auto checked = check_bridge_head(head.method, head.header("authorization"), token);
        if (checked)
            return http::LoopbackHeadCheck{http::LoopbackSender::Proved, {}};
        return http::LoopbackHeadCheck{http::LoopbackSender::Refused, reply_of(std::unexpected(std::move(checked).error()))};
    };
    auto routed = std::make_shared<RoutedRequests>();
    http::LoopbackHandler handler = [weak = std::weak_ptr<ImBridgeState>(state), routed,
                                     token](http::LoopbackRequest request) {
        return answer(weak, routed, token, std::move(request));
    };
    auto started = http::LoopbackServer::start(runtime.io(), std::move(options), std::move(handler));
    auto server = TRY(std::move(started));
    start_bridge_consumers(state, std::move(agent_events), std::move(permission_requests));

    auto base_url = "http://127.0.0.1:" + std::to_string(server->port());
    auto bridge = std::make_shared<ImAgentBridge>(std::move(base_url), std::move(token), state);
    bridge->attach_listener(
        std::make_unique<ImAgentBridge::Listener>(ImAgentBridge::Listener{std::move(server), std::move(routed)}));
    return bridge;
}

void stop_im_agent_bridge(ImAgentBridge& bridge) { bridge.stop(); }

} // namespace tarvex::im_runtime
