/*
 * Holds waiting requests first in, first out, behind one mutex that push, pop and len each take
 * for their whole body.
 */
#include "llm/degraded_queue.hpp"

#include "core/log.hpp"

namespace tarvex::llm {

void DegradedQueue::push(QueuedRequest request)
{
    std::lock_guard lock(mutex_);
    // The empty test guards front() when the capacity is 0; such a queue still holds one entry.
    if (!entries_.empty() && entries_.size() >= capacity_) {
        log::warn("tarvex::llm::queue", "降级队列已满，丢弃最早请求", {{"id", entries_.front().id}});
        entries_.pop_front();
    }
    entries_.push_back(std::move(request));
}

std::optional<QueuedRequest> DegradedQueue::pop()
{
    std::lock_guard lock(mutex_);
    if (entries_.empty())
        return std::nullopt;
    auto front = std::move(entries_.front());
    entries_.pop_front();
    return front;
}

std::size_t DegradedQueue::len() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool queued_request_expired(QueuedRequest const& request, std::chrono::system_clock::time_point now)
{
    // An age of 1800.9 s counts as 1800 and is still live; 1801 s is expired.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - request.queued_at);
    return age > degraded_queue_ttl;
}

} // namespace tarvex::llm
