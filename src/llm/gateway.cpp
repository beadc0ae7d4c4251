/*
 * Sends each request down one of two paths: the account path when the provider service resolves a
 * BYOK route, otherwise the managed gateway. The client is a thin handle on a shared state, which
 * is also passed to the detached coroutines for replay and managed streams. The with_ setters fill
 * in storage, settings and provider service after construction; without a provider service
 * requests take the managed path, and without a settings store the start-up configuration is used.
 */
#include "llm/gateway.hpp"

// The client's operations: the route decision of each request, the managed body and the
// breaker's refusal, one renewal of the cloud session after the gateway refused the device
// token, and the health of the default route's endpoint. The managed exchanges live in
// managed.cpp, the BYOK ones in byok.cpp.

#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "llm/gateway_state.hpp"
#include "llm/messages.hpp"
#include "llm/provider/service.hpp"

namespace tarvex::llm {

namespace {

constexpr std::string_view client_target = "tarvex::llm::client";

// The cast needs LlmHealthStatus to keep the breaker's numbering of 0, 1 and 2.
LlmHealth health_of(CircuitBreaker const& breaker)
{
    return {static_cast<LlmHealthStatus>(breaker.breaker_state()), breaker.last_latency_ms()};
}

} // namespace

// ---- replay signal ---------------------------------------------------------------------------

struct ReplaySignal::Impl {
    explicit Impl(std::pair<ChannelSender<std::monostate>, ChannelReceiver<std::monostate>> channel)
        : sender(std::move(channel.first)), receiver(std::move(channel.second))
    {
    }
    ChannelSender<std::monostate> sender;
    ChannelReceiver<std::monostate> receiver;
};

// Capacity one is enough since a wake-up carries no data: several raises before the next wait
// merge into one.
ReplaySignal::ReplaySignal(Runtime& runtime) : impl_(std::make_unique<Impl>(make_channel<std::monostate>(runtime, 1)))
{
}
ReplaySignal::~ReplaySignal() = default;

void ReplaySignal::raise()
{
    // A full channel already holds the one pending wake-up.
    (void)impl_->sender.try_send(std::monostate{});
}

asio::awaitable<bool> ReplaySignal::wait()
{
    auto raised = co_await impl_->receiver.receive();
    co_return raised.has_value();
}

void ReplaySignal::close() { impl_->sender.close(); }

// ---- shared state ----------------------------------------------------------------------------

ProviderGateway::State::State(Runtime& runtime_, LlmClientConfig config_, GatewayOptions options_)
    : runtime(runtime_), config(std::move(config_)), options(std::move(options_)),
      gateway_breaker(options.breaker_cool_down), byok_breakers(std::make_shared<ByokBreakerRegistry>(options.breaker_cool_down)),
      replay_signal(std::make_shared<ReplaySignal>(runtime_))
{
}

// The signal is a shared object of its own, so closing it here also reaches a holder that outlives
// the state.
ProviderGateway::State::~State() { replay_signal->close(); }

LlmClientConfig ProviderGateway::State::current_llm_config() const
{
    auto access = settings.get();
    // Until with_settings() has supplied a store, the start-up configuration serves unchanged.
    if (!access || !access->store)
        return config;
    return config_with_settings(config, access->store->read_app_settings());
}

void ProviderGateway::State::raise_replay_signal() { replay_signal->raise(); }

// The start must not lie in the future, since a negative span would wrap to a huge number in the
// unsigned cast. The steady clock is unaffected by changes to the system time.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// ---- construction ----------------------------------------------------------------------------

ProviderGateway::ProviderGateway(std::shared_ptr<State> state) : state_(std::move(state)) {}
ProviderGateway::~ProviderGateway() = default;

Result<std::shared_ptr<ProviderGateway>> build_llm_client(Runtime& runtime, LlmClientConfig config,
                                                          GatewayOptions options)
{
    auto state = std::make_shared<GatewayState>(runtime, std::move(config), std::move(options));
    // Replay is started once per client, here, and asio::detached drops its outcome.
    asio::co_spawn(runtime.io(), replay_degraded_queue(state, state->replay_signal), asio::detached);
    return std::make_shared<ProviderGateway>(std::move(state));
}

ProviderGateway& ProviderGateway::with_storage(std::shared_ptr<storage::StorageEngine> storage)
{
    state_->storage.set(std::move(storage));
    return *this;
}

ProviderGateway& ProviderGateway::with_settings(SettingsAccess settings)
{
    state_->settings.set(std::make_shared<SettingsAccess>(std::move(settings)));
    return *this;
}

ProviderGateway& ProviderGateway::with_provider_module(std::shared_ptr<provider::LlmProviderService> service)
{
    // The registry alone goes to the service: the service must not keep the client alive.
    if (service)
        service->breakers->set(state_->byok_breakers);
    state_->provider_module.set(std::move(service));
    return *this;
}

LlmClientConfig ProviderGateway::current_llm_config() const { return state_->current_llm_config(); }

Result<std::shared_ptr<provider::LlmProviderService>> ProviderGateway::provider_service() const
{
    if (auto service = state_->provider_module.get())
        return service;
    return std::unexpected(AppError::llm_gateway("LLM Provider 模块未初始化"));
}

CircuitBreaker& ProviderGateway::gateway_breaker() const { return state_->gateway_breaker; }
DegradedQueue& ProviderGateway::degraded_queue() const { return state_->degraded_queue; }
void ProviderGateway::raise_replay_signal() const { state_->raise_replay_signal(); }

void ProviderGateway::end_background_work() { state_->replay_signal->close(); }

bool is_auth_failure(AppError const& error)
{
    // The status is matched with its HTTP prefix, so a bare 401 elsewhere in the text does not
    // count.
    auto text = format_app_error(error);
    return text.find("HTTP 401") != std::string::npos || text.find("HTTP 403") != std::string::npos;
}

// ---- operations ------------------------------------------------------------------------------

asio::awaitable<Result<nlohmann::json>> ProviderGateway::chat_request(LlmChatRequest request)
{
    auto service = provider_service();
    if (service) {
        auto resolved = co_await provider::resolve_session_route(**service, request.metadata);
        // A route that fails to resolve ends the request; only a missing provider service falls
        // back to the managed path.
        auto route = CO_TRY(std::move(resolved));
        if (route.access_mode == provider::LlmAccessMode::Byok) {
            auto found = co_await get_byok_circuit_breaker(*state_->byok_breakers, **service, route);
            auto breaker = CO_TRY(std::move(found));
            co_return co_await byok_chat_request(state_, *service, std::move(route), std::move(request),
                                                 std::move(breaker));
        }
    } else {
        log::warn(client_target, "Provider 路由服务不可用，当前请求只能使用 managed 兼容路径",
                  {{"error", log::Formatted{format_app_error(service.error())}}});
    }

    // Kept as a named value because the same body may be sent twice.
    auto body = managed_chat_body(request);
    // Asked before the token work, so a refused request does not renew anything. An open breaker
    // may spend its one trial of the cool-down on this call.
    if (!state_->gateway_breaker.admit())
        co_return std::unexpected(AppError::llm_gateway("LLM 网关已熔断（Down），请求未提交，请稍后重试"));
    co_await ensure_fresh_managed_token(*state_);
    // Read after the token check so that it carries a token renewed there.
    auto config = state_->current_llm_config();
    auto first = co_await chat_completion(state_, body, config);
    if (first || !is_auth_failure(first.error()))
        co_return first;
    // Gets the token that was refused, taken from the configuration the first attempt used. If no
    // renewal results, the first error is returned.
    if (!co_await refresh_after_rejection(*state_, config.device_token))
        co_return first;
    // The configuration is read again for the new token, and this second result is final.
    co_return co_await chat_completion(state_, std::move(body), state_->current_llm_config());
}

asio::awaitable<Result<LlmStreamReceiver>> ProviderGateway::stream_chat_request(LlmStreamRequest request)
{
    auto service = provider_service();
    if (service) {
        auto resolved = co_await provider::resolve_session_route(**service, request.metadata);
        auto route = CO_TRY(std::move(resolved));
        if (route.access_mode == provider::LlmAccessMode::Byok)
            co_return co_await byok_stream_request(state_, *service, std::move(route), std::move(request));
    } else {
        log::warn(client_target, "Provider 路由服务不可用，当前流式请求只能使用 managed 兼容路径",
                  {{"error", log::Formatted{format_app_error(service.error())}}});
    }
    auto config = state_->current_llm_config();
    auto [sender, receiver] = make_stream_channel(state_->runtime);
    // The exchange runs on its own and the receiver goes back at once, so success here says only
    // that the stream was started.
    asio::co_spawn(state_->runtime.io(),
                   run_managed_stream(state_, managed_stream_body(request), std::move(sender), std::move(config)),
                   asio::detached);
    co_return std::move(receiver);
}

// Reads recorded state and sends no request to a model. A default-constructed LlmHealth answers
// when there is no storage, no readable default route, or no usable account.
asio::awaitable<LlmHealth> ProviderGateway::llm_health_check()
{
    auto service = provider_service();
    if (!service)
        co_return health_of(state_->gateway_breaker);
    if (!(*service)->storage)
        co_return LlmHealth{};
    auto stored = co_await provider::get_default_route(*(*service)->storage);
    if (!stored || !*stored)
        co_return LlmHealth{};
    auto const& route = **stored;
    if (route.access_mode == provider::LlmAccessMode::Managed) {
        // A token of blanks only counts as missing, and the breaker's state is not reported then.
        if (trim_unicode_whitespace(state_->current_llm_config().device_token).empty())
            co_return LlmHealth{};
        co_return health_of(state_->gateway_breaker);
    }
    // Looking up a key for the first time also creates its breaker, so an account not used yet
    // reports status 0 and latency 0.
    auto breaker = co_await get_byok_circuit_breaker(*state_->byok_breakers, **service, route);
    if (!breaker)
        co_return LlmHealth{};
    co_return health_of(**breaker);
}

} // namespace tarvex::llm
