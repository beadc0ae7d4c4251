#include "llm/stream_channel.hpp"

#include "core/channel.hpp"

namespace tarvex::llm {

struct StreamSender::Channel {
    ChannelSender<StreamBatch> sender;
};

// The batch being read keeps its place between calls, so a batch costs one wait however many
// chunks it holds.
struct LlmStreamReceiver::State {
    explicit State(ChannelReceiver<StreamBatch> receiver_value) : receiver(std::move(receiver_value)) {}
    ChannelReceiver<StreamBatch> receiver;
    StreamBatch batch;
    std::size_t taken = 0;
};

LlmStreamReceiver::LlmStreamReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
LlmStreamReceiver::LlmStreamReceiver(LlmStreamReceiver&&) noexcept = default;
LlmStreamReceiver& LlmStreamReceiver::operator=(LlmStreamReceiver&& other) noexcept
{
    if (this != &other) {
        state_ = std::move(other.state_);
        finished_ = other.finished_;
    }
    return *this;
}
LlmStreamReceiver::~LlmStreamReceiver() = default;

asio::awaitable<std::optional<Result<LlmStreamChunk>>> LlmStreamReceiver::next()
{
    if (finished_ || !state_)
        co_return std::nullopt;
    auto& state = *state_;
    while (state.taken >= state.batch.size()) {
        auto received = co_await state.receiver.receive();
        if (!received) {
            finished_ = true;
            co_return std::nullopt;
        }
        state.batch = std::move(*received);
        state.taken = 0;
    }
    auto message = std::move(state.batch[state.taken++]);
    if (!message || message->done)
        finished_ = true;
    co_return std::optional<Result<LlmStreamChunk>>(std::move(message));
}

StreamSender::StreamSender(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
StreamSender::StreamSender(StreamSender&&) noexcept = default;
StreamSender& StreamSender::operator=(StreamSender&&) noexcept = default;
StreamSender::~StreamSender() = default;

asio::awaitable<bool> StreamSender::send(Result<LlmStreamChunk> message)
{
    StreamBatch batch;
    batch.push_back(std::move(message));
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

std::pair<StreamSender, LlmStreamReceiver> make_stream_channel(Runtime& runtime)
{
    auto [sender, receiver] = make_channel<StreamBatch>(runtime, stream_channel_capacity);
    return {StreamSender(std::make_unique<StreamSender::Channel>(std::move(sender))),
            LlmStreamReceiver(std::make_shared<LlmStreamReceiver::State>(std::move(receiver)))};
}

} // namespace tarvex::llm
