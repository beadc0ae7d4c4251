#pragma once
// The channel between a stream's task and its caller, on core's channel: room for 64 batches,
// each the chunks (or the error) that one piece of the network (or a slice of a large one) made.
// A full channel makes the task wait (and so read nothing more from the network); a dropped
// receiver makes the task's next delivery fail. One batch per piece keeps the hand-offs to the
// caller's executor to one per piece rather than one per chunk. Internal to the LLM client.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// What one delivery carries, packed: most chunks of a stream hold a short text alone, and those
// are kept as their texts back to back, each chunk written out whole only by the receiver. A chunk
// crosses from the sender's thread to the receiver's as a few bytes of text instead of a whole
// chunk's blank fields, and the chunks the caller reads are made where it reads them.
class StreamBatch {
public:
    enum class Text : std::uint8_t { Content, Reasoning };
    // A text longer than this goes as a chunk of its own, moved rather than copied twice.
    static constexpr std::size_t packed_text_bytes = 4 << 10;

    // A chunk of that text alone. A short text is copied, and a string handed over keeps it and
    // its room; a long one is moved out of the string.
    void add_text(Text kind, std::string_view text);
    void add_text(Text kind, std::string&& text);
    // A new empty chunk at the end, for the sender to fill.
    LlmStreamChunk& add_chunk();
    void add(Result<LlmStreamChunk> message);

    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool has_room() const { return entries_.capacity() > 0; }
    void reserve(std::size_t chunks) { entries_.reserve(chunks); }
    void clear();

    // Appends the chunks in order, up to and with the first done chunk or error: true when there
    // was one (nothing after it is given).
    bool unpack_into(std::vector<Result<LlmStreamChunk>>& out);

private:
    enum class Kind : std::uint8_t { Content, Reasoning, Whole };
    struct Entry {
        std::uint32_t length = 0; // of a packed text
        Kind kind = Kind::Whole;
    };
    std::string texts_;                           // the packed texts, in order
    std::vector<Entry> entries_;                  // every chunk, in order
    std::vector<Result<LlmStreamChunk>> whole_;   // the chunks kept whole, in order
};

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
