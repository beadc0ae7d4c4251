#pragma once
// The circuit breaker of one model endpoint, and the registry of the breakers of the user's own
// provider accounts. The state is derived from the counters each time (closed below `threshold`
// failures, half-open from it, open from twice it) and never stored.
// (1) No lock: each counter change is one atomic operation; record_success reads and then stores,
//     so a success racing a failure may leave either result.
// (2) An open breaker admits one request again once `cool_down` has passed since its last
//     failure (or since the last such trial, if that one never reported back); the trial's
//     outcome goes through the ordinary rules.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/provider/route.hpp"
#include "llm/provider/service.hpp"

namespace tarvex::llm {

// How long an open breaker refuses before it lets one request try again.
inline constexpr std::chrono::seconds breaker_cool_down{60};

class CircuitBreaker {
public:
    explicit CircuitBreaker(std::chrono::milliseconds cool_down = breaker_cool_down) : cool_down_(cool_down) {}

    // 0 closed, 1 half-open, 2 open.
    [[nodiscard]] std::uint8_t breaker_state() const;
    // Open by the counters alone.
    [[nodiscard]] bool is_open() const;
    // Whether a request may go out now: not open, or the cool-down's one trial (2).
    [[nodiscard]] bool admit();
    void record_failure();
    // True exactly when a half-open breaker closes with this success.
    bool record_success(std::uint64_t latency_ms);
    // Closed at once, its failures forgotten: the account was shown to work again.
    void close();

    [[nodiscard]] std::uint32_t failures() const { return failures_.load(); }
    [[nodiscard]] std::uint32_t half_open_successes() const { return half_open_successes_.load(); }
    [[nodiscard]] std::uint64_t last_latency_ms() const { return last_latency_ms_.load(); }
    [[nodiscard]] std::uint32_t threshold() const { return threshold_; }

private:
    std::atomic<std::uint64_t> last_latency_ms_{0};
    std::uint32_t const threshold_ = 3;
    std::atomic<std::uint32_t> failures_{0};
    std::atomic<std::uint32_t> half_open_successes_{0};
    std::chrono::milliseconds const cool_down_;
    // Steady-clock nanoseconds of the last failure and of the last trial admitted while open.
    std::atomic<std::int64_t> last_failure_{0};
    std::atomic<std::int64_t> last_trial_{0};
};

// "<provider id>|<account id>|<baseUrl, else region, else official>", values as stored.
[[nodiscard]] std::string byok_breaker_key(provider::ProviderAccount const& account);

// Breakers of BYOK routes by key; entries are added, never removed.
class ByokBreakerRegistry final : public provider::AccountBreakers {
public:
    explicit ByokBreakerRegistry(std::chrono::milliseconds cool_down = breaker_cool_down) : cool_down_(cool_down) {}
    [[nodiscard]] std::shared_ptr<CircuitBreaker> breaker_for(std::string const& key);
    // Closes the breaker of the account's key, if it has one.
    void close_breaker(provider::ProviderAccount const& account) override;

private:
    std::chrono::milliseconds cool_down_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<CircuitBreaker>> breakers_;
};

// The route's breaker: a route without an account is invalidInput "BYOK 路由缺少账号"; the
// account is read to form the key.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<CircuitBreaker>>>
get_byok_circuit_breaker(ByokBreakerRegistry& registry, provider::LlmProviderService const& service,
                         provider::ModelRoute const& route);

} // namespace tarvex::llm
