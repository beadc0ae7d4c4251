#pragma once
// Internal to the storage area: the write actor's queue, its task and the statements of each
// command. Other areas use storage.hpp.

#include <future>
#include <memory>

#include "core/bounded_channel.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_command.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::storage::detail {

// The commands on their way to the actor: writers that find the queue full wait in the order in
// which they began to wait. A command refused by a closed queue is dropped, its reply sender with
// it, which closes the reply channel.
using WriteQueue = BoundedChannel<WriteCommand>;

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
