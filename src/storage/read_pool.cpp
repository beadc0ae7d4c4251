#include "storage/read_pool.hpp"

#include "core/log.hpp"

namespace tarvex::storage::detail {

namespace {

constexpr std::string_view pool_target = "tarvex::storage::read_pool";
using Clock = std::chrono::steady_clock;

} // namespace

ReadPool::Lease::Lease(std::shared_ptr<ReadPool> pool, std::unique_ptr<Connection> connection,
                       Clock::time_point opened_at)
    : pool_(std::move(pool)), connection_(std::move(connection)), opened_at_(opened_at)
{
}

ReadPool::Lease::~Lease()
{
    if (pool_ && connection_)
        pool_->give_back(std::move(connection_), opened_at_);
}

Result<std::shared_ptr<ReadPool>> ReadPool::open(std::filesystem::path file, ReadPoolSettings settings)
{
    std::shared_ptr<ReadPool> pool(new ReadPool(std::move(file), settings));
    // Open one connection now, so that a file that cannot be opened fails here and not at the
    // first query.
    {
        auto lease = TRY(pool->acquire());
    }
    return pool;
}

Result<ReadPool::Lease> ReadPool::acquire()
{
    auto const started = Clock::now();
    auto const deadline = started + settings_.acquire_timeout;
    std::unique_lock lock(mutex_);
    auto const ticket = next_ticket_++;
    // Callers are served strictly in arrival order: each waits for its ticket, then for a
    // connection; the ticket moves on when it has one (or gives up).
    auto pass_turn = [&] {
        ++serving_ticket_;
        skip_abandoned();
        available_.notify_all();
    };
    for (;;) {
        if (closed_) {
            if (ticket == serving_ticket_)
                pass_turn();
            return std::unexpected(AppError::storage("read pool is closed"));
        }
        if (ticket == serving_ticket_) {
            // Retire connections that idled or lived too long.
            auto now = Clock::now();
            std::vector<std::unique_ptr<Connection>> retired;
            // Every idle connection is checked, not only the oldest: one opened early may sit
            // anywhere in the list after being used again.
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (now - it->idle_since < settings_.idle_timeout && now - it->opened_at < settings_.max_lifetime) {
                    ++it;
                    continue;
                }
                retired.push_back(std::move(it->connection));
                it = idle_.erase(it);
                --open_count_;
            }
            if (!idle_.empty()) {
                auto idle = std::move(idle_.back()); // most recently used: warmest cache
                idle_.pop_back();
                pass_turn();
                lock.unlock();
                retired.clear();
                if (!idle.connection->ping()) {
                    // A connection that fails its check is replaced in the same slot.
                    idle.connection.reset();
                    auto reopened = Connection::open(file_, OpenMode::ReadOnly);
                    if (!reopened) {
                        std::lock_guard relock(mutex_);
                        --open_count_;
                        available_.notify_all();
                        return std::unexpected(reopened.error());
                    }
                    idle.connection = std::make_unique<Connection>(std::move(*reopened));
                    idle.opened_at = Clock::now();
                }
                if (auto waited = Clock::now() - started; waited > settings_.slow_acquire)
                    log::warn(pool_target, "slow read-pool acquire",
                              {{"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
                return Lease(shared_from_this(), std::move(idle.connection), idle.opened_at);
            }
            if (open_count_ < settings_.max_connections) {
                ++open_count_;
                pass_turn();
                lock.unlock();
                retired.clear();
                auto opened = Connection::open(file_, OpenMode::ReadOnly);
                if (!opened) {
                    lock.lock();
                    --open_count_;
                    available_.notify_all();
                    return std::unexpected(opened.error());
                }
                return Lease(shared_from_this(), std::make_unique<Connection>(std::move(*opened)), Clock::now());
            }
        }
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            if (ticket == serving_ticket_)
                pass_turn();
            else
                abandoned_.push_back(ticket);
            return std::unexpected(AppError::storage("pool timed out while waiting for an open connection"));
        }
        skip_abandoned();
    }
}

void ReadPool::skip_abandoned()
{
    // A caller that timed out before its turn must not hold up the ones behind it.
    bool moved = true;
    while (moved) {
        moved = false;
        for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it)
            if (*it == serving_ticket_) {
                abandoned_.erase(it);
                ++serving_ticket_;
                moved = true;
                break;
            }
    }
}

void ReadPool::give_back(std::unique_ptr<Connection> connection, Clock::time_point opened_at)
{
    std::unique_lock lock(mutex_);
    if (closed_ || Clock::now() - opened_at >= settings_.max_lifetime || connection->in_transaction()) {
        --open_count_;
        available_.notify_all();
        lock.unlock();
        connection.reset();
        return;
    }
    idle_.push_back(Idle{std::move(connection), opened_at, Clock::now()});
    available_.notify_all();
}

void ReadPool::close()
{
    std::deque<Idle> closing;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        open_count_ -= idle_.size();
        closing = std::move(idle_);
        idle_.clear();
        available_.notify_all();
    }
}

} // namespace tarvex::storage::detail
