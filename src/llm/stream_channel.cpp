#include "llm/stream_channel.hpp"

#include "core/channel.hpp"

#include <mutex>
#include <utility>

namespace tarvex::llm {

namespace {

// Chunks are made by copying an empty one: g++ writes a chunk built in place, or a fresh local
// one, by zeroing all its bytes first, which cost a streamed delta more than reading it; the copy
// writes only the few flags.
LlmStreamChunk const blank_chunk;

} // namespace

void StreamBatch::add_text(Text kind, std::string_view text)
{
    if (text.size() > packed_text_bytes) {
        add_text(kind, std::string(text));
        return;
    }
    texts_.append(text);
    entries_.push_back({static_cast<std::uint32_t>(text.size()), kind == Text::Content ? Kind::Content : Kind::Reasoning});
}

void StreamBatch::add_text(Text kind, std::string&& text)
{
    if (text.size() <= packed_text_bytes) {
        add_text(kind, std::string_view(text));
        return;
    }
    auto& chunk = add_chunk();
    (kind == Text::Content ? chunk.content : chunk.reasoning_content).emplace(std::move(text));
}

LlmStreamChunk& StreamBatch::add_chunk()
{
    entries_.push_back({});
    return *whole_.emplace_back(blank_chunk);
}

void StreamBatch::add(Result<LlmStreamChunk> message)
{
    entries_.push_back({});
    whole_.push_back(std::move(message));
}

void StreamBatch::clear()
{
    texts_.clear();
    entries_.clear();
    whole_.clear();
}

bool StreamBatch::unpack_into(std::vector<Result<LlmStreamChunk>>& out)
{
    out.reserve(out.size() + entries_.size());
    std::size_t text_at = 0;
    auto whole = whole_.begin();
    for (auto const entry : entries_) {
        if (entry.kind == Kind::Whole) {
            auto const& message = out.emplace_back(std::move(*whole++));
            if (!message || message->done)
                return true;
            continue;
        }
        auto& chunk = *out.emplace_back(blank_chunk);
        (entry.kind == Kind::Content ? chunk.content : chunk.reasoning_content).emplace(texts_.data() + text_at, entry.length);
        text_at += entry.length;
    }
    return false;
}

namespace {

// Batches the receiver is done with, emptied, on their way back to the sender. Two suffice: one
// being filled while the receiver reads the other.
struct SpareBatches {
    static constexpr std::size_t kept = 2;
    std::mutex mutex;
    std::vector<StreamBatch> batches;

    void give(StreamBatch batch)
    {
        if (!batch.has_room())
            return;
        batch.clear();
        std::lock_guard lock(mutex);
        if (batches.size() < kept)
            batches.push_back(std::move(batch));
    }
    StreamBatch take()
    {
        std::lock_guard lock(mutex);
        if (batches.empty())
            return {};
        auto batch = std::move(batches.back());
        batches.pop_back();
        return batch;
    }
};

} // namespace

struct StreamSender::Channel {
    ChannelSender<StreamBatch> sender;
    std::shared_ptr<SpareBatches> spares;
};

// The chunks of the batch being read keep their place between calls, so a batch costs one wait
// however many chunks it holds; they are the receiver's own, made in its room from the packed batch.
struct LlmStreamReceiver::State {
    State(ChannelReceiver<StreamBatch> receiver_value, std::shared_ptr<SpareBatches> spares_value)
        : receiver(std::move(receiver_value)), spares(std::move(spares_value))
    {
    }
    ChannelReceiver<StreamBatch> receiver;
    std::shared_ptr<SpareBatches> spares;
    std::vector<Result<LlmStreamChunk>> batch;
    std::size_t taken = 0;
    bool closed = false; // the done chunk or an error is in the batch, or the channel ended
};

LlmStreamReceiver::LlmStreamReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
LlmStreamReceiver::LlmStreamReceiver(LlmStreamReceiver&&) noexcept = default;
LlmStreamReceiver& LlmStreamReceiver::operator=(LlmStreamReceiver&&) noexcept = default;
LlmStreamReceiver::~LlmStreamReceiver() = default;

asio::awaitable<std::optional<Result<LlmStreamChunk>>> LlmStreamReceiver::next()
{
    bool const ready = co_await fill();
    if (!ready)
        co_return std::nullopt;
    auto& state = *state_;
    co_return std::optional<Result<LlmStreamChunk>>(std::move(state.batch[state.taken++]));
}

asio::awaitable<std::span<Result<LlmStreamChunk>>> LlmStreamReceiver::next_batch()
{
    bool const ready = co_await fill();
    if (!ready)
        co_return std::span<Result<LlmStreamChunk>>();
    auto& state = *state_;
    auto const from = std::exchange(state.taken, state.batch.size());
    co_return std::span<Result<LlmStreamChunk>>(state.batch).subspan(from);
}

asio::awaitable<bool> LlmStreamReceiver::fill()
{
    if (!state_)
        co_return false;
    auto& state = *state_;
    while (state.taken >= state.batch.size()) {
        if (state.closed)
            co_return false;
        auto received = co_await state.receiver.receive();
        if (!received) {
            state.closed = true;
            co_return false;
        }
        // The chunks read before are the caller's no longer; the packed batch goes back to the sender.
        state.batch.clear();
        state.taken = 0;
        // Nothing follows the done chunk or an error.
        state.closed = received->unpack_into(state.batch);
        state.spares->give(std::move(*received));
    }
    co_return true;
}

StreamSender::StreamSender(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
StreamSender::StreamSender(StreamSender&&) noexcept = default;
StreamSender& StreamSender::operator=(StreamSender&&) noexcept = default;
StreamSender::~StreamSender() = default;

asio::awaitable<bool> StreamSender::send(Result<LlmStreamChunk> message)
{
    StreamBatch batch;
    batch.add(std::move(message));
    co_return co_await send(std::move(batch));
}

asio::awaitable<bool> StreamSender::send(StreamBatch batch)
{
    if (!channel_)
        co_return false;
    if (batch.empty())
        co_return channel_->sender.receiver_alive();
    co_return co_await channel_->sender.send(std::move(batch));
}

bool StreamSender::receiver_alive() const { return channel_ && channel_->sender.receiver_alive(); }

StreamBatch StreamSender::fresh_batch() { return channel_ ? channel_->spares->take() : StreamBatch(); }

std::pair<StreamSender, LlmStreamReceiver> make_stream_channel(Runtime& runtime)
{
    auto [sender, receiver] = make_channel<StreamBatch>(runtime, stream_channel_capacity);
    auto spares = std::make_shared<SpareBatches>();
    return {StreamSender(std::make_unique<StreamSender::Channel>(std::move(sender), spares)),
            LlmStreamReceiver(std::make_shared<LlmStreamReceiver::State>(std::move(receiver), std::move(spares)))};
}

} // namespace tarvex::llm
