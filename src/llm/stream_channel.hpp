#pragma once
// The channel between a stream's task and its caller: room for 64 messages, each a chunk or an
// error. A full channel makes the task wait (and so read nothing more from the network); a
// dropped receiver makes the task's next delivery fail. Internal to the LLM client.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/llm_client.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::llm {

inline constexpr std::size_t stream_channel_capacity = 64;

class StreamSender {
public:
    explicit StreamSender(std::shared_ptr<LlmStreamReceiver::State> state) : state_(std::move(state)) {}
    StreamSender(StreamSender&&) noexcept = default;
    StreamSender& operator=(StreamSender&&) noexcept = default;
    // Ends the channel: the receiver, having read what was sent, gets nothing more.
    ~StreamSender();

    // False when the receiver is gone.
    [[nodiscard]] boost::asio::awaitable<bool> send(Result<LlmStreamChunk> message);
    [[nodiscard]] bool receiver_alive() const;

private:
    std::shared_ptr<LlmStreamReceiver::State> state_;
};

[[nodiscard]] std::pair<StreamSender, LlmStreamReceiver> make_stream_channel(Runtime& runtime);

} // namespace tarvex::llm
