#pragma once
// The degraded-request queue: managed requests waiting for the gateway to recover, replayed one
// at a time by the client's replay task when the gateway's breaker closes again. In memory only.
// Nothing queues into it yet; the replay only re-queues its own failures.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tarvex::llm {

inline constexpr std::size_t degraded_queue_capacity = 100;
inline constexpr std::chrono::seconds degraded_queue_ttl{1800};
inline constexpr std::uint8_t max_replay_attempts = 3;

struct QueuedRequest {
    std::string id;
    nlohmann::json body;
    std::chrono::system_clock::time_point queued_at;
    std::uint8_t attempts = 0;
};

class DegradedQueue {
public:
    explicit DegradedQueue(std::size_t capacity = degraded_queue_capacity) : capacity_(capacity) {}
    // A full queue drops its oldest entry first (with a warning).
    void push(QueuedRequest request);
    [[nodiscard]] std::optional<QueuedRequest> pop();
    [[nodiscard]] std::size_t len() const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<QueuedRequest> entries_;
};

// Whole seconds since queued_at, truncated; an entry older than the time-to-live is not replayed.
[[nodiscard]] bool queued_request_expired(QueuedRequest const& request, std::chrono::system_clock::time_point now);

} // namespace tarvex::llm
