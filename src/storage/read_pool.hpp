#pragma once
// Internal to the storage area: the pool of read-only connections.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/sqlite.hpp"

namespace tarvex::storage::detail {

struct ReadPoolSettings {
    std::size_t max_connections = 4;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    // Waits longer than this are logged at WARN.
    std::chrono::milliseconds slow_acquire{2'000};
};

// Connections are opened on demand up to the maximum; callers that find none free wait in
// arrival order. Acquisition blocks its thread, so it runs on the blocking pool only.
// (1) mutex_ guards idle_, open_count_, waiters and closed_; connections are opened, checked and
//     closed outside the lock.
// (2) open_count_ counts idle connections, lent ones and ones being opened.
class ReadPool : public std::enable_shared_from_this<ReadPool> {
public:
    class Lease;

    [[nodiscard]] static Result<std::shared_ptr<ReadPool>> open(std::filesystem::path file,
                                                                ReadPoolSettings settings = {});

    [[nodiscard]] Result<Lease> acquire();
    // Closes the idle connections; lent ones close when they come back. Later acquires fail.
    void close();

    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(Lease const&) = delete;
        ~Lease();
        [[nodiscard]] Connection& connection() { return *connection_; }

    private:
        friend class ReadPool;
        Lease(std::shared_ptr<ReadPool> pool, std::unique_ptr<Connection> connection,
              std::chrono::steady_clock::time_point opened_at);
        std::shared_ptr<ReadPool> pool_;
        std::unique_ptr<Connection> connection_;
        std::chrono::steady_clock::time_point opened_at_;
    };

private:
    struct Idle {
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point opened_at;
        std::chrono::steady_clock::time_point idle_since;
    };

    ReadPool(std::filesystem::path file, ReadPoolSettings settings)
        : file_(std::move(file)), settings_(settings)
    {
    }
    void skip_abandoned();
    void give_back(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point opened_at);

    std::filesystem::path file_;
    ReadPoolSettings settings_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Idle> idle_;
    std::size_t open_count_ = 0;
    std::uint64_t next_ticket_ = 0;   // arrival order of waiting callers
    std::uint64_t serving_ticket_ = 0;
    std::vector<std::uint64_t> abandoned_; // tickets whose callers gave up before their turn
    bool closed_ = false;
};

} // namespace tarvex::storage::detail
