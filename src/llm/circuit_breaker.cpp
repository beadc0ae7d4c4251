/*
 * Lets callers ask admit() before a request and report its outcome with record_failure() or
 * record_success(), which move the failure count that the state is read from. The registry hands
 * out one shared breaker per account key, so requests under the same key add to the same counts.
 */
#include "llm/circuit_breaker.hpp"

#include <algorithm>

#include "llm/provider/account.hpp"
#include "llm/provider/service.hpp"

namespace tarvex::llm {

namespace {

std::int64_t steady_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// With the threshold of 3, counts 0 to 2 give 0, counts 3 to 5 give 1, and 6 or more give 2.
std::uint8_t CircuitBreaker::breaker_state() const
{
    auto failures = failures_.load();
    if (failures < threshold_)
        return 0;
    return failures < 2 * threshold_ ? 1 : 2;
}

bool CircuitBreaker::is_open() const { return failures_.load() >= 2 * threshold_; }

bool CircuitBreaker::admit()
{
    if (!is_open())
        return true;
    auto trial = last_trial_.load();
    // A lost trial leaves no failure mark, so the later of the two marks starts the cool-down
    // again; with 60 s, a trial at 100 s blocks others until 160 s.
    auto since = std::max(last_failure_.load(), trial);
    auto now = steady_now();
    if (now - since < std::chrono::duration_cast<std::chrono::nanoseconds>(cool_down_).count())
        return false;
    // One trial per cool-down: of callers racing here, only the first moves the mark (2).
    return last_trial_.compare_exchange_strong(trial, now);
}

void CircuitBreaker::record_failure()
{
    failures_.fetch_add(1);
    half_open_successes_.store(0);
    last_failure_.store(steady_now());
}

bool CircuitBreaker::record_success(std::uint64_t latency_ms)
{
    last_latency_ms_.store(latency_ms);
    switch (breaker_state()) {
    case 0:
        failures_.store(0);
        half_open_successes_.store(0);
        return false;
    case 2:
        // The trial's success steps an open breaker down to half-open and counts as the first of
        // three.
        failures_.store(threshold_);
        half_open_successes_.store(1);
        return false;
    default:
        // fetch_add returns the value before the addition, so the third success in a row sees 2
        // and closes the breaker.
        if (half_open_successes_.fetch_add(1) >= 2) {
            failures_.store(0);
            half_open_successes_.store(0);
            return true;
        }
        return false;
    }
}

void CircuitBreaker::close()
{
    failures_.store(0);
    half_open_successes_.store(0);
    last_trial_.store(0);
}

// An account moved to another endpoint gets another key, so it leaves its old failures behind.
std::string byok_breaker_key(provider::ProviderAccount const& account)
{
    auto const& config = account.non_secret_config;
    std::string endpoint = "official";
    if (auto base = config.find("baseUrl"); base != config.end())
        endpoint = base->second;
    else if (auto region = config.find("region"); region != config.end())
        endpoint = region->second;
    return account.provider_id + "|" + account.id + "|" + endpoint;
}

std::shared_ptr<CircuitBreaker> ByokBreakerRegistry::breaker_for(std::string const& key)
{
    std::lock_guard lock(mutex_);
    auto& entry = breakers_[key];
    if (!entry)
        entry = std::make_shared<CircuitBreaker>(cool_down_);
    return entry;
}

void ByokBreakerRegistry::close_breaker(provider::ProviderAccount const& account)
{
    // The shared pointer is copied out under the lock; close() then needs only the breaker's own
    // atomics.
    std::shared_ptr<CircuitBreaker> breaker;
    {
        std::lock_guard lock(mutex_);
        auto found = breakers_.find(byok_breaker_key(account));
        if (found == breakers_.end())
            return;
        breaker = found->second;
    }
    breaker->close();
}

boost::asio::awaitable<Result<std::shared_ptr<CircuitBreaker>>>
get_byok_circuit_breaker(ByokBreakerRegistry& registry, provider::LlmProviderService const& service,
                         provider::ModelRoute const& route)
{
    if (!route.account_id)
        co_return std::unexpected(AppError::invalid_input("BYOK 路由缺少账号"));
    auto loaded = co_await provider::get_provider_account(service, *route.account_id);
    auto account = CO_TRY(std::move(loaded));
    co_return registry.breaker_for(byok_breaker_key(account));
}

} // namespace tarvex::llm
