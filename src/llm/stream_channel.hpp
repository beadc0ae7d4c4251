#pragma once
// The channel between a stream's task and its caller, on core's channel: room for 64 batches,
// each the chunks (or the error) that one piece of the network (or a slice of a large one) made.
// A full channel makes the task wait (and so read nothing more from the network); a dropped
// receiver makes the task's next delivery fail. One batch per piece keeps the hand-offs to the
// caller's executor to one per piece rather than one per chunk. Internal to the LLM client.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/llm_client.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::llm {

inline constexpr std::size_t stream_channel_capacity = 64;

using StreamBatch = std::vector<Result<LlmStreamChunk>>;

// A new empty chunk at the end of the batch, for its maker to fill. It is copied from an empty
// one: g++ writes a chunk built in place, or a fresh local one, by zeroing all its bytes first,
// which cost a streamed delta more than reading it; the copy writes only the few flags.
inline LlmStreamChunk& add_blank_chunk(StreamBatch& batch)
{
    static LlmStreamChunk const blank;
    return *batch.emplace_back(blank);
}

class StreamSender {
public:
    struct Channel;
    explicit StreamSender(std::unique_ptr<Channel> channel);
    StreamSender(StreamSender&&) noexcept;
    StreamSender& operator=(StreamSender&&) noexcept;
    // Ends the channel: the receiver, having read what was sent, gets nothing more.
    ~StreamSender();

    // False when the receiver is gone.
    [[nodiscard]] boost::asio::awaitable<bool> send(Result<LlmStreamChunk> message);
    // Hands over every message of the batch in order, as one delivery; an empty batch is not sent.
    [[nodiscard]] boost::asio::awaitable<bool> send(StreamBatch batch);
    [[nodiscard]] bool receiver_alive() const;
    // An empty batch for the next delivery, with the room of one the receiver is done with when
    // there is one: a stream of many pieces then makes its batches' blocks only once.
    [[nodiscard]] StreamBatch fresh_batch();

private:
    std::unique_ptr<Channel> channel_;
};

[[nodiscard]] std::pair<StreamSender, LlmStreamReceiver> make_stream_channel(Runtime& runtime);

} // namespace tarvex::llm
