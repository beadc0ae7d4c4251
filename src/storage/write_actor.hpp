#pragma once
// Internal to the storage area: the write actor's queue, its task and the statements of each
// command. Other areas use storage.hpp.

#include <future>
#include <memory>

#include "core/channel.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_command.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::storage::detail {

// The commands on their way to the actor: writers that find the queue full wait in the order in
// which they began to wait. A command refused by a closed queue is dropped, its reply sender with
// it, which closes the reply channel.
using WriteSender = ChannelSender<WriteCommand>;
using WriteReceiver = ChannelReceiver<WriteCommand>;

// What every WriteActorHandle copy shares: the queue's sending side. When the last handle goes,
// or the engine closes first, the queue closes and the actor ends after the commands already
// queued.
class WriterToken {
public:
    explicit WriterToken(WriteSender sender) : sender_(std::move(sender)) {}
    ~WriterToken() { sender_.close(); }
    WriterToken(WriterToken const&) = delete;
    WriterToken& operator=(WriterToken const&) = delete;

    // Waits for room while the queue is full; false once the queue is closed or the actor gone.
    [[nodiscard]] boost::asio::awaitable<bool> send(WriteCommand command) { return sender_.send(std::move(command)); }
    void close() { sender_.close(); }

private:
    WriteSender sender_;
};

// Starts the actor task on the blocking pool with sole ownership of the write connection.
// The future becomes ready when the task has ended and the connection is closed.
[[nodiscard]] std::shared_future<void> spawn_write_actor(Runtime& runtime, WriteReceiver queue, Connection connection);

// Runs one command on the write connection and answers its reply sender. Never fails itself.
void execute_command(Connection& connection, WriteCommand& command);

// True when the first word of the text, upper-cased, is CREATE, ALTER or DROP.
[[nodiscard]] bool is_static_ddl(std::string_view text);

} // namespace tarvex::storage::detail
