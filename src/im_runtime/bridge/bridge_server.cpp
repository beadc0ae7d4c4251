// The bridge's listener: the core loopback server on 127.0.0.1 with one request per connection,
// each read whole (at most 2 MiB of body, within 30 seconds) and answered with the JSON envelope.
//
// (1) Both consumers are subscribed before the listener accepts, so no event of a run that a
//     first prompt starts can pass them by.
// (2) The token is only ever compared (bridge_router.cpp), never logged.
// (3) Every request routed holds the state, and with it the agent runtime service, for as long as
//     its route runs: a long poll for up to 25 seconds, a prompt for as long as its binding
//     waits for the runtime host. The stop refuses new ones, wakes the polls (they answer with
//     what they have), gives the others a moment to end and then cuts every request still in
//     its route, cancelling whatever it waits for. Once all have left, the state lets go of the
//     services it was given; when one did not leave even then, the state is kept until the
//     process ends. Either way no request frame that the runtime's teardown destroys ends the
//     agent runtime service there, after the runtime it lives on.

#include "im_runtime/bridge/im_agent_bridge.hpp"

#include <condition_variable>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "agent_runtime/agent_runtime_service.hpp"
#include "core/async.hpp"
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

asio::awaitable<void> until_closed(BroadcastChannel<bool>::Receiver receiver)
{
    for (;;) {
        auto next = co_await receiver.receive();
        if (!next)
            co_return;
    }
}

// The requests in their routes (3). Shared by the handler and the handle, apart from the state,
// so that a request leaves only after it let go of the state.
class RoutedRequests {
public:
    explicit RoutedRequests(Runtime& runtime) : cut_(runtime, 1) {}

    // A request's place; empty once the bridge stopped.
    class Pass {
    public:
        Pass() = default;
        Pass(std::shared_ptr<RoutedRequests> owner, BroadcastChannel<bool>::Receiver cut)
            : owner_(std::move(owner)), cut_(std::move(cut))
        {
        }
        Pass(Pass&&) noexcept = default;
        Pass& operator=(Pass&&) noexcept = default;
        ~Pass()
        {
            if (owner_)
                owner_->leave();
        }
        explicit operator bool() const { return owner_ != nullptr; }

        // Ends once the stop cuts the requests still in their routes; once only.
        [[nodiscard]] asio::awaitable<void> cut() { return until_closed(std::move(*cut_)); }

    private:
        std::shared_ptr<RoutedRequests> owner_;
        std::optional<BroadcastChannel<bool>::Receiver> cut_;
    };

    [[nodiscard]] static Pass enter(std::shared_ptr<RoutedRequests> const& self)
    {
        std::lock_guard lock(self->mutex_);
        if (self->closed_)
            return {};
        ++self->inside_;
        return Pass(self, self->cut_.subscribe());
    }

    // Refuses every later request.
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    // Ends the wait of every request still in its route, its route cancelled.
    void cut() { cut_.close(); }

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

    BroadcastChannel<bool> cut_;
    std::mutex mutex_;
    std::condition_variable left_;
    std::size_t inside_ = 0;
    bool closed_ = false;
};

Result<json> bridge_stopped() { return std::unexpected(AppError::runtime_unavailable("IM bridge has stopped")); }

// The route as one frame that holds the state and ends with a result: a cut route ends in the
// cancellation's exception at its next wait, and nothing throws out of the handler.
asio::awaitable<Result<json>> route_held(std::weak_ptr<ImBridgeState> weak, std::string token, BridgeRequest request)
{
    auto state = weak.lock();
    if (!state)
        co_return bridge_stopped();
    try {
        co_return co_await route_bridge_request(*state, std::move(token), std::move(request));
    } catch (boost::system::system_error const& thrown) {
        if (thrown.code() == asio::error::operation_aborted)
            co_return bridge_stopped();
    } catch (...) {
    }
    auto failed = AppError::internal("IM bridge request ended abnormally");
    log_unanswered(failed);
    co_return std::unexpected(std::move(failed));
}

// The handler holds the state weakly: the handle owns it, and with it the agent runtime service,
// which must not outlive the program's orderly end inside a connection the runtime tears down.
asio::awaitable<http::LoopbackResponse> answer(std::weak_ptr<ImBridgeState> weak, std::shared_ptr<RoutedRequests> routed,
                                               std::string token, http::LoopbackRequest request)
{
    using namespace asio::experimental::awaitable_operators;
    BridgeRequest bridge{std::move(request.method), std::move(request.target), request.header("authorization"),
                         std::move(request.body)};
    Result<json> outcome = bridge_stopped();
    // The pass outlives the route's frame: it is left only once the state was let go (3).
    auto pass = RoutedRequests::enter(routed);
    if (pass) {
        auto raced = co_await serialized(route_held(std::move(weak), std::move(token), std::move(bridge)) || pass.cut());
        if (raced.index() == 0)
            outcome = std::move(std::get<0>(raced));
    }
    co_return reply_of(outcome);
}

// A state that a request still holds after it was cut (a wait that does not end on
// cancellation) must not end with that request's frame, which the runtime's teardown may
// destroy: it stays until the process ends.
void keep_until_process_end(std::shared_ptr<ImBridgeState> state)
{
    static std::mutex mutex;
    static auto* const kept = new std::vector<std::shared_ptr<ImBridgeState>>(); // never destroyed
    std::lock_guard lock(mutex);
    kept->push_back(std::move(state));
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
    auto& routed = *taken->routed;
    // On one of the runtime's own threads the requests could not go on while it waits.
    bool const on_runtime = state_->runtime.io().get_executor().running_in_this_thread();
    auto const waited = [on_runtime](std::chrono::milliseconds bound) {
        return on_runtime ? std::chrono::milliseconds(0) : bound;
    };
    bool const left = routed.wait_until_empty(waited(state_->stop_grace));
    routed.cut();
    if (!left && !routed.wait_until_empty(waited(state_->stop_bound))) {
        if (!on_runtime)
            log::warn(server_target, "本地 IM ACP bridge 停止时仍有请求未结束", {{"operation", "im.acp.bridge_stop"}});
        keep_until_process_end(state_);
        return;
    }
    // No request is left to use them (3).
    state_->parts = {};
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
    auto routed = std::make_shared<RoutedRequests>(runtime);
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
