#pragma once
// Internal to the storage area: the write actor's queue, its task and the statements of each
// command. Other areas use storage.hpp.

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include "storage/sqlite.hpp"
#include "storage/write_command.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::storage::detail {

// Bounded multi-producer, single-consumer queue of commands. Producers that find it full wait
// (as suspended coroutines, not threads) in the order in which they began to wait.
// (1) All state is guarded by mutex_; completions run outside the lock, posted to the waiter's
//     own executor.
// (2) Once closed, pushes fail at once; pop still hands out what is queued, then gives none.
class WriteQueue {
public:
    explicit WriteQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is closed; the command is dropped, its reply sender with it.
    [[nodiscard]] boost::asio::awaitable<bool> push(WriteCommand command);
    // The next command, or none when the queue is closed and empty.
    [[nodiscard]] boost::asio::awaitable<std::optional<WriteCommand>> pop();
    void close();

private:
    using PushHandler = boost::asio::any_completion_handler<void(bool)>;
    using PopHandler = boost::asio::any_completion_handler<void(std::optional<WriteCommand>)>;
    struct WaitingPush {
        WriteCommand command;
        PushHandler handler;
    };

    void start_push(WriteCommand& command, PushHandler handler);
    void start_pop(PopHandler handler);

    std::mutex mutex_;
    std::size_t capacity_;
    std::deque<WriteCommand> items_;
    std::deque<WaitingPush> waiting_pushes_;
    std::optional<PopHandler> waiting_pop_;
    bool closed_ = false;
};

// What every WriteActorHandle copy shares: the queue. When the last handle goes, the queue
// closes and the actor ends after the commands already queued.
class WriterToken {
public:
    explicit WriterToken(std::shared_ptr<WriteQueue> queue) : queue_(std::move(queue)) {}
    ~WriterToken() { queue_->close(); }
    WriterToken(WriterToken const&) = delete;
    WriterToken& operator=(WriterToken const&) = delete;
    [[nodiscard]] std::shared_ptr<WriteQueue> const& queue() const { return queue_; }

private:
    std::shared_ptr<WriteQueue> queue_;
};

// Starts the actor task on the blocking pool with sole ownership of the write connection.
// The future becomes ready when the task has ended and the connection is closed.
[[nodiscard]] std::shared_future<void> spawn_write_actor(Runtime& runtime, std::shared_ptr<WriteQueue> queue,
                                                         Connection connection);

// Runs one command on the write connection and answers its reply sender. Never fails itself.
void execute_command(Connection& connection, WriteCommand& command);

// True when the first word of the text, upper-cased, is CREATE, ALTER or DROP.
[[nodiscard]] bool is_static_ddl(std::string_view text);

} // namespace tarvex::storage::detail
